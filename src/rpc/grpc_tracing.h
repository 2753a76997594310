// The tracing server interceptor: one server span per gRPC call, continuing
// the trace context that the process-wide propagator finds in the call's
// metadata. The span is named by the full method without its leading slash
// ("pluginv2.Data/QueryData") and carries "rpc.system", "rpc.service",
// "rpc.method", the peer's socket family, address and port, and at the end
// "rpc.grpc.status_code"; its status is an error for the codes that mean a
// server fault (UNKNOWN, DEADLINE_EXCEEDED, UNIMPLEMENTED, INTERNAL,
// UNAVAILABLE, DATA_LOSS).
//
// While tracing is off the factories create no interceptor at all.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "rpc/server_options.h"
#include "tracing/trace.h"

namespace ombrel::runtime {

InterceptorFactory NewUnaryServerTracingInterceptor();
InterceptorFactory NewStreamServerTracingInterceptor();

// The server span of the call running under server; null when the call is
// not traced.
std::shared_ptr<tracing::Span> ServerSpan(const grpc::ServerContextBase* server);

// "ipv4:127.0.0.1:5000" -> {"inet", "127.0.0.1", 5000}; "unix:/tmp/s" ->
// {"unix", "/tmp/s", 0} (a host's end of a Unix socket has no name).
struct PeerAddress {
  std::string family;
  std::string address;
  int port = 0;
};
PeerAddress ParsePeer(std::string_view peer);

}  // namespace ombrel::runtime
