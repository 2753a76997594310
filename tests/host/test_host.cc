/*
 * Drives a plugin executable as a child process and talks to it over gRPC. Start spawns the child
 * and gives each output pipe a reader thread, which appends to a shared buffer under mu_ and
 * signals cv_; the wait methods sleep on that condition or poll. WaitHandshake must succeed before
 * Connect or ConnectTls, since both build their target from the stored handshake. WaitExit reaps
 * the child once and keeps its status, which Signal, running and the destructor consult. The free
 * functions at the end make single calls over a channel obtained this way.
 */
#include "test_host.h"

#include <dirent.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "health.grpc.pb.h"
#include "proto/process.grpc.pb.h"
#include "reflection_client.pb.h"

namespace ombrel::testhost {
namespace {

// A character's index is its 6-bit value, so the encoder indexes this table and the decoder
// searches it.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three input bytes form one 24-bit number, cut into four 6-bit digits from the top. A tail of one
// byte gives two digits and "==", so "M" (77) becomes 19 and 16, "TQ==".
std::string encodeBase64Padded(const std::string& in) {
  std::string out;
  size_t i = 0;
  // Without the cast, bytes from 0x80 up could be negative where char is signed, and their sign
  // bits would spill over the neighbouring bytes in v.
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  // Written as an addition because in.size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A file that cannot be opened reads as an empty string; callers get no separate error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Text after the last line feed is dropped, so a line still being received is not returned: "a\nb"
// gives only "a".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::optional<Handshake> ParseHandshake(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // Five fields mean the certificate was left out; adding an empty one lets the code below index
  // all six.
  if (fields.size() == 5) fields.emplace_back();
  if (fields.size() != 6) return std::nullopt;
  Handshake h;
  try {
    size_t used = 0;
    h.core_version = std::stoi(fields[0], &used);
    // stoi stops at the first character it cannot use, so "2x" yields 2 with used == 1; comparing
    // with the field's length rejects it. An empty or out-of-range number throws and is caught
    // below.
    if (used != fields[0].size()) return std::nullopt;
    h.app_version = std::stoi(fields[1], &used);
    if (used != fields[1].size()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  h.network = fields[2];
  h.address = fields[3];
  h.protocol = fields[4];
  h.server_cert = fields[5];
  return h;
}

// Collects 6 bits per character and emits a byte once 8 are pending. For "TQ==" the padding is
// cut, T (19) and Q (16) make 1232 in 12 bits, and 1232 >> 4 gives 77, "M"; the 4 bits left over
// are ignored.
std::optional<std::string> DecodeBase64(const std::string& text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  for (size_t i = 0; i < end; ++i) {
    const char* p = std::strchr(kB64, text[i]);
    // strchr also matches the terminating zero, so a NUL byte in the text needs the second test to
    // be rejected.
    if (p == nullptr || *p == '\0') return std::nullopt;
    // Old bits run off the top of acc, which is well defined for unsigned and harmless because
    // only the pending low bits are read.
    acc = (acc << 6) | static_cast<unsigned>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string DerToPem(const std::string& der) {
  std::string b64 = encodeBase64Padded(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

ClientIdentity ClientIdentity::Generate(const std::string& commonName) {
  ClientIdentity id;
  char dir[] = "/tmp/ombrel-hostcertXXXXXX";
  // mkdtemp replaces the X characters in place, so dir has to be a writable array.
  if (mkdtemp(dir) == nullptr) {
    id.error = "mkdtemp failed";
    return id;
  }
  std::string d = dir;
  // The -nodes option leaves the key unencrypted, so it can go to gRPC without a passphrase.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                    commonName + " -addext extendedKeyUsage=clientAuth -keyout " + d + "/key.pem -out " + d +
                    "/cert.pem >" + d + "/log 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    // The log has to be read here, before the directory is removed below.
    id.error = "openssl failed: " + readFile(d + "/log");
  } else {
    id.cert_pem = readFile(d + "/cert.pem");
    id.key_pem = readFile(d + "/key.pem");
  }
  std::system(("rm -rf " + d).c_str());
  return id;
}

// Counting the calling process itself includes the descriptor that opendir holds during the scan.
int OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Builds the environment from nothing instead of copying the test's own, because the child gets
// exactly this map. Sanitizer options are carried over so that an instrumented child runs with the
// same settings.
std::map<std::string, std::string> HostEnvironment() {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  env[kCookieKey] = kCookieValue;
  // A dynamically linked driver sets itself up before main, before the plugin
  // can turn its shared-memory counters off; a file left by a killed plugin
  // with the same process id would then put a warning on standard error.
  env["MONGOC_DISABLE_SHM"] = "1";
  return env;
}

// An empty variable counts as unset. The result may point into the process environment, so it must
// not outlive a change to that variable.
const char* PluginExecutable(const char* built) {
  const char* chosen = std::getenv("OMBREL_PLUGIN_EXE");
  return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

// The order matters: killing the child closes its pipe ends, which lets the reader threads reach
// end of file, and they must be joined before the buffers and mutex they use are destroyed.
PluginProcess::~PluginProcess() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    WaitExit(milliseconds(10000));
  }
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
  if (handshake_ && !handshake_->address.empty()) ::unlink(handshake_->address.c_str());
}

std::string PluginProcess::Start(const std::string& executable, const std::map<std::string, std::string>& env,
                                 const std::vector<std::string>& args, const std::string& cwd) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by adddup2 lose
  // the flag and stay open as descriptors 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // Pointers are taken only after envStrings is complete, since a later push_back could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = executable;
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv = {exe.data()};
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn returns the error number itself rather than setting errno.
  int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next; while they stayed open, the readers would never see
  // end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    pid_ = -1;
    return "spawn " + executable + ": " + std::strerror(rc);
  }
  // Set before the readers start, as each of them subtracts one when its stream ends.
  open_streams_ = 2;
  readers_.emplace_back([this, fd = out[0]] { readLoop(fd, &stdout_); });
  readers_.emplace_back([this, fd = err[0]] { readLoop(fd, &stderr_); });
  return "";
}

// Runs on a reader thread and owns fd. The blocking read happens without mu_, so a silent stream
// holds up neither the other reader nor the callers.
void PluginProcess::readLoop(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      --open_streams_;
      // Waking the waiters at the end of a stream lets WaitHandshake give up early when the child
      // dies without a line.
      cv_.notify_all();
      break;
    }
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

std::optional<Handshake> PluginProcess::WaitHandshake(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  bool got = cv_.wait_for(lock, timeout, [&] {
    return stdout_.find('\n') != std::string::npos || open_streams_ == 0;
  });
  size_t nl = stdout_.find('\n');
  // The wait also succeeds when both streams have ended, so the line feed has to be checked again.
  // If parsing fails, handshake_line_ still holds the raw text.
  if (!got || nl == std::string::npos) return std::nullopt;
  handshake_line_ = stdout_.substr(0, nl);
  handshake_ = ParseHandshake(handshake_line_);
  return handshake_;
}

std::shared_ptr<grpc::Channel> PluginProcess::Connect(int maxReceiveBytes) {
  grpc::ChannelArguments args;
  if (maxReceiveBytes > 0) args.SetMaxReceiveMessageSize(maxReceiveBytes);
  return grpc::CreateCustomChannel(target(), grpc::InsecureChannelCredentials(), args);
}

// Needs a stored handshake. TCP ":1234" becomes "localhost:1234"; any network other than "tcp" is
// treated as a socket path.
std::string PluginProcess::target() const {
  if (handshake_->network != "tcp") return "unix:" + handshake_->address;
  // A host dials ":PORT" on this machine.
  if (!handshake_->address.empty() && handshake_->address[0] == ':') return "localhost" + handshake_->address;
  return handshake_->address;
}

std::shared_ptr<grpc::Channel> PluginProcess::ConnectTls(const ClientIdentity* identity) {
  grpc::SslCredentialsOptions tls;
  auto der = DecodeBase64(handshake_->server_cert);
  tls.pem_root_certs = der ? DerToPem(*der) : "";
  if (identity != nullptr) {
    tls.pem_private_key = identity->key_pem;
    tls.pem_cert_chain = identity->cert_pem;
  }
  grpc::ChannelArguments args;
  // A socket path carries no host name, so the server certificate is checked against this name
  // instead.
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(target(), grpc::SslCredentials(tls), args);
}

// The process is polled at least once, even with a zero timeout. The status is stored because a
// child can be reaped only once; later calls return the stored value.
std::optional<int> PluginProcess::WaitExit(milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by SIGKILL (9), for example, is reported as 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The streams end with the process; collect what is left.
      std::unique_lock<std::mutex> lock(mu_);
      // This wait comes on top of timeout and is bounded, because a descendant of the child may
      // still hold a pipe open.
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return open_streams_ == 0; });
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// May reap the child as a side effect; WaitExit still returns the status afterwards.
bool PluginProcess::running() { return pid_ > 0 && !WaitExit(milliseconds(0)); }

void PluginProcess::Signal(int sig) {
  // Once the child is reaped the system may reuse its process id, so no signal is sent after that.
  if (pid_ > 0 && !exit_status_) ::kill(pid_, sig);
}

std::string PluginProcess::StdoutText() {
  std::lock_guard<std::mutex> lock(mu_);
  return stdout_;
}

std::string PluginProcess::StderrText() {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

std::vector<std::string> PluginProcess::StderrLines() { return splitLines(StderrText()); }

std::vector<nlohmann::json> PluginProcess::StderrRecords() {
  std::vector<nlohmann::json> records;
  for (const std::string& line : StderrLines()) {
    // The false argument turns off exceptions: a line that is not JSON comes back as a discarded
    // value. Valid JSON that is not an object, such as 42, is skipped as well.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) records.push_back(std::move(j));
  }
  return records;
}

// Each round parses the whole text again, so pred can see the same record repeatedly. It runs
// without mu_ held.
std::optional<nlohmann::json> PluginProcess::WaitForRecord(const std::function<bool(const nlohmann::json&)>& pred,
                                                           milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& r : StderrRecords()) {
      if (pred(r)) return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::unique_lock<std::mutex> lock(mu_);
    // Output may arrive between the scan and this wait, and its notification would be missed; the
    // 50 ms limit bounds that delay.
    cv_.wait_for(lock, milliseconds(50));
  }
}

// Also matches inside an unfinished line. The end of the stream does not cut the wait short.
bool PluginProcess::WaitForStderr(const std::string& needle, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stderr_.find(needle) != std::string::npos; });
}

std::optional<nlohmann::json> PluginProcess::WaitForMessage(const std::string& message, milliseconds timeout) {
  return WaitForRecord([&](const nlohmann::json& r) { return r.value("@message", "") == message; }, timeout);
}

std::unique_ptr<grpc::ClientContext> ContextWithTimeout(milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

// The status is that of the call alone; use WaitExit to learn when the process has ended.
grpc::Status Shutdown(const std::shared_ptr<grpc::Channel>& channel, milliseconds timeout) {
  auto stub = plugin::GRPCController::NewStub(channel);
  plugin::Empty req, resp;
  auto ctx = ContextWithTimeout(timeout);
  return stub->Shutdown(ctx.get(), req, &resp);
}

std::string CheckServing(const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
                         milliseconds timeout) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  grpc::health::v1::HealthCheckResponse resp;
  auto ctx = ContextWithTimeout(timeout);
  grpc::Status st = stub->Check(ctx.get(), req, &resp);
  if (!st.ok()) return "error: " + std::to_string(st.error_code()) + " " + st.error_message();
  return grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status());
}

// Opens the bidirectional reflection stream by method name, without a generated stub. *err is
// written only on failure, so the caller should pass it in empty, and never as null.
std::vector<std::string> ListServices(const std::shared_ptr<grpc::Channel>& channel, std::string* err) {
  grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                   grpc::internal::RpcMethod::BIDI_STREAMING);
  auto ctx = ContextWithTimeout();
  std::unique_ptr<grpc::ClientReaderWriter<ReflectionRequest, ReflectionResponse>> stream(
      grpc::internal::ClientReaderWriterFactory<ReflectionRequest, ReflectionResponse>::Create(channel.get(), method,
                                                                                               ctx.get()));
  ReflectionRequest req;
  req.set_list_services("*");
  std::vector<std::string> names;
  if (!stream->Write(req)) {
    *err = "write failed";
  }
  // Tells the server that no more requests follow, so it can end the stream and the read loop
  // below can finish.
  stream->WritesDone();
  ReflectionResponse resp;
  while (stream->Read(&resp)) {
    if (resp.has_error_response()) *err = resp.error_response().error_message();
    for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  }
  grpc::Status st = stream->Finish();
  // Finish gives the final status, whose message replaces any error noted earlier.
  if (!st.ok()) *err = st.error_message();
  return names;
}

}  // namespace ombrel::testhost
