// A test host: drives a plugin executable exactly as the dashboard host does.
//
// It starts the executable as a child process with an environment of the
// test's choosing, reads and parses the handshake line from its standard
// output, connects over the announced Unix socket (plain, or with mutual TLS
// using a client certificate it makes itself with the openssl tool), and
// collects standard-error lines, parsed as JSON records. It shares no code
// with the plugin's server side; only the generated protocol code.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::testhost {

using std::chrono::milliseconds;

// The cookie every host of this plugin sets.
inline constexpr const char* kCookieKey = "corvane_plugin_type";
inline constexpr const char* kCookieValue = "parasolkey";

struct Handshake {
  int core_version = 0;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string server_cert;  // base64 DER, or empty
};

// Parses "CORE|APP|NETWORK|ADDRESS|PROTOCOL|CERT" (without the line feed);
// the certificate field may be left out ("1|2|tcp|:1234|grpc").
std::optional<Handshake> ParseHandshake(const std::string& line);

// A key and self-signed certificate made by the openssl command-line tool.
struct ClientIdentity {
  std::string cert_pem;
  std::string key_pem;
  // Empty on success, else what went wrong.
  std::string error;
  static ClientIdentity Generate(const std::string& commonName = "ombrel-test-host");
};

// Standard base64 decoding (padding optional); nullopt on bad input.
std::optional<std::string> DecodeBase64(const std::string& text);
// PEM "CERTIFICATE" block of DER bytes.
std::string DerToPem(const std::string& der);

// The environment a host gives its plugin: PATH and the cookie.
std::map<std::string, std::string> HostEnvironment();

// The plugin executable that the end-to-end tests start: the one named by
// OMBREL_PLUGIN_EXE in the environment when that is set (scripts/test.sh runs
// the suite against the packaged static build this way), else built.
const char* PluginExecutable(const char* built);

class PluginProcess {
 public:
  PluginProcess() = default;
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;
  // Kills the child if it still runs.
  ~PluginProcess();

  // Starts executable with exactly env and args (after the program name), in
  // the working directory cwd (empty: the test's own). Empty on success.
  std::string Start(const std::string& executable, const std::map<std::string, std::string>& env,
                    const std::vector<std::string>& args = {}, const std::string& cwd = "");

  // Waits for the first line of standard output and parses it.
  std::optional<Handshake> WaitHandshake(milliseconds timeout = milliseconds(10000));
  // The raw first line (no line feed), after WaitHandshake.
  const std::string& handshake_line() const { return handshake_line_; }

  // A channel to the announced address (a Unix socket, or a TCP address where
  // ":PORT" means this machine): insecure, or TLS with identity (which
  // may be null: TLS without a client certificate) trusting the server
  // certificate of the handshake.
  // maxReceiveBytes > 0 raises the channel's receive limit (gRPC's default is
  // 4 MiB; hosts take more).
  std::shared_ptr<grpc::Channel> Connect(int maxReceiveBytes = 0);
  std::shared_ptr<grpc::Channel> ConnectTls(const ClientIdentity* identity);

  // Exit status (or 128 + signal); nullopt if the process did not end in time.
  std::optional<int> WaitExit(milliseconds timeout = milliseconds(10000));
  bool running();
  void Signal(int sig);
  pid_t pid() const { return pid_; }

  // Everything read so far.
  std::string StdoutText();
  std::string StderrText();
  // Complete standard-error lines, and those that parse as JSON objects.
  std::vector<std::string> StderrLines();
  std::vector<nlohmann::json> StderrRecords();
  // Waits until a record satisfies pred; returns it.
  std::optional<nlohmann::json> WaitForRecord(const std::function<bool(const nlohmann::json&)>& pred,
                                              milliseconds timeout = milliseconds(10000));
  // Waits until standard error contains needle.
  bool WaitForStderr(const std::string& needle, milliseconds timeout = milliseconds(10000));
  std::optional<nlohmann::json> WaitForMessage(const std::string& message,
                                               milliseconds timeout = milliseconds(10000));

 private:
  void readLoop(int fd, std::string* into);
  // The gRPC target of the announced address.
  std::string target() const;

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stdout_;
  std::string stderr_;
  int open_streams_ = 0;
  std::vector<std::thread> readers_;
  std::string handshake_line_;
  std::optional<Handshake> handshake_;
};

// The number of open file descriptors of process pid (from /proc), or -1.
int OpenDescriptors(pid_t pid);

// Calls of the process services.
grpc::Status Shutdown(const std::shared_ptr<grpc::Channel>& channel, milliseconds timeout = milliseconds(5000));
// Health status name ("SERVING", ...), or "error: <code> <message>".
std::string CheckServing(const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
                         milliseconds timeout = milliseconds(5000));
// Service names listed by server reflection; empty with *err set on failure.
std::vector<std::string> ListServices(const std::shared_ptr<grpc::Channel>& channel, std::string* err);

// A client context whose deadline is timeout from now.
std::unique_ptr<grpc::ClientContext> ContextWithTimeout(milliseconds timeout = milliseconds(5000));

}  // namespace ombrel::testhost

// Tests that drive the real executable are compiled with its path as
// OMBREL_BUILT_PLUGIN_EXE (ombrel_drives_plugin in tests/host/CMakeLists.txt)
// and name it OMBREL_PLUGIN_EXE.
#ifdef OMBREL_BUILT_PLUGIN_EXE
#define OMBREL_PLUGIN_EXE (::ombrel::testhost::PluginExecutable(OMBREL_BUILT_PLUGIN_EXE))
#endif
