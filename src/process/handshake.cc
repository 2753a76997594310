#include "process/handshake.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "proto/process.grpc.pb.h"
#include "process/autotls.h"
#include "observe/logger.h"

namespace ombrel::runtime {
namespace {

using Clock = std::chrono::steady_clock;

void writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// System error text in the lower-case style of every other message.
std::string errnoText(int errnum) {
  std::string text = ::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Parses a whole decimal integer with an optional sign.
bool parseInt(std::string_view s, long long* out) {
  if (s.empty()) return false;
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start == s.size()) return false;
  std::string_view digits = s.substr(start);
  unsigned long long v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  if (s[0] == '-') {
    if (v > static_cast<unsigned long long>(INT64_MAX) + 1) return false;
    *out = static_cast<long long>(0 - v);
  } else {
    if (v > static_cast<unsigned long long>(INT64_MAX)) return false;
    *out = static_cast<long long>(v);
  }
  return true;
}

// ---- Standard streams ----------------------------------------------------

// The two pipes that take over descriptors 1 and 2, and the queue between
// their readers and the StreamStdio calls. A reader blocks when the queue is
// full, so a host that never reads back-pressures the writer instead of
// growing memory.
class StdioRelay {
 public:
  struct Chunk {
    plugin::StdioData::Channel channel;
    std::string data;
  };
  static constexpr size_t kChunkSize = 1024;
  static constexpr size_t kMaxQueued = 256;

  // Opens both pipes; an error names the failing call.
  Error Open() {
    if (::pipe2(out_, O_CLOEXEC) != 0) return Error::System(errno, "pipe: " + errnoText(errno));
    if (::pipe2(err_, O_CLOEXEC) != 0) return Error::System(errno, "pipe: " + errnoText(errno));
    return Error();
  }

  // Points descriptors 1 and 2 at the pipes and starts their readers.
  // Returns a duplicate of the original standard output (close-on-exec),
  // kept open for the life of the process as the host expects.
  int Redirect(const std::shared_ptr<StdioRelay>& self) {
    std::fflush(stdout);
    std::fflush(stderr);
    int original = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    ::dup2(out_[1], 1);
    ::dup2(err_[1], 2);
    ::close(out_[1]);
    ::close(err_[1]);
    std::thread([self] { self->copy(self->out_[0], plugin::StdioData::STDOUT); }).detach();
    std::thread([self] { self->copy(self->err_[0], plugin::StdioData::STDERR); }).detach();
    return original;
  }

  // Takes the next chunk, waiting at most until deadline; false when none
  // came or the relay stopped.
  bool Next(Chunk* chunk, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_ || queue_.empty()) return false;
    *chunk = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return true;
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  bool stopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }

 private:
  void copy(int fd, plugin::StdioData::Channel channel) {
    char buf[kChunkSize];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || queue_.size() < kMaxQueued; });
      if (stopped_) continue;  // keep draining so writers never block
      queue_.push_back(Chunk{channel, std::string(buf, static_cast<size_t>(n))});
      cv_.notify_all();
    }
  }

  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> queue_;
  bool stopped_ = false;
};

class StdioService final : public plugin::GRPCStdio::Service {
 public:
  explicit StdioService(std::shared_ptr<StdioRelay> relay) : relay_(std::move(relay)) {}

  grpc::Status StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty*,
                           grpc::ServerWriter<plugin::StdioData>* writer) override {
    StdioRelay::Chunk chunk;
    while (!context->IsCancelled() && !relay_->stopped()) {
      if (!relay_->Next(&chunk, Clock::now() + std::chrono::milliseconds(100))) continue;
      if (chunk.data.empty()) continue;
      plugin::StdioData msg;
      msg.set_channel(chunk.channel);
      msg.set_data(std::move(chunk.data));
      if (!writer->Write(msg)) break;
    }
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<StdioRelay> relay_;
};

// ---- Controller and broker -------------------------------------------------

// Signals the serving thread; stopping the server inside a handler would
// deadlock, so the handler only hands the request over.
class ShutdownSignal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::shared_ptr<ShutdownSignal> signal) : signal_(std::move(signal)) {}
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    signal_->Notify();
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<ShutdownSignal> signal_;
};

// Accepts the host's connection offers and holds each for a while in case the
// plugin asks for that service id; this plugin never does, and never offers
// connections of its own, so nothing is sent back.
class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  static constexpr auto kHoldFor = std::chrono::seconds(5);

  grpc::Status StartStream(grpc::ServerContext*,
                           grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override {
    plugin::ConnInfo info;
    while (stream->Read(&info)) {
      std::lock_guard<std::mutex> lock(mu_);
      auto now = Clock::now();
      for (auto it = offers_.begin(); it != offers_.end();) {
        it = now - it->second.second > kHoldFor ? offers_.erase(it) : std::next(it);
      }
      offers_[info.service_id()] = {info, now};
    }
    return grpc::Status::OK;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    offers_.clear();
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, std::pair<plugin::ConnInfo, Clock::time_point>> offers_;
};

// ---- Automatic mutual TLS --------------------------------------------------

// The material of automatic mutual TLS. It is made on a thread of its own
// while the gRPC server is set up, up to its listening port: OpenSSL's first
// use (its configuration, random generator and algorithm tables), the key and
// the certificate take longer than everything else before the handshake line,
// and need nothing from it.
struct TlsMaterial {
  std::string pool;  // the host's certificates (PEM); empty when none parsed
  Result<ServerCertificate> cert = Error::New("not made");
};

TlsMaterial makeTlsMaterial(const std::string& clientCert) {
  TlsMaterial m;
  m.pool = ParseCertPool(clientCert);
  m.cert = GenerateServerCertificate();
  return m;
}

// Server credentials for material that may still be in the making: the server
// factory gets them at once, and the listening port takes them (inside
// BuildAndStart) once the material is there. They require and verify a client
// certificate from the host's pool; an empty pool must trust nobody, and gRPC
// would read an empty root list as "use the system roots", so the pool then
// becomes the server's own certificate, whose key never leaves this process.
class PendingTlsCredentials final : public grpc::ServerCredentials {
 public:
  explicit PendingTlsCredentials(std::shared_future<TlsMaterial> material) : material_(std::move(material)) {}
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    const TlsMaterial& m = material_.get();
    if (!m.cert.ok()) return 0;
    const std::string& roots = m.pool.empty() ? m.cert->cert_pem : m.pool;
    grpc_ssl_pem_key_cert_pair pair = {m.cert->key_pem.c_str(), m.cert->cert_pem.c_str()};
    grpc_server_credentials* creds = grpc_ssl_server_credentials_create_ex(
        roots.c_str(), &pair, 1, GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY, nullptr);
    int port = grpc_server_add_http2_port(server, addr.c_str(), creds);
    grpc_server_credentials_release(creds);
    return port;
  }

  std::shared_future<TlsMaterial> material_;
};

// ---- Interrupts ------------------------------------------------------------

int interruptPipe[2] = {-1, -1};

void onInterrupt(int) {
  int saved = errno;
  char b = 'i';
  [[maybe_unused]] ssize_t n = ::write(interruptPipe[1], &b, 1);
  errno = saved;
}

// SIGINT is the terminal's signal to the whole process group; the host owns
// the plugin's lifetime, so the plugin counts interrupts and carries on.
void ignoreInterrupts(std::shared_ptr<log::JsonLogger> logger) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (::pipe2(interruptPipe, O_CLOEXEC) != 0) {
      ::signal(SIGINT, SIG_IGN);
      return;
    }
    struct sigaction sa;
    ::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onInterrupt;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    std::thread([logger] {
      int64_t count = 0;
      char b;
      for (;;) {
        ssize_t n = ::read(interruptPipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        ++count;
        logger->Log(log::Level::Trace, "plugin received interrupt signal, ignoring", {"count", count});
      }
    }).detach();
  });
}

[[noreturn]] void refuseToRun() {
  writeAll(2,
           "This binary is a plugin. These are not meant to be executed directly.\n"
           "Please execute the program that consumes these plugins, which will\n"
           "load any plugins automatically\n");
  std::_Exit(1);
}

std::string envOr(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

}  // namespace

std::string QuoteString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c >= 0x80) {
      // Keep well-formed multi-byte sequences; escape stray bytes.
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      bool ok = len > 0 && i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (ok) {
        out.append(s.substr(i, len));
        i += len - 1;
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out += '"';
  return out;
}

NegotiatedVersion NegotiateVersion(std::string_view hostVersions, const std::vector<int>& served) {
  NegotiatedVersion out;
  std::vector<long long> host;
  if (!hostVersions.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = hostVersions.find(',', start);
      std::string_view entry = hostVersions.substr(start, comma == std::string_view::npos ? comma : comma - start);
      long long v = 0;
      if (parseInt(entry, &v)) {
        host.push_back(v);
      } else {
        out.complaints.push_back("server sent invalid plugin version " + QuoteString(entry));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::vector<int> sorted = served;
  std::sort(sorted.begin(), sorted.end(), std::greater<int>());
  out.version = sorted.back();
  for (int v : sorted) {
    if (std::find(host.begin(), host.end(), v) != host.end()) {
      out.version = v;
      break;
    }
  }
  return out;
}

Result<std::string> NewSocketPath(std::string tmpDir) {
  if (tmpDir.empty()) tmpDir = envOr("TMPDIR");
  if (tmpDir.empty()) tmpDir = "/tmp";
  std::string tmpl = tmpDir + (tmpDir.back() == '/' ? "" : "/") + "pluginXXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return Error::System(e, "open " + tmpDir + "/plugin*: " + errnoText(e));
  }
  ::close(fd);
  if (::unlink(tmpl.c_str()) != 0) {
    int e = errno;
    return Error::System(e, "remove " + tmpl + ": " + errnoText(e));
  }
  if (tmpl.size() >= sizeof(sockaddr_un::sun_path)) {
    return Error::System(EINVAL, "listen unix " + tmpl + ": bind: invalid argument");
  }
  return tmpl;
}

void ServeProcess(const ProcessServeConfig& config) {
  // 1. Cookie.
  const HandshakeConfig& hs = config.Handshake;
  const char* cookie = std::getenv(hs.MagicCookieKey.c_str());
  if (cookie == nullptr || hs.MagicCookieValue != cookie) refuseToRun();

  // 2. Version.
  std::vector<int> served;
  for (const auto& [v, plugins] : config.VersionedPlugins) served.push_back(v);
  if (served.empty()) served.push_back(static_cast<int>(hs.ProtocolVersion));
  NegotiatedVersion negotiated = NegotiateVersion(envOr("PLUGIN_PROTOCOL_VERSIONS"), served);
  for (const std::string& complaint : negotiated.complaints) writeAll(2, complaint);
  PluginSet plugins;
  if (auto it = config.VersionedPlugins.find(negotiated.version); it != config.VersionedPlugins.end())
    plugins = it->second;

  // The library's own logger: trace level, original standard error.
  log::JsonLogger::Options loggerOptions;
  loggerOptions.level = log::Level::Trace;
  auto logger = std::make_shared<log::JsonLogger>(loggerOptions);

  // 3. Listening path.
  auto socketPath = NewSocketPath();
  if (!socketPath.ok()) {
    logger->Log(log::Level::Error, "plugin init error", {"error", socketPath.error()});
    return;
  }
  const std::string& path = *socketPath;

  // 4. Automatic mutual TLS: the material is made on its own thread, taken
  // by the listening port inside BuildAndStart and checked after it (below).
  ServerOptions libraryOptions;
  std::string clientCert = envOr("PLUGIN_CLIENT_CERT");
  std::shared_future<TlsMaterial> tlsMaterial;
  if (!clientCert.empty()) {
    logger->Log(log::Level::Info, "configuring server automatic mTLS", {});
    tlsMaterial = std::async(std::launch::async, makeTlsMaterial, clientCert).share();
    libraryOptions.push_back(ServerOption::Creds(std::make_shared<PendingTlsCredentials>(tlsMaterial)));
  }

  // 5. Pipes for the standard streams.
  auto relay = std::make_shared<StdioRelay>();
  if (Error err = relay->Open(); !err.ok()) {
    writeAll(2, "Error preparing plugin: " + err.message() + "\n");
    std::_Exit(1);
  }

  // 6. The server's services. Health and reflection hook into every builder made after
  // these calls.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  std::unique_ptr<ServerBuild> build =
      config.GRPCServer ? config.GRPCServer(libraryOptions) : NewServerBuild(libraryOptions);
  auto shutdown = std::make_shared<ShutdownSignal>();
  BrokerService broker;
  ControllerService controller(shutdown);
  StdioService stdio(relay);
  build->builder.RegisterService(&broker);
  build->builder.RegisterService(&controller);
  build->builder.RegisterService(&stdio);
  for (const auto& [name, entry] : plugins) entry->GRPCServer(build->builder);
  build->builder.AddListeningPort("unix:" + path,
                                  build->credentials ? build->credentials : grpc::InsecureServerCredentials());
  build->InstallInterceptors();

  // 7. Interrupts and standard streams. gRPC C++ starts serving as soon
  // as the server is built, so the streams are taken over before that: no
  // handler may write to the host's real standard output. The handshake line
  // goes to a duplicate of the original.
  ignoreInterrupts(logger);
  int hostStdout = relay->Redirect(relay);

  // The socket is created with the owner's permissions only: the host runs as
  // the same user, and nobody else may drive the plugin.
  mode_t oldMask = ::umask(0177);
  std::unique_ptr<grpc::Server> server = build->builder.BuildAndStart();
  ::umask(oldMask);

  // The server takes the TLS material only when it adds its listening port,
  // so it sets up everything else while the material is made.
  std::string certField;
  if (tlsMaterial.valid()) {
    const TlsMaterial& tls = tlsMaterial.get();
    if (tls.pool.empty()) logger->Log(log::Level::Error, "client cert provided but failed to parse", {"cert", clientCert});
    if (!tls.cert.ok()) {
      logger->Log(log::Level::Error, "failed to generate server certificate", {"error", tls.cert.error()});
      std::_Exit(1);
    }
    certField = Base64RawStd(tls.cert->cert_der);
  }
  if (!server) {
    ::unlink(path.c_str());
    logger->Log(log::Level::Error, "protocol init",
                {"error", Error::New("failed to start the gRPC server on unix:" + path)});
    return;
  }
  ::chmod(path.c_str(), 0600);
  server->GetHealthCheckService()->SetServingStatus("plugin", true);

  // 8. Announce.
  logger->Log(log::Level::Debug, "plugin address", {"network", "unix", "address", path});
  writeAll(hostStdout >= 0 ? hostStdout : 1, std::to_string(1) + "|" + std::to_string(negotiated.version) +
                                                 "|unix|" + path + "|grpc|" + certField + "\n");

  // 9. Serve until Shutdown. The gRPC server already serves on its own
  // threads; this thread waits for the controller.
  shutdown->Wait();
  relay->Stop();
  broker.Close();
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();

  // Then remove the socket file.
  ::unlink(path.c_str());
}

}  // namespace ombrel::runtime
