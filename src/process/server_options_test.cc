/*
 * Checks how the gRPC server options are assembled, validated and applied. The first tests look at
 * the option list and at the error for a repeated chain without starting a server. The last one
 * runs a real server on a Unix socket, with interceptors that write to one shared log, and
 * compares the order of the entries. That log and its mutex belong to the test and are reached
 * through raw pointers, so they must outlive the server.
 */
#include "rpc/server_options.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "base/check.h"
#include "process/serve.h"

namespace ombrel::runtime {
namespace {

using Kind = ServerOption::Kind;

TEST(DefaultGRPCMiddlewares, OptionsInOrder) {
  struct Case {
    int send, receive;
    std::vector<Kind> kinds;
    int wantSend, wantReceive;
  };
  // Zero and negative settings behave alike: no send option at all, and a receive limit of 16 MiB.
  // The last row, 1 << 26 or 67108864 bytes, shows that a positive receive setting may exceed that
  // default.
  const Case cases[] = {
      {0, 0, {Kind::MaxRecvMsgSize, Kind::StreamInterceptor, Kind::UnaryInterceptor}, 0, 16777216},
      {-1, -5, {Kind::MaxRecvMsgSize, Kind::StreamInterceptor, Kind::UnaryInterceptor}, 0, 16777216},
      {1000, 0, {Kind::MaxSendMsgSize, Kind::MaxRecvMsgSize, Kind::StreamInterceptor, Kind::UnaryInterceptor}, 1000,
       16777216},
      {0, 1 << 26, {Kind::MaxRecvMsgSize, Kind::StreamInterceptor, Kind::UnaryInterceptor}, 0, 1 << 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "send=" << c.send << " receive=" << c.receive);
    ServeOpts opts;
    opts.GRPCSettings.MaxSendMsgSize = c.send;
    opts.GRPCSettings.MaxReceiveMsgSize = c.receive;
    ServerOptions got = defaultGRPCMiddlewares(opts);
    std::vector<Kind> kinds;
    for (const auto& o : got) {
      kinds.push_back(o.kind());
      // wantSend matters only when a send option is present; a missing or unexpected one is caught
      // by the comparison of kinds below.
      if (o.kind() == Kind::MaxSendMsgSize) {
        EXPECT_EQ(o.bytes(), c.wantSend);
      }
      if (o.kind() == Kind::MaxRecvMsgSize) {
        EXPECT_EQ(o.bytes(), c.wantReceive);
      }
    }
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(ServerOptions, InterceptorChainsAreSetOnce) {
  struct Case {
    ServerOption option;
    const char* message;
  };
  // Empty chains suffice, since setting the option twice is the error, however many interceptors
  // it holds.
  const Case cases[] = {
      {ServerOption::ChainStreamInterceptor({}), "The stream server interceptor was already set and may not be reset."},
      {ServerOption::ChainUnaryInterceptor({}), "The unary server interceptor was already set and may not be reset."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      NewServerBuild({c.option, c.option});
      FAIL() << "no programming error";
    } catch (const ProgrammingError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The defaults set each chain once; the handshake's options add none.
  EXPECT_NO_THROW(NewSDKServerFactory(ServeOpts{})({}));
}

}  // namespace
}  // namespace ombrel::runtime

namespace ombrel::runtime {
namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

// Records "in <name>:<method>" when a call's request reaches it and
// "out <name>:<method>" when its status passes on the way back.
class RecordingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  RecordingFactory(std::string name, std::vector<std::string>* log, std::mutex* mu)
      : name_(std::move(name)), log_(log), mu_(mu) {}
  // gRPC calls this for each incoming call and takes ownership of the returned object, hence the
  // bare new. The method name is the full path, such as /pluginv2.Diagnostics/CheckHealth.
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    return new Recorder(name_ + ":" + info->method(), log_, mu_);
  }

 private:
  class Recorder final : public grpc::experimental::Interceptor {
   public:
    Recorder(std::string entry, std::vector<std::string>* log, std::mutex* mu)
        : entry_(std::move(entry)), log_(log), mu_(mu) {}
    // gRPC calls this once per batch of operations, and one batch can carry several hook points,
    // so the two are tested independently.
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
      if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
        // The lock ends with this block, before Proceed: the next interceptor may run inside
        // Proceed on the same thread and locks the same mutex, which is not recursive.
        std::lock_guard<std::mutex> lock(*mu_);
        log_->push_back("in " + entry_);
      }
      if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
        std::lock_guard<std::mutex> lock(*mu_);
        log_->push_back("out " + entry_);
      }
      // Without this call the batch would stop here and the call would never finish.
      methods->Proceed();
    }

   private:
    std::string entry_;
    std::vector<std::string>* log_;
    std::mutex* mu_;
  };
  std::string name_;
  std::vector<std::string>* log_;
  std::mutex* mu_;
};

TEST(ServerOptions, ChainsSeeOnlyTheirCallTypesOutermostFirst) {
  std::mutex mu;
  std::vector<std::string> log;
  auto make = [&](const char* name) { return std::make_shared<RecordingFactory>(name, &log, &mu); };
  auto build = NewServerBuild({ServerOption::ChainStreamInterceptor({make("s1")}),
                               ServerOption::ChainUnaryInterceptor({make("u1"), make("u2")})});
  // The builder keeps raw pointers to the services. Declared before server, they are destroyed
  // after it.
  pluginv2::Diagnostics::Service diagnostics;  // generated: UNIMPLEMENTED
  pluginv2::Resource::Service resource;
  build->builder.RegisterService(&diagnostics);
  build->builder.RegisterService(&resource);
  // NewSocketPath deletes its temp file, so the name is free for the server to bind.
  auto path = NewSocketPath();
  ASSERT_TRUE(path.ok());
  build->builder.AddListeningPort("unix:" + *path, grpc::InsecureServerCredentials());
  // This must come before BuildAndStart, which passes the builder's interceptor factories to the
  // server.
  build->InstallInterceptors();
  auto server = build->builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto channel = grpc::CreateChannel("unix:" + *path, grpc::InsecureChannelCredentials());
  {
    grpc::ClientContext ctx;
    pluginv2::CheckHealthResponse resp;
    EXPECT_EQ(pluginv2::Diagnostics::NewStub(channel)->CheckHealth(&ctx, {}, &resp).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext ctx;
    // CallResource streams its responses, so it goes through the stream chain and reaches s1 only;
    // the unary CheckHealth above reaches u1 and u2.
    auto reader = pluginv2::Resource::NewStub(channel)->CallResource(&ctx, {});
    pluginv2::CallResourceResponse resp;
    // The stream has to be read to its end before Finish can return the status.
    while (reader->Read(&resp)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  // After Shutdown and Wait no call is still running, so the log is complete and can be read below
  // without the mutex.
  server->Shutdown();
  server->Wait();
  ::unlink(path->c_str());
  // The outermost interceptor sees the request first and the status last.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "in u1:/pluginv2.Diagnostics/CheckHealth", "in u2:/pluginv2.Diagnostics/CheckHealth",
                     "out u2:/pluginv2.Diagnostics/CheckHealth", "out u1:/pluginv2.Diagnostics/CheckHealth",
                     "in s1:/pluginv2.Resource/CallResource", "out s1:/pluginv2.Resource/CallResource"}));
}

}  // namespace
}  // namespace ombrel::runtime
