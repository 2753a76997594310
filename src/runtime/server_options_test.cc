/*
 * Checks how the gRPC server options are put together. The first test builds the default list from
 * the size settings and compares its order and byte values. The second passes an interceptor chain
 * twice to provoke a ProgrammingError, then builds a server from default settings to show that
 * these stay within the set-once rule.
 */
#include "runtime/server_options.h"

#include <gtest/gtest.h>

#include "base/check.h"
#include "runtime/serve.h"

namespace ombrel::runtime {
namespace {

using Kind = ServerOption::Kind;

TEST(DefaultGRPCMiddlewares, OptionsInOrder) {
  struct Case {
    int send, receive;
    std::vector<Kind> kinds;
    int wantSend, wantReceive;
  };
  // A send limit of zero or less yields no send option, so wantSend isn't compared in those rows.
  // A receive limit of zero or less falls back to 16777216 bytes, which is 16 * 1024 * 1024.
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
      if (o.kind() == Kind::MaxSendMsgSize) {
        EXPECT_EQ(o.bytes(), c.wantSend);
      }
      if (o.kind() == Kind::MaxRecvMsgSize) {
        EXPECT_EQ(o.bytes(), c.wantReceive);
      }
    }
    // Comparing the whole list catches a missing or misplaced option, which the byte checks in the
    // loop would pass over.
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(ServerOptions, InterceptorChainsAreSetOnce) {
  struct Case {
    ServerOption option;
    const char* message;
  };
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
