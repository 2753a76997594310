/*
 * Counts server calls and their messages through a gRPC interceptor and, once enabled, times the
 * calls. A factory makes one interceptor per call; its constructor splits the method path into
 * labels, counts the start and keeps pointers to the message counters. Intercept() then counts
 * messages as batches pass, and at the status adds the handled count and the duration. The
 * counters are registered together on first use, while the histogram is published through an
 * atomic pointer that a call reads once, when it starts.
 */
#include "rpc/grpc_metrics.h"

#include <atomic>
#include <chrono>

namespace ombrel::runtime {
namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;
using grpc::experimental::ServerRpcInfo;

const std::vector<std::string> kCallLabels = {"grpc_type", "grpc_service", "grpc_method"};

struct ServerMetrics {
  metrics::CounterVec& started;
  metrics::CounterVec& handled;
  metrics::CounterVec& received;
  metrics::CounterVec& sent;
};

ServerMetrics& serverMetrics() {
  static ServerMetrics m = [] {
    metrics::Registry& r = metrics::DefaultRegistry();
    std::vector<std::string> withCode = kCallLabels;
    // Goes last, so Intercept() can append the code to a copy of a call's labels.
    withCode.push_back("grpc_code");
    return ServerMetrics{
        r.NewCounterVec("grpc_server_started_total", "Calls started by the server.", kCallLabels),
        r.NewCounterVec("grpc_server_handled_total", "Calls finished by the server, with their status code.",
                        withCode),
        r.NewCounterVec("grpc_server_msg_received_total", "Messages received by the server on calls.", kCallLabels),
        r.NewCounterVec("grpc_server_msg_sent_total", "Messages sent by the server on calls.", kCallLabels),
    };
  }();
  return m;
}

std::atomic<metrics::HistogramVec*> handlingSeconds{nullptr};

const char* typeName(ServerRpcInfo::Type t) {
  switch (t) {
    case ServerRpcInfo::Type::UNARY:
      return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING:
      return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING:
      return "server_stream";
    case ServerRpcInfo::Type::BIDI_STREAMING:
      return "bidi_stream";
  }
  return "unknown";
}

// One call: the counters' children are looked up once, at the start.
class ServerMetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit ServerMetricsInterceptor(ServerRpcInfo* info) : start_(std::chrono::steady_clock::now()) {
    // "/package.Service/Method"
    std::string_view full = info->method() ? info->method() : "";
    if (!full.empty() && full.front() == '/') full.remove_prefix(1);
    // "/pluginv2.Data/QueryData" gives service "pluginv2.Data" and method "QueryData"; without an
    // inner slash the whole text becomes the service and the method stays empty.
    size_t slash = full.find('/');
    std::string service(slash == std::string_view::npos ? full : full.substr(0, slash));
    std::string method(slash == std::string_view::npos ? std::string_view() : full.substr(slash + 1));
    labels_ = {typeName(info->type()), std::move(service), std::move(method)};
    ServerMetrics& m = serverMetrics();
    m.started.With(labels_).Inc();
    received_ = &m.received.With(labels_);
    sent_ = &m.sent.With(labels_);
    // Read once per call: one that began before the histogram was enabled keeps null and is not
    // observed, even if it ends afterwards.
    histogram_ = handlingSeconds.load(std::memory_order_acquire);
  }

  void Intercept(InterceptorBatchMethods* methods) override {
    // gRPC reaches this point with a null message when a read fails, as at the end of a client
    // stream; that is not counted.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr) {
      received_->Inc();
    }
    // One batch can hold several hook points, such as the last message and the status, so the
    // checks are independent.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) sent_->Inc();
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      // A copy, since the histogram below takes the three labels without the code.
      std::vector<std::string> withCode = labels_;
      withCode.push_back(GrpcCodeName(methods->GetSendStatus().error_code()));
      serverMetrics().handled.With(withCode).Inc();
      if (histogram_ != nullptr) {
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        histogram_->With(labels_).Observe(took.count());
      }
    }
    // The batch goes no further until this is called, so every path must reach it.
    methods->Proceed();
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::vector<std::string> labels_;
  metrics::Counter* received_ = nullptr;
  metrics::Counter* sent_ = nullptr;
  metrics::HistogramVec* histogram_ = nullptr;
};

class ServerMetricsFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    return new ServerMetricsInterceptor(info);
  }
};

}  // namespace

void EnableHandlingTimeHistogram() {
  static metrics::HistogramVec* vec = [] {
    metrics::HistogramVec* v = &metrics::DefaultRegistry().NewHistogramVec(
        "grpc_server_handling_seconds", "Time from the start of a call to its status, in seconds.", kCallLabels,
        {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
    // Release pairs with the acquire load in the interceptor, so a call that sees the pointer also
    // sees the finished histogram.
    handlingSeconds.store(v, std::memory_order_release);
    return v;
  }();
  (void)vec;
}

InterceptorFactory NewUnaryServerMetricsInterceptor() { return std::make_shared<ServerMetricsFactory>(); }
InterceptorFactory NewStreamServerMetricsInterceptor() { return std::make_shared<ServerMetricsFactory>(); }

std::string GrpcCodeName(int code) {
  static const char* const kNames[] = {
      "OK",        "CANCELLED",          "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
      "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  // The code is the index: 5 gives "NOT_FOUND", 16 the last name, 17 "CODE(17)".
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "CODE(" + std::to_string(code) + ")";
}

}  // namespace ombrel::runtime
