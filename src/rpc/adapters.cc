/*
 * Carries the plugin's gRPC calls to the SDK handlers and their results back. A typical method
 * builds a context with prologue, converts the protobuf request, calls the handler and turns an
 * Error into a status with GrpcStatusFromError, all inside GuardHandler. QueryData differs: it
 * returns a reactor at once and lets a thread of Workers run the handler and finish the call. The
 * other methods run the handler on the thread gRPC calls them on. Destroying dataSDKAdapter waits
 * for its queued and running calls.
 */
#include "rpc/adapters.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/check.h"
#include "base/utf8.h"
#include "rpc/call_context.h"
#include "rpc/convert.h"
#include "rpc/grpc_tracing.h"
#include "rpc/handler_boundary.h"
#include "observe/logger.h"

namespace ombrel::runtime {
namespace {

const char* const kNotImplemented = "not implemented";

grpc::Status notImplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNotImplemented); }

// The call's context: base (the call's cancellation and deadline), the tenant
// and, while tracing is on, the call's server span.
Context prologue(grpc::ServerContextBase* server, const Context& base) {
  Context ctx = WithTenantFromMetadata(base, *server);
  if (std::shared_ptr<tracing::Span> span = ServerSpan(server)) ctx = ctx.WithSpan(std::move(span));
  return ctx;
}

// The switch has no default, so a value outside the three enumerators falls through to Panic.
// Stream statuses, by contrast, are passed on as plain numbers.
pluginv2::CheckHealthResponse::HealthStatus healthStatusToProto(HealthStatus s) {
  switch (s) {
    case HealthStatus::Unknown:
      return pluginv2::CheckHealthResponse::UNKNOWN;
    case HealthStatus::Ok:
      return pluginv2::CheckHealthResponse::OK;
    case HealthStatus::Error:
      return pluginv2::CheckHealthResponse::ERROR;
  }
  Panic("unsupported protobuf health status type in sdk");
}

}  // namespace

grpc::Status GrpcStatusFromError(const Error& err) {
  int code = 0;
  // The search stops at the first error whose rpc_code is not 0. The message below is still that
  // of err as a whole.
  err.Any([&](const Error& e) {
    code = e.rpc_code();
    return code != 0;
  });
  // Valid failure codes run from 1 to 16 (UNAUTHENTICATED): 5 stays NOT_FOUND, while 0, -1 and 17
  // become UNKNOWN. Passing 0 on would report a failed call as OK.
  if (code <= 0 || code > grpc::StatusCode::UNAUTHENTICATED) code = grpc::StatusCode::UNKNOWN;
  return grpc::Status(static_cast<grpc::StatusCode>(code), err.message());
}

// The threads that run QueryData calls. A call is handed to a parked thread
// when there is one and to a new thread otherwise, up to maxThreads; beyond
// that calls wait in order of arrival for a thread to finish its call. A
// thread parked for kWorkerIdle ends. The adapter's destruction waits for the
// calls and then for the threads.
struct dataSDKAdapter::Workers : std::enable_shared_from_this<Workers> {
  static constexpr auto kWorkerIdle = std::chrono::seconds(30);

  // A limit of 0 is raised to 1; with no thread allowed, queued calls would never run and Stop
  // would wait forever.
  explicit Workers(size_t max) : maxThreads(max == 0 ? 1 : max) {}
  const size_t maxThreads;

  // Guards every member below it. maxThreads is const and needs no lock.
  std::mutex mu;
  std::condition_variable work;   // a call queued, or stopping
  std::condition_variable ended;  // a call or a thread ended
  std::deque<std::function<void()>> calls;
  int running = 0;  // calls queued or running
  int threads = 0;
  // Threads inside wait_for, including those already notified that have not yet taken mu again.
  int parked = 0;
  bool stopping = false;

  // Runs call on a worker thread; throws what starting a thread throws (the
  // call is then not queued).
  void Run(std::function<void()> call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(call));
    // Each parked thread takes one queued call, also one woken but not yet
    // running.
    if (calls.size() > static_cast<size_t>(parked) && static_cast<size_t>(threads) < maxThreads) {
      try {
        // The detached thread holds a shared_ptr to this object. Stop may return, and the adapter
        // drop its own pointer, while the thread is still releasing mu at the end of loop.
        std::thread([self = shared_from_this()] { self->loop(); }).detach();
      } catch (...) {
        // mu has been held since the push, so the last entry is this call. Neither counter was
        // raised yet, so both remain right.
        calls.pop_back();
        throw;
      }
      // Raised after the start without a race, since the new thread blocks on mu until Run
      // returns.
      ++threads;
    } else if (parked > 0) {
      work.notify_one();
    }
    ++running;
  }

  // Waits for the calls, then ends the threads.
  void Stop() {
    std::unique_lock<std::mutex> lock(mu);
    ended.wait(lock, [&] { return running == 0; });
    stopping = true;
    work.notify_all();
    ended.wait(lock, [&] { return threads == 0; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      if (!calls.empty()) {
        std::function<void()> call = std::move(calls.front());
        calls.pop_front();
        // The lock is released while the call runs, so that other threads can take calls and Run
        // can queue more. The call must not throw, because an exception leaving a thread ends the
        // process.
        lock.unlock();
        call();
        call = nullptr;  // the call's captures go before it counts as ended
        lock.lock();
        if (--running == 0) ended.notify_all();
        continue;
      }
      ++parked;
      // The predicate absorbs spurious wake-ups. The result is false only when the 30 seconds
      // passed with nothing queued and no stop.
      const bool woken = work.wait_for(lock, kWorkerIdle, [&] { return !calls.empty() || stopping; });
      --parked;
      // Woken with an empty queue can only mean stopping; with a call queued, the loop goes round
      // and takes it.
      if (!woken || calls.empty()) break;  // idle too long, or stopping
    }
    --threads;
    ended.notify_all();
  }
};

// The reactor of one QueryData call: the call's cancellation (by the host,
// or gRPC at the deadline) cancels the handler's context.
class QueryDataReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit QueryDataReactor(Context call) : call_(std::move(call)) {}
  void OnCancel() override { call_.Cancel(); }
  // gRPC calls this last, once the call is finished and no other reaction is to come. The reactor
  // owns itself, so nothing may use the raw pointer after that.
  void OnDone() override { delete this; }

 private:
  Context call_;
};

// A memory limit of SIZE_MAX means no limit: memory_ stays null, and queryData then opens no
// share.
dataSDKAdapter::dataSDKAdapter(std::shared_ptr<QueryDataHandler> handler, DataLimits limits)
    : queryDataHandler(std::move(handler)),
      memory_(limits.resultMemoryBytes == SIZE_MAX ? nullptr : std::make_shared<ResultMemory>(limits.resultMemoryBytes)),
      workers_(std::make_shared<Workers>(limits.concurrentQueries)) {
  OMBREL_CHECK(queryDataHandler != nullptr, "dataSDKAdapter: QueryDataHandler cannot be nil");
}

dataSDKAdapter::~dataSDKAdapter() { workers_->Stop(); }

namespace {

grpc::Status queryData(QueryDataHandler& handler, grpc::CallbackServerContext* server, const Context& call,
                       const std::shared_ptr<ResultMemory>& memory, const pluginv2::QueryDataRequest& request,
                       grpc::ByteBuffer* response) {
  // Runs on a worker thread. The returned status is what the caller passes to Finish, so response
  // must be filled before this returns OK.
  return GuardHandler("QueryData", [&] {
    Context ctx = prologue(server, call);
    std::shared_ptr<ResultMemoryShare> share;
    if (memory) {
      // One share per call, drawn from the adapter's common memory. The handler sees it through
      // the context, and the same share goes to the conversion below.
      share = ResultMemory::Open(memory);
      ctx = ctx.WithResultMemory(share);
    }
    QueryDataRequest req = QueryDataRequestFromProto(request);
    ctx = WithForwardedHeaders(ctx, req.GetHTTPHeaders());
    Result<QueryDataResponse> resp = handler.QueryData(ctx, req);
    if (!resp.ok()) return GrpcStatusFromError(resp.error());
    // The lambda bounds the span: "arrow.encode" covers only the conversion, and ends before the
    // byte buffer is made.
    Result<QueryDataWire> wire = [&] {
      tracing::ScopedSpan encode(ctx.Span(), "arrow.encode");
      // The share goes with the response's bytes until gRPC has sent them.
      Result<QueryDataWire> converted = QueryDataResponseToWire(std::move(*resp), kMaxWireMessageBytes, share);
      encode.Fail(converted.error());
      return converted;
    }();
    if (!wire.ok()) return GrpcStatusFromError(wire.error());
    *response = wire->ToByteBuffer();
    return grpc::Status::OK;
  });
}

}  // namespace

grpc::ServerUnaryReactor* dataSDKAdapter::QueryData(grpc::CallbackServerContext* server,
                                                    const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
  // The call's deadline is applied first and cancellation added on top. The reactor and the worker
  // get this same context, which is how OnCancel reaches the handler.
  const Context call = CallDeadline(Context::Background(), *server).WithCancel();
  auto* reactor = new QueryDataReactor(call);
  // Parsed as gRPC parses a typed request; a request that does not parse (or
  // none at all) is answered as gRPC answers it for a typed method.
  auto parsed = std::make_shared<pluginv2::QueryDataRequest>();
  // Deserialize needs a buffer it may change, and request is const.
  grpc::ByteBuffer bytes(*request);
  if (!grpc::SerializationTraits<pluginv2::QueryDataRequest>::Deserialize(&bytes, parsed.get()).ok()) {
    reactor->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    return reactor;
  }
  try {
    // The lambda outlives this method, so it shares ownership of the handler, the memory and the
    // parsed request. server, response and reactor are plain pointers that stay valid until the
    // reactor is done, which can not happen before Finish.
    workers_->Run([handler = queryDataHandler, memory = memory_, server, call, parsed, response, reactor] {
      reactor->Finish(queryData(*handler, server, call, memory, *parsed, response));
    });
  } catch (const std::exception& e) {
    log::Default()->Error("handler failed", {"method", "QueryData", "error", e.what()});
    // Run threw, so the call was not queued and no worker will finish it; the reactor is finished
    // here instead, once.
    reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "internal error"));
  }
  return reactor;
}

grpc::Status diagnosticsSDKAdapter::CheckHealth(grpc::ServerContext* server,
                                                const pluginv2::CheckHealthRequest* request,
                                                pluginv2::CheckHealthResponse* response) {
  return GuardHandler("CheckHealth", [&] {
    // A plugin without a health handler reports OK, with no message and no details.
    if (!checkHealthHandler) {
      response->set_status(pluginv2::CheckHealthResponse::OK);
      return grpc::Status::OK;
    }
    Context ctx = prologue(server, CallContext(server));
    CheckHealthRequest req = CheckHealthRequestFromProto(*request);
    ctx = WithForwardedHeaders(ctx, req.GetHTTPHeaders());
    Result<CheckHealthResult> res = checkHealthHandler->CheckHealth(ctx, req);
    if (!res.ok()) return GrpcStatusFromError(res.error());
    response->set_status(healthStatusToProto(res->Status));
    // A proto3 string field must hold valid UTF-8, and a handler's message may quote arbitrary
    // bytes.
    response->set_message(ToValidUTF8(res->Message));
    response->set_jsondetails(res->JSONDetails);
    return grpc::Status::OK;
  });
}

grpc::Status diagnosticsSDKAdapter::CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                                                   pluginv2::CollectMetricsResponse* response) {
  return GuardHandler("CollectMetrics", [&] {
    Result<std::vector<metrics::MetricFamily>> families = metricGatherer->Gather();
    if (!families.ok()) return GrpcStatusFromError(families.error());
    std::string text;
    // WriteText appends, so the families end up one after another in a single Prometheus text. No
    // context is built here, as Gather takes none.
    for (const auto& family : *families) metrics::WriteText(text, family);
    response->mutable_metrics()->set_prometheus(std::move(text));
    return grpc::Status::OK;
  });
}

grpc::Status resourceSDKAdapter::CallResource(grpc::ServerContext* server,
                                              const pluginv2::CallResourceRequest* request,
                                              grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return GuardHandler("CallResource", [&] {
    auto send = [writer](const CallResourceResponse& resp) -> Error {
      // Write returns false once the stream is broken, for example when the client has gone. The
      // handler gets that as an Error and can stop sending.
      if (!writer->Write(CallResourceResponseToProto(resp))) return Error::New(kStreamClosedMessage);
      return Error();
    };
    if (!callResourceHandler) {
      // A missing handler is answered with HTTP status 501 as an ordinary response, and the gRPC
      // call itself ends OK. The stream methods answer UNIMPLEMENTED instead.
      Error err = send(CallResourceResponse{501, {}, {}});
      return err.ok() ? grpc::Status::OK : GrpcStatusFromError(err);
    }
    Context ctx = prologue(server, CallContext(server));
    CallResourceRequest req = CallResourceRequestFromProto(*request);
    ctx = WithForwardedHeaders(ctx, req.GetHTTPHeaders());
    // Refers to writer, so it is of use only until this method returns; a handler must not keep it
    // for later.
    callResourceResponseSenderFunc sender(send);
    Error err = callResourceHandler->CallResource(ctx, req, sender);
    return err.ok() ? grpc::Status::OK : GrpcStatusFromError(err);
  });
}

grpc::Status streamSDKAdapter::SubscribeStream(grpc::ServerContext* server,
                                               const pluginv2::SubscribeStreamRequest* request,
                                               pluginv2::SubscribeStreamResponse* response) {
  return GuardHandler("SubscribeStream", [&] {
    if (!streamHandler) return notImplemented();
    Context ctx = prologue(server, CallContext(server));
    Result<SubscribeStreamResponse> resp =
        streamHandler->SubscribeStream(ctx, SubscribeStreamRequestFromProto(*request));
    if (!resp.ok()) return GrpcStatusFromError(resp.error());
    // Unknown numbers pass through: proto3 enums are open.
    response->set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(resp->Status));
    // Without initial data the field stays unset, which the client reads as empty bytes.
    if (resp->InitialData) response->set_data(resp->InitialData->Data());
    return grpc::Status::OK;
  });
}

grpc::Status streamSDKAdapter::PublishStream(grpc::ServerContext* server,
                                             const pluginv2::PublishStreamRequest* request,
                                             pluginv2::PublishStreamResponse* response) {
  return GuardHandler("PublishStream", [&] {
    if (!streamHandler) return notImplemented();
    Context ctx = prologue(server, CallContext(server));
    Result<PublishStreamResponse> resp = streamHandler->PublishStream(ctx, PublishStreamRequestFromProto(*request));
    if (!resp.ok()) return GrpcStatusFromError(resp.error());
    // Cast without a check, as in SubscribeStream, so numbers unknown here also reach the client.
    response->set_status(static_cast<pluginv2::PublishStreamResponse::Status>(resp->Status));
    response->set_data(resp->Data);
    return grpc::Status::OK;
  });
}

grpc::Status streamSDKAdapter::RunStream(grpc::ServerContext* server, const pluginv2::RunStreamRequest* request,
                                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  return GuardHandler("RunStream", [&] {
    if (!streamHandler) return notImplemented();
    Context ctx = prologue(server, CallContext(server));
    // packets and sender live on this stack frame, and the handler holds its thread for as long as
    // the stream runs. Returning from RunStream is what ends the stream.
    runStreamServer packets(writer);
    StreamSender sender(&packets);
    Error err = streamHandler->RunStream(ctx, RunStreamRequestFromProto(*request), sender);
    return err.ok() ? grpc::Status::OK : GrpcStatusFromError(err);
  });
}

Error runStreamServer::Send(const StreamPacket& packet) {
  pluginv2::StreamPacket wire;
  wire.set_data(packet.Data);
  // A false result means that no later packet can get through either; the Error tells the
  // handler's sending loop to end.
  if (!protoSrv->Write(wire)) return Error::New(kStreamClosedMessage);
  return Error();
}

}  // namespace ombrel::runtime
