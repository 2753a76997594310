// The plugin-process handshake: how a host-started child process announces
// its gRPC server and is driven afterwards.
//
// In order (ServeProcess):
//   1. cookie check: the variable named MagicCookieKey must equal
//      MagicCookieValue, else three lines on standard error and exit 1;
//   2. version negotiation against PLUGIN_PROTOCOL_VERSIONS;
//   3. a listening path: a temp file "plugin*" in $TMPDIR (or /tmp), created,
//      closed and deleted; the gRPC server binds a Unix socket there, readable
//      and writable by the owner only;
//   4. automatic mutual TLS when PLUGIN_CLIENT_CERT is set;
//   5. two pipes that later take over descriptors 1 and 2;
//   6. the server's services: health ("" and "plugin" SERVING), reflection,
//      the process services (plugin.GRPCBroker, plugin.GRPCController,
//      plugin.GRPCStdio) and the services of every entry of the negotiated
//      plugin set;
//   7. SIGINT is counted and ignored; descriptors 1 and 2 are replaced by the
//      pipes, whose output the host reads through plugin.GRPCStdio (before
//      the server starts: it serves as soon as it is built), then the server
//      starts on the socket;
//   8. the handshake line on the original standard output:
//        CORE|APP|unix|SOCKET_PATH|grpc|SERVER_CERT\n
//      with SERVER_CERT the base64 (standard, unpadded) DER of the server's
//      leaf certificate, or empty without TLS;
//   9. serve until the host calls plugin.GRPCController/Shutdown, then stop
//      the server at once, remove the socket file and return.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rpc/server_options.h"

namespace ombrel::runtime {

struct HandshakeConfig {
  uint32_t ProtocolVersion = 0;
  std::string MagicCookieKey;
  std::string MagicCookieValue;
};

// One entry of a plugin set: registers its gRPC services on the server.
class GRPCPlugin {
 public:
  virtual ~GRPCPlugin() = default;
  virtual void GRPCServer(grpc::ServerBuilder& builder) = 0;
};

// Plugin name to entry.
using PluginSet = std::map<std::string, std::shared_ptr<GRPCPlugin>>;

struct ProcessServeConfig {
  HandshakeConfig Handshake;
  // Application protocol version to the plugins served under it.
  std::map<int, PluginSet> VersionedPlugins;
  // Builds the server from the handshake's own options; NewServerBuild when empty.
  ServerFactory GRPCServer;
};

// Runs the whole handshake and serves until Shutdown. Returns normally also
// when setting up failed after the cookie check (the failure is logged); exits
// the process with status 1 on a missing cookie or a pipe failure.
void ServeProcess(const ProcessServeConfig& config);

// --- Steps exposed for tests ---

struct NegotiatedVersion {
  int version = 0;
  // One "server sent invalid plugin version %q" text per entry that is not
  // an integer, in order.
  std::vector<std::string> complaints;
};

// Chooses the application protocol: the highest served version that the
// host's comma-separated list (hostVersions, may be empty) names, else the
// lowest served version. served must not be empty.
NegotiatedVersion NegotiateVersion(std::string_view hostVersions, const std::vector<int>& served);

// A fresh socket path: a file "plugin*" created in tmpDir (or $TMPDIR, or
// /tmp), closed and deleted.
Result<std::string> NewSocketPath(std::string tmpDir = "");

// Go-style %q of s: double-quoted, with backslash escapes.
std::string QuoteString(std::string_view s);

}  // namespace ombrel::runtime
