/*
 * Gives a server call a span that lives from the arrival of its metadata to its status. The
 * factory makes an interceptor per call; start() extracts the parent context through
 * MetadataCarrier, describes the call and its peer, and enters the span in a registry keyed by
 * server context. Other code can fetch it there with ServerSpan() until finish() removes and ends
 * it. A mutex guards the registry, which the calls share. ParsePeer() splits gRPC's peer string
 * into the family, address and port for the span.
 */
#include "rpc/grpc_tracing.h"

#include <mutex>
#include <unordered_map>

#include "tracing/propagation.h"

namespace ombrel::runtime {
namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;
using grpc::experimental::ServerRpcInfo;

// The spans of the calls in flight, by server context.
struct SpanRegistry {
  std::mutex mu;
  std::unordered_map<const grpc::ServerContextBase*, std::shared_ptr<tracing::Span>> spans;
};
SpanRegistry& registry() {
  // Never deleted, so a call that ends during process exit still finds a live mutex and map.
  static SpanRegistry* r = new SpanRegistry;
  return *r;
}

class MetadataCarrier final : public tracing::TextMapCarrier {
 public:
  // Borrows the map, so the carrier must not outlive it; null counts as no metadata.
  explicit MetadataCarrier(const std::multimap<grpc::string_ref, grpc::string_ref>* md) : md_(md) {}
  std::optional<std::string> Get(std::string_view key) const override {
    if (md_ == nullptr) return std::nullopt;
    auto it = md_->find(grpc::string_ref(key.data(), key.size()));
    if (it == md_->end()) return std::nullopt;
    return std::string(it->second.data(), it->second.size());
  }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    if (md_ == nullptr) return keys;
    for (const auto& [k, v] : *md_) keys.emplace_back(k.data(), k.size());
    return keys;
  }

 private:
  const std::multimap<grpc::string_ref, grpc::string_ref>* md_;
};

bool serverFault(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

class TracingInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit TracingInterceptor(ServerRpcInfo* info) : info_(info) {}
  // Covers a call that never sent a status: its span ends without a status code. After a normal
  // finish, span_ is null and this does nothing.
  ~TracingInterceptor() override { finish(nullptr); }

  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      start(methods->GetRecvInitialMetadata());
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      finish(&status);
    }
    methods->Proceed();
  }

 private:
  void start(const std::multimap<grpc::string_ref, grpc::string_ref>* metadata) {
    if (span_) return;
    std::string_view full = info_->method() ? info_->method() : "";
    if (!full.empty() && full.front() == '/') full.remove_prefix(1);
    size_t slash = full.find('/');
    std::string service(slash == std::string_view::npos ? full : full.substr(0, slash));
    std::string method(slash == std::string_view::npos ? std::string_view() : full.substr(slash + 1));

    tracing::Extracted extracted;
    tracing::GetTextMapPropagator()->Extract(MetadataCarrier(metadata), extracted);
    tracing::StartOptions options;
    options.kind = tracing::SpanKind::kServer;
    options.parent = extracted.span;
    options.attributes = {{"rpc.system", std::string("grpc")}, {"rpc.service", service}, {"rpc.method", method}};
    if (info_->server_context() != nullptr) {
      PeerAddress peer = ParsePeer(info_->server_context()->peer());
      if (!peer.family.empty()) options.attributes.push_back({"net.sock.family", peer.family});
      if (!peer.address.empty()) options.attributes.push_back({"net.sock.peer.addr", peer.address});
      if (peer.port > 0) options.attributes.push_back({"net.sock.peer.port", static_cast<int64_t>(peer.port)});
    }
    span_ = tracing::GetTracerProvider()->GetTracer(tracing::kTracerName)->Start(std::string(full), options);
    if (info_->server_context() != nullptr) {
      std::lock_guard<std::mutex> lock(registry().mu);
      registry().spans[info_->server_context()] = span_;
    }
  }

  void finish(const grpc::Status* status) {
    if (!span_) return;
    if (status != nullptr) {
      span_->SetAttribute("rpc.grpc.status_code", static_cast<int64_t>(status->error_code()));
      // Codes outside serverFault(), such as NOT_FOUND, are still recorded as the attribute but do
      // not mark the span as an error.
      if (serverFault(status->error_code())) span_->SetStatus(tracing::StatusCode::kError, status->error_message());
    }
    if (info_->server_context() != nullptr) {
      std::lock_guard<std::mutex> lock(registry().mu);
      // Removed before End(), so ServerSpan() no longer finds the span once it is ended. A
      // context's address can be reused, and a stale entry would give a later call the wrong span.
      registry().spans.erase(info_->server_context());
    }
    span_->End();
    span_.reset();
  }

  // Borrowed, and read again by finish() in the destructor, so it must outlive this object.
  ServerRpcInfo* info_;
  std::shared_ptr<tracing::Span> span_;
};

class TracingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    // Checked for each call; gRPC takes null as no interceptor for that call and owns a returned
    // one.
    if (!tracing::Enabled()) return nullptr;
    return new TracingInterceptor(info);
  }
};

}  // namespace

InterceptorFactory NewUnaryServerTracingInterceptor() { return std::make_shared<TracingFactory>(); }
InterceptorFactory NewStreamServerTracingInterceptor() { return std::make_shared<TracingFactory>(); }

std::shared_ptr<tracing::Span> ServerSpan(const grpc::ServerContextBase* server) {
  if (!tracing::Enabled()) return nullptr;
  std::lock_guard<std::mutex> lock(registry().mu);
  auto it = registry().spans.find(server);
  // The caller gets a share of the span, which stays valid after finish() drops the registry's
  // entry.
  return it == registry().spans.end() ? nullptr : it->second;
}

PeerAddress ParsePeer(std::string_view peer) {
  PeerAddress out;
  size_t colon = peer.find(':');
  // No scheme: family and address stay empty and the port 0.
  if (colon == std::string_view::npos) return out;
  std::string_view scheme = peer.substr(0, colon), rest = peer.substr(colon + 1);
  if (scheme == "unix" || scheme == "unix-abstract") {
    out.family = "unix";
    out.address = std::string(rest);
    return out;
  }
  // An unlisted scheme leaves family empty, but its address and port are still split.
  if (scheme == "ipv4") out.family = "inet";
  if (scheme == "ipv6") out.family = "inet6";
  // The last colon, since an IPv6 host holds colons itself: "[::1]:443" splits into "[::1]" and
  // "443", and the brackets come off below.
  size_t portAt = rest.rfind(':');
  if (portAt == std::string_view::npos) {
    out.address = std::string(rest);
    return out;
  }
  std::string_view host = rest.substr(0, portAt);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.address = std::string(host);
  int port = 0;
  for (char c : rest.substr(portAt + 1)) {
    if (c < '0' || c > '9' || port > 65535) return out;
    port = port * 10 + (c - '0');
  }
  out.port = port;
  return out;
}

}  // namespace ombrel::runtime
