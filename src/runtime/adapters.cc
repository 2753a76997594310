#include "runtime/adapters.h"

#include "base/check.h"
#include "base/utf8.h"
#include "runtime/call_context.h"
#include "runtime/convert.h"
#include "runtime/grpc_tracing.h"
#include "runtime/handler_boundary.h"

namespace ombrel::runtime {
namespace {

const char* const kNotImplemented = "not implemented";

grpc::Status notImplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNotImplemented); }

// Tenant propagation on the call's own context.
// The call's context: cancellation, deadline, tenant and, while tracing is
// on, the call's server span.
Context prologue(grpc::ServerContext* server) {
  Context ctx = WithTenantFromMetadata(CallContext(server), *server);
  if (std::shared_ptr<tracing::Span> span = ServerSpan(server)) ctx = ctx.WithSpan(std::move(span));
  return ctx;
}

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
  err.Any([&](const Error& e) {
    code = e.rpc_code();
    return code != 0;
  });
  if (code <= 0 || code > grpc::StatusCode::UNAUTHENTICATED) code = grpc::StatusCode::UNKNOWN;
  return grpc::Status(static_cast<grpc::StatusCode>(code), err.message());
}

dataSDKAdapter::dataSDKAdapter(std::shared_ptr<QueryDataHandler> handler) : queryDataHandler(std::move(handler)) {
  OMBREL_CHECK(queryDataHandler != nullptr, "dataSDKAdapter: QueryDataHandler cannot be nil");
}

grpc::Status dataSDKAdapter::QueryData(grpc::ServerContext* server, const pluginv2::QueryDataRequest* request,
                                       pluginv2::QueryDataResponse* response) {
  return GuardHandler("QueryData", [&] {
    Context ctx = prologue(server);
    QueryDataRequest req = QueryDataRequestFromProto(*request);
    ctx = WithForwardedHeaders(ctx, req.GetHTTPHeaders());
    Result<QueryDataResponse> resp = queryDataHandler->QueryData(ctx, req);
    if (!resp.ok()) return GrpcStatusFromError(resp.error());
    Result<pluginv2::QueryDataResponse> wire = [&] {
      tracing::ScopedSpan encode(ctx.Span(), "arrow.encode");
      Result<pluginv2::QueryDataResponse> converted = QueryDataResponseToProto(*resp);
      encode.Fail(converted.error());
      return converted;
    }();
    if (!wire.ok()) return GrpcStatusFromError(wire.error());
    response->Swap(&wire.value());
    return grpc::Status::OK;
  });
}

grpc::Status diagnosticsSDKAdapter::CheckHealth(grpc::ServerContext* server,
                                                const pluginv2::CheckHealthRequest* request,
                                                pluginv2::CheckHealthResponse* response) {
  return GuardHandler("CheckHealth", [&] {
    if (!checkHealthHandler) {
      response->set_status(pluginv2::CheckHealthResponse::OK);
      return grpc::Status::OK;
    }
    Context ctx = prologue(server);
    CheckHealthRequest req = CheckHealthRequestFromProto(*request);
    ctx = WithForwardedHeaders(ctx, req.GetHTTPHeaders());
    Result<CheckHealthResult> res = checkHealthHandler->CheckHealth(ctx, req);
    if (!res.ok()) return GrpcStatusFromError(res.error());
    response->set_status(healthStatusToProto(res->Status));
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
      if (!writer->Write(CallResourceResponseToProto(resp))) return Error::New(kStreamClosedMessage);
      return Error();
    };
    if (!callResourceHandler) {
      Error err = send(CallResourceResponse{501, {}, {}});
      return err.ok() ? grpc::Status::OK : GrpcStatusFromError(err);
    }
    Context ctx = prologue(server);
    CallResourceRequest req = CallResourceRequestFromProto(*request);
    ctx = WithForwardedHeaders(ctx, req.GetHTTPHeaders());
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
    Context ctx = prologue(server);
    Result<SubscribeStreamResponse> resp =
        streamHandler->SubscribeStream(ctx, SubscribeStreamRequestFromProto(*request));
    if (!resp.ok()) return GrpcStatusFromError(resp.error());
    // Unknown numbers pass through: proto3 enums are open.
    response->set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(resp->Status));
    if (resp->InitialData) response->set_data(resp->InitialData->Data());
    return grpc::Status::OK;
  });
}

grpc::Status streamSDKAdapter::PublishStream(grpc::ServerContext* server,
                                             const pluginv2::PublishStreamRequest* request,
                                             pluginv2::PublishStreamResponse* response) {
  return GuardHandler("PublishStream", [&] {
    if (!streamHandler) return notImplemented();
    Context ctx = prologue(server);
    Result<PublishStreamResponse> resp = streamHandler->PublishStream(ctx, PublishStreamRequestFromProto(*request));
    if (!resp.ok()) return GrpcStatusFromError(resp.error());
    response->set_status(static_cast<pluginv2::PublishStreamResponse::Status>(resp->Status));
    response->set_data(resp->Data);
    return grpc::Status::OK;
  });
}

grpc::Status streamSDKAdapter::RunStream(grpc::ServerContext* server, const pluginv2::RunStreamRequest* request,
                                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  return GuardHandler("RunStream", [&] {
    if (!streamHandler) return notImplemented();
    Context ctx = prologue(server);
    runStreamServer packets(writer);
    StreamSender sender(&packets);
    Error err = streamHandler->RunStream(ctx, RunStreamRequestFromProto(*request), sender);
    return err.ok() ? grpc::Status::OK : GrpcStatusFromError(err);
  });
}

Error runStreamServer::Send(const StreamPacket& packet) {
  pluginv2::StreamPacket wire;
  wire.set_data(packet.Data);
  if (!protoSrv->Write(wire)) return Error::New(kStreamClosedMessage);
  return Error();
}

}  // namespace ombrel::runtime
