// Server-side gRPC metrics, kept in the process-wide registry:
//
//   grpc_server_started_total        counter  calls started
//   grpc_server_handled_total        counter  calls finished, by status code
//   grpc_server_msg_received_total   counter  request messages received
//   grpc_server_msg_sent_total       counter  response messages sent
//   grpc_server_handling_seconds     histogram  start to status, in seconds
//                                    (buckets 0.005 ... 10), only once
//                                    EnableHandlingTimeHistogram was called
//
// Labels: "grpc_type" (unary, client_stream, server_stream, bidi_stream),
// "grpc_service" (e.g. "pluginv2.Data"), "grpc_method" (e.g. "QueryData"),
// and on grpc_server_handled_total also "grpc_code", the status code name
// ("OK", "UNIMPLEMENTED", ...). A series appears when a method is first called.
#pragma once

#include <string_view>

#include "observe/metrics.h"
#include "rpc/server_options.h"

namespace ombrel::runtime {

// Registers the handling-time histogram; calls started afterwards observe it.
// Idempotent.
void EnableHandlingTimeHistogram();

// Interceptor factories for the unary and the stream chain. Both count into
// DefaultRegistry().
InterceptorFactory NewUnaryServerMetricsInterceptor();
InterceptorFactory NewStreamServerMetricsInterceptor();

// The canonical name of a gRPC status code ("OK", "CANCELLED", ...,
// "UNAUTHENTICATED"); "CODE(<n>)" for a number outside the table.
std::string GrpcCodeName(int code);

}  // namespace ombrel::runtime
