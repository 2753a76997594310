// Options of the plugin's gRPC server, and the factory that builds it.
//
// gRPC C++ registers services on a builder before the server exists, so a
// "server" here is a ServerBuild: the builder plus the transport credentials
// its listening port will use. Options are applied in order; the SDK's
// defaults come first, the handshake's own (TLS credentials) after them.
//
// Interceptors: one unary chain and one stream chain, each set at most once.
// gRPC C++ has a single list of interceptor factories per server; a chain is
// kept apart by wrapping its factories so that they decline the call types of
// the other chain. The first factory of a chain is the outermost interceptor.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ombrel::runtime {

using InterceptorFactory = std::shared_ptr<grpc::experimental::ServerInterceptorFactoryInterface>;

struct ServerBuild {
  grpc::ServerBuilder builder;
  // Credentials of the listening port; insecure when null.
  std::shared_ptr<grpc::ServerCredentials> credentials;
  bool unary_interceptor_set = false;
  bool stream_interceptor_set = false;
  std::vector<InterceptorFactory> unary_chain;
  std::vector<InterceptorFactory> stream_chain;

  // Hands both chains to the builder (unary factories first). Call once,
  // after all options are applied and before BuildAndStart.
  void InstallInterceptors();
};

class ServerOption {
 public:
  enum class Kind { MaxSendMsgSize, MaxRecvMsgSize, StreamInterceptor, UnaryInterceptor, Creds };

  static ServerOption MaxSendMsgSize(int bytes);
  static ServerOption MaxRecvMsgSize(int bytes);
  // Panics with a fixed message when a stream (unary) chain was already set.
  static ServerOption ChainStreamInterceptor(std::vector<InterceptorFactory> chain);
  static ServerOption ChainUnaryInterceptor(std::vector<InterceptorFactory> chain);
  static ServerOption Creds(std::shared_ptr<grpc::ServerCredentials> credentials);

  Kind kind() const { return kind_; }
  int bytes() const { return bytes_; }
  void Apply(ServerBuild& build) const;

 private:
  Kind kind_ = Kind::MaxRecvMsgSize;
  int bytes_ = 0;
  std::vector<InterceptorFactory> chain_;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
};

using ServerOptions = std::vector<ServerOption>;

// Builds a server from the handshake's own options.
using ServerFactory = std::function<std::unique_ptr<ServerBuild>(const ServerOptions&)>;

// A server with the given options applied in order.
std::unique_ptr<ServerBuild> NewServerBuild(const ServerOptions& options);

}  // namespace ombrel::runtime
