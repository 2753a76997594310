// The service adapters: the pluginv2 gRPC services on top of the request
// handlers. Per call an adapter builds the handler's Context (the call's
// cancellation and deadline, the tenant id of the metadata, the forwarded
// HTTP headers), converts the wire request into the request model, calls the
// handler and converts its result back.
//
// Handler errors reach the host as gRPC status UNKNOWN with the error's text,
// unless the error (or one it wraps) carries a gRPC status code
// (Error::Rpc): then that code, still with the outer error's text.
//
// Adapters hold no mutable state; every call runs on its own gRPC thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "model/model.h"
#include "proto/backend.grpc.pb.h"
#include "runtime/metrics.h"

namespace ombrel::runtime {

// The gRPC status for a handler error.
grpc::Status GrpcStatusFromError(const Error& err);

class dataSDKAdapter final : public pluginv2::Data::Service {
 public:
  // REQUIRES: handler is not null.
  explicit dataSDKAdapter(std::shared_ptr<QueryDataHandler> handler);
  grpc::Status QueryData(grpc::ServerContext* server, const pluginv2::QueryDataRequest* request,
                         pluginv2::QueryDataResponse* response) override;

 private:
  std::shared_ptr<QueryDataHandler> queryDataHandler;
};

class diagnosticsSDKAdapter final : public pluginv2::Diagnostics::Service {
 public:
  // handler may be null: every health check then answers OK.
  diagnosticsSDKAdapter(const metrics::Registry* gatherer, std::shared_ptr<CheckHealthHandler> handler)
      : metricGatherer(gatherer), checkHealthHandler(std::move(handler)) {}
  grpc::Status CheckHealth(grpc::ServerContext* server, const pluginv2::CheckHealthRequest* request,
                           pluginv2::CheckHealthResponse* response) override;
  // The registry's families in the Prometheus text exposition format.
  grpc::Status CollectMetrics(grpc::ServerContext* server, const pluginv2::CollectMetricsRequest* request,
                              pluginv2::CollectMetricsResponse* response) override;

 private:
  const metrics::Registry* metricGatherer;
  std::shared_ptr<CheckHealthHandler> checkHealthHandler;
};

class resourceSDKAdapter final : public pluginv2::Resource::Service {
 public:
  // handler may be null: every call then gets one message with code 501.
  explicit resourceSDKAdapter(std::shared_ptr<CallResourceHandler> handler)
      : callResourceHandler(std::move(handler)) {}
  grpc::Status CallResource(grpc::ServerContext* server, const pluginv2::CallResourceRequest* request,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override;

 private:
  std::shared_ptr<CallResourceHandler> callResourceHandler;
};

class streamSDKAdapter final : public pluginv2::Stream::Service {
 public:
  // handler may be null: every call then answers UNIMPLEMENTED "not implemented".
  explicit streamSDKAdapter(std::shared_ptr<StreamHandler> handler) : streamHandler(std::move(handler)) {}
  grpc::Status SubscribeStream(grpc::ServerContext* server, const pluginv2::SubscribeStreamRequest* request,
                               pluginv2::SubscribeStreamResponse* response) override;
  grpc::Status PublishStream(grpc::ServerContext* server, const pluginv2::PublishStreamRequest* request,
                             pluginv2::PublishStreamResponse* response) override;
  grpc::Status RunStream(grpc::ServerContext* server, const pluginv2::RunStreamRequest* request,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override;

 private:
  std::shared_ptr<StreamHandler> streamHandler;
};

// The packet sender of one RunStream call: each packet is one StreamPacket
// message on the call's stream.
class runStreamServer final : public StreamPacketSender {
 public:
  explicit runStreamServer(grpc::ServerWriter<pluginv2::StreamPacket>* protoSrv) : protoSrv(protoSrv) {}
  Error Send(const StreamPacket& packet) override;

 private:
  grpc::ServerWriter<pluginv2::StreamPacket>* protoSrv;
};

// The text of a send on a stream whose call has already ended.
inline constexpr const char* kStreamClosedMessage = "send on a closed stream: the call has ended";

}  // namespace ombrel::runtime
