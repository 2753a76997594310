/*
 * Runs ParsePeer() over a table of peer strings and compares all three fields, including a Unix
 * socket without a name and text without a scheme.
 */
#include "rpc/grpc_tracing.h"

#include <gtest/gtest.h>

namespace ombrel::runtime {
namespace {

TEST(GrpcTracing, PeerAddresses) {
  struct Case {
    const char* peer;
    const char* family;
    const char* address;
    int port;
  };
  const Case cases[] = {
      {"ipv4:127.0.0.1:5000", "inet", "127.0.0.1", 5000},
      {"ipv6:[::1]:443", "inet6", "::1", 443},
      {"unix:/tmp/plugin1", "unix", "/tmp/plugin1", 0},
      {"unix:", "unix", "", 0},
      {"nonsense", "", "", 0},
  };
  for (const Case& c : cases) {
    // Names the peer string in a failure, since the rows share the same expectations.
    SCOPED_TRACE(c.peer);
    PeerAddress p = ParsePeer(c.peer);
    EXPECT_EQ(p.family, c.family);
    EXPECT_EQ(p.address, c.address);
    EXPECT_EQ(p.port, c.port);
  }
}

}  // namespace
}  // namespace ombrel::runtime
