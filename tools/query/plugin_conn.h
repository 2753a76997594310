// The connection of ombrel-query to a plugin: either a plugin process started
// exactly as the dashboard host starts one (magic cookie, handshake line on
// its standard output, gRPC on the announced Unix socket, mutual TLS with a
// client certificate made for this run), or a copy already serving plain
// gRPC at an address (standalone mode). Ending a started plugin goes through
// the host protocol too (Shutdown), with a kill only as the last resort.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <grpcpp/grpcpp.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"

namespace ombrel::querytool {

inline constexpr char kCookieKey[] = "corvane_plugin_type";
inline constexpr char kCookieValue[] = "parasolkey";
inline constexpr char kPluginId[] = "corvane-ombrel-datasource";

// The fields of a handshake line "CORE|APP|NETWORK|ADDRESS|PROTOCOL|CERT"
// (the certificate field may be missing, as standalone locators print it).
struct Handshake {
  int core_version = 0;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string server_cert;  // base64 DER, or empty
};
Result<Handshake> ParseHandshake(std::string_view line);

// A gRPC target for a --addr value: "unix:PATH" and "dns:..." as they are,
// ":PORT" as "localhost:PORT", anything else (HOST:PORT) as it is.
std::string TargetOf(std::string_view address);

struct StartOptions {
  std::string executable;
  bool tls = true;
  // Extra environment entries for the plugin (already without secrets).
  std::vector<std::string> environment;
  std::chrono::milliseconds handshake_timeout{30000};
  // Each line the plugin writes on its standard error, as it comes.
  std::function<void(const std::string&)> on_log_line;
};

class PluginConnection {
 public:
  // Starts the plugin and connects to it.
  static Result<std::unique_ptr<PluginConnection>> Start(const StartOptions& options);
  // Connects to a plugin serving plain gRPC at address (see TargetOf).
  static Result<std::unique_ptr<PluginConnection>> Connect(const std::string& address);

  // Ends a started plugin (Stop) if that has not happened.
  ~PluginConnection();
  PluginConnection(const PluginConnection&) = delete;
  PluginConnection& operator=(const PluginConnection&) = delete;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // The handshake line of a started plugin (empty for Connect).
  const std::string& handshake_line() const { return handshake_line_; }
  // What the connection is, for messages: "plugin <path> (pid 123, mutual TLS)".
  const std::string& description() const { return description_; }
  // The started plugin's process id (-1 for Connect) and socket (empty for
  // Connect and for a locator).
  pid_t pid() const { return pid_; }
  const std::string& socket_path() const { return socket_path_; }
  // The last lines the plugin wrote on standard error (for failure reports).
  std::vector<std::string> RecentLog() const;

  // A started plugin: Shutdown over gRPC, then wait up to grace for it to
  // exit, then kill it. Returns its exit status (128 + signal when killed),
  // or nullopt for a connection to a running copy. Idempotent.
  std::optional<int> Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  PluginConnection() = default;
  void readLog(int fd);
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  bool serves_shutdown_ = false;  // a managed plugin (not a standalone locator)
  std::shared_ptr<grpc::Channel> channel_;
  std::string handshake_line_;
  std::string socket_path_;
  std::string description_;
  std::function<void(const std::string&)> on_log_line_;
  mutable std::mutex mu_;
  std::deque<std::string> recent_log_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// The plugin executable to start by default: ombrel-datasource in the
// directory of the running executable, else the name alone (found on PATH).
std::string DefaultPluginPath();

}  // namespace ombrel::querytool
