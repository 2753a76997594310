// gRPC core's own diagnostics (connection failures, TLS handshake errors)
// would otherwise be printed as plain text on standard error, which the host
// reads as JSON records. RouteGrpcLogs sends them through a logger named
// "grpc" instead. Call it before the first gRPC object is made.
#pragma once

namespace ombrel::runtime {

void RouteGrpcLogs();

}  // namespace ombrel::runtime
