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
// QueryData calls run on the data adapter's own worker threads (see
// dataSDKAdapter); every other call runs on the gRPC thread that received it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <memory>
#include <string>

#include "model/model.h"
#include "model/result_memory.h"
#include "proto/backend.grpc.pb.h"
#include "observe/metrics.h"
#include "rpc/query_data_wire.h"

namespace ombrel::runtime {

// The gRPC status for a handler error.
grpc::Status GrpcStatusFromError(const Error& err);

// QueryData is served through gRPC's callback API with raw messages: the
// request is parsed here (one that does not parse is answered UNIMPLEMENTED
// with no message, as gRPC answers it for a typed method) and the response is
// the wire form's slices (query_data_wire.h). To the server and
// its interceptors it stays the unary method "/pluginv2.Data/QueryData". The
// handler runs on a worker thread, never on one of gRPC's callback threads,
// which a blocking handler must not hold up: a parked worker when there is
// one, a new one up to concurrentQueries otherwise. The call's cancellation
// reaches the handler's context through the call's reactor. The adapter's
// destruction waits for the calls and the workers.
//
// DataLimits bound what the calls take together: at most concurrentQueries
// run at once (later calls wait for a worker, in order of arrival), and
// their results hold at most resultMemoryBytes (each call's context carries
// its share of a ResultMemory, see model/result_memory.h; the share is held
// until gRPC has sent the response's bytes).
struct DataLimits {
  size_t resultMemoryBytes = SIZE_MAX;
  size_t concurrentQueries = SIZE_MAX;
};

class dataSDKAdapter final : public pluginv2::Data::WithRawCallbackMethod_QueryData<pluginv2::Data::Service> {
 public:
  // REQUIRES: handler is not null.
  explicit dataSDKAdapter(std::shared_ptr<QueryDataHandler> handler, DataLimits limits = {});
  ~dataSDKAdapter() override;

  grpc::ServerUnaryReactor* QueryData(grpc::CallbackServerContext* server, const grpc::ByteBuffer* request,
                                      grpc::ByteBuffer* response) override;

 private:
  struct Workers;

  std::shared_ptr<QueryDataHandler> queryDataHandler;
  std::shared_ptr<ResultMemory> memory_;
  std::shared_ptr<Workers> workers_;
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
