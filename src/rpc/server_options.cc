/*
 * Turns a list of server options into a configured ServerBuild. Each option is a small tagged
 * value made by a static function, and NewServerBuild applies them in order: sizes go straight to
 * the gRPC builder, while interceptor chains and credentials are only stored in the build.
 * InstallInterceptors later merges the two stored chains into the single list gRPC takes, so it
 * has to run after the options are applied and before the server starts.
 */
#include "rpc/server_options.h"

#include "base/check.h"

namespace ombrel::runtime {
namespace {

using grpc::experimental::ServerInterceptorFactoryInterface;
using grpc::experimental::ServerRpcInfo;

// Creates its inner factory's interceptor only for the call types of one chain.
class FilteredFactory final : public ServerInterceptorFactoryInterface {
 public:
  FilteredFactory(InterceptorFactory inner, bool unary) : inner_(std::move(inner)), unary_(unary) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    bool isUnary = info->type() == ServerRpcInfo::Type::UNARY;
    // With a null result gRPC leaves this factory out of the call. Every type other than UNARY,
    // client streaming included, belongs to the stream chain.
    if (isUnary != unary_) return nullptr;
    return inner_->CreateServerInterceptor(info);
  }

 private:
  InterceptorFactory inner_;
  bool unary_;
};

}  // namespace

void ServerBuild::InstallInterceptors() {
  // gRPC runs a server's incoming hooks from the last creator to the first,
  // so the last creator is the outermost: each chain goes in reversed.
  std::vector<std::unique_ptr<ServerInterceptorFactoryInterface>> creators;
  // For a unary chain {a, b} and a stream chain {c} the list becomes b, a, c. Read from the back,
  // a unary call finds c declining, then a, then b, so a is the outermost.
  for (auto it = unary_chain.rbegin(); it != unary_chain.rend(); ++it)
    creators.push_back(std::make_unique<FilteredFactory>(*it, true));
  for (auto it = stream_chain.rbegin(); it != stream_chain.rend(); ++it)
    creators.push_back(std::make_unique<FilteredFactory>(*it, false));
  if (!creators.empty()) builder.experimental().SetInterceptorCreators(std::move(creators));
}

// Like the functions below, sets the kind and the one field that kind uses; the other fields keep
// their defaults and Apply doesn't read them.
ServerOption ServerOption::MaxSendMsgSize(int bytes) {
  ServerOption o;
  o.kind_ = Kind::MaxSendMsgSize;
  o.bytes_ = bytes;
  return o;
}

ServerOption ServerOption::MaxRecvMsgSize(int bytes) {
  ServerOption o;
  o.kind_ = Kind::MaxRecvMsgSize;
  o.bytes_ = bytes;
  return o;
}

ServerOption ServerOption::ChainStreamInterceptor(std::vector<InterceptorFactory> chain) {
  ServerOption o;
  o.kind_ = Kind::StreamInterceptor;
  o.chain_ = std::move(chain);
  return o;
}

ServerOption ServerOption::ChainUnaryInterceptor(std::vector<InterceptorFactory> chain) {
  ServerOption o;
  o.kind_ = Kind::UnaryInterceptor;
  o.chain_ = std::move(chain);
  return o;
}

ServerOption ServerOption::Creds(std::shared_ptr<grpc::ServerCredentials> credentials) {
  ServerOption o;
  o.kind_ = Kind::Creds;
  o.credentials_ = std::move(credentials);
  return o;
}

// Sizes and credentials may be given more than once and the last one applied wins. A chain may be
// given only once per build.
void ServerOption::Apply(ServerBuild& build) const {
  switch (kind_) {
    case Kind::MaxSendMsgSize:
      build.builder.SetMaxSendMessageSize(bytes_);
      return;
    case Kind::MaxRecvMsgSize:
      build.builder.SetMaxReceiveMessageSize(bytes_);
      return;
    case Kind::StreamInterceptor:
      OMBREL_CHECK(!build.stream_interceptor_set,
                   "The stream server interceptor was already set and may not be reset.");
      // The flag, not the chain's content, records that the option was used, so an empty chain
      // also counts as set.
      build.stream_interceptor_set = true;
      build.stream_chain = chain_;
      return;
    case Kind::UnaryInterceptor:
      OMBREL_CHECK(!build.unary_interceptor_set, "The unary server interceptor was already set and may not be reset.");
      build.unary_interceptor_set = true;
      build.unary_chain = chain_;
      return;
    case Kind::Creds:
      build.credentials = credentials_;
      return;
  }
}

std::unique_ptr<ServerBuild> NewServerBuild(const ServerOptions& options) {
  auto build = std::make_unique<ServerBuild>();
  // The chains are only stored at this point; the caller still has to run InstallInterceptors on
  // the result.
  for (const ServerOption& o : options) o.Apply(*build);
  return build;
}

}  // namespace ombrel::runtime
