#include "plugin_conn.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/openssl.h"
#include "proto/process.grpc.pb.h"
#include "terminal.h"

namespace ombrel::querytool {
namespace {

constexpr size_t kRecentLogLines = 40;

// ---- Client identity for mutual TLS ----------------------------------------

std::string OpensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return "client certificate: " + std::string(what) + ": " + buf;
}

struct Identity {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed ECDSA certificate for this run, which the plugin is
// told to trust (PLUGIN_CLIENT_CERT) and which we present.
Result<Identity> MakeClientIdentity() {
  EvpKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error::New(OpensslError("generate key"));
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Error::New(OpensslError("new"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error::New(OpensslError("serial number"));
  serial[0] &= 0x7f;
  BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return Error::New(OpensslError("serial number"));
  }
  const time_t now = std::time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 30) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + 7 * 24 * 3600)) {
    return Error::New(OpensslError("validity"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ombrel-query"),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return Error::New(OpensslError("subject"));
  }
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            std::pair{NID_ext_key_usage, "clientAuth"}}) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return Error::New(OpensslError("extensions"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Error::New(OpensslError("sign"));
  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error::New(OpensslError("encode"));
  }
  return Identity{MemBioText(certBio.get()), MemBioText(keyBio.get())};
}

// ---- Base64 and PEM --------------------------------------------------------

std::optional<std::string> DecodeBase64(std::string_view text) {
  static const std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

Result<std::string> DerToPem(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    ERR_clear_error();
    return Error::New("the plugin's server certificate in the handshake line does not parse");
  }
  return MemBioText(bio.get());
}

// ---- Child process ---------------------------------------------------------

std::string ErrnoText(int err) { return std::strerror(err); }

grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  // Frames of large results: take whatever the plugin sends.
  args.SetMaxReceiveMessageSize(-1);
  return args;
}

}  // namespace

Result<Handshake> ParseHandshake(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t bar = line.find('|', start);
    fields.emplace_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  const auto bad = [&](const std::string& why) {
    return Error::New("handshake line \"" + std::string(line) + "\": " + why);
  };
  if (fields.size() != 5 && fields.size() != 6) return bad("want 6 fields separated by |");
  Handshake h;
  auto number = [](const std::string& s, int& out) {
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoi(s);
    return true;
  };
  if (!number(fields[0], h.core_version) || !number(fields[1], h.app_version)) return bad("versions are not numbers");
  h.network = fields[2];
  h.address = fields[3];
  h.protocol = fields[4];
  if (fields.size() == 6) h.server_cert = fields[5];
  if (h.core_version != 1) return bad("core protocol " + fields[0] + ", want 1");
  if (h.app_version != 2) return bad("application protocol " + fields[1] + ", want 2");
  if (h.protocol != "grpc") return bad("protocol \"" + h.protocol + "\", want grpc");
  if (h.network != "unix" && h.network != "tcp") return bad("network \"" + h.network + "\", want unix or tcp");
  if (h.address.empty()) return bad("no address");
  return h;
}

std::string TargetOf(std::string_view address) {
  if (address.starts_with("unix:") || address.starts_with("dns:") || address.starts_with("ipv4:") ||
      address.starts_with("ipv6:")) {
    return std::string(address);
  }
  if (address.starts_with(":")) return "localhost" + std::string(address);
  return std::string(address);
}

std::string DefaultPluginPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = self.parent_path() / "ombrel-datasource";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "ombrel-datasource";
}

Result<std::unique_ptr<PluginConnection>> PluginConnection::Connect(const std::string& address) {
  std::unique_ptr<PluginConnection> conn(new PluginConnection());
  conn->channel_ = grpc::CreateCustomChannel(TargetOf(address), grpc::InsecureChannelCredentials(), ChannelArgs());
  conn->description_ = "plugin at " + address;
  return conn;
}

Result<std::unique_ptr<PluginConnection>> PluginConnection::Start(const StartOptions& options) {
  std::unique_ptr<PluginConnection> conn(new PluginConnection());
  conn->on_log_line_ = options.on_log_line;
  std::optional<Identity> identity;
  if (options.tls) {
    auto made = MakeClientIdentity();
    if (!made.ok()) return made.error();
    identity = std::move(*made);
  }

  // Everything the child needs is prepared before fork: after it, the child
  // only makes async-signal-safe calls.
  std::vector<std::string> env;
  for (const std::string& entry : options.environment) {
    const std::string key = entry.substr(0, entry.find('='));
    if (key == kCookieKey || key == "PLUGIN_CLIENT_CERT" || key == "PLUGIN_PROTOCOL_VERSIONS") continue;
    env.push_back(entry);
  }
  env.push_back(std::string(kCookieKey) + "=" + kCookieValue);
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=2");
  if (identity) env.push_back("PLUGIN_CLIENT_CERT=" + identity->cert_pem);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = options.executable;
  char* argv[] = {exe.data(), nullptr};

  int out[2], err[2], status[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
    return Error::New("start plugin: pipe: " + ErrnoText(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Error::New("start plugin: fork: " + ErrnoText(errno));
  if (pid == 0) {
    // Its own process group: the terminal's Ctrl-C and Ctrl-\ reach the
    // tool, which ends the plugin through the protocol. It dies with us.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    Interrupts::ResetInChild();
    ::signal(SIGPIPE, SIG_DFL);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvpe(exe.c_str(), argv, envp.data());
    const int e = errno;
    (void)!::write(status[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(status[1]);
  conn->pid_ = pid;
  int execErr = 0;
  const ssize_t got = ::read(status[0], &execErr, sizeof execErr);
  ::close(status[0]);
  if (got == sizeof execErr) {
    ::close(out[0]);
    ::close(err[0]);
    conn->waitExit(std::chrono::milliseconds(5000));
    conn->pid_ = -1;
    return Error::New("start plugin " + options.executable + ": " + ErrnoText(execErr));
  }
  conn->stderr_reader_ = std::thread(&PluginConnection::readLog, conn.get(), err[0]);

  // The handshake line: the first line on standard output.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  bool ended = false;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  const size_t nl = line.find('\n');
  if (nl == std::string::npos) {
    ::close(out[0]);
    std::string why;
    if (auto st = conn->waitExit(ended ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(0))) {
      why = "it exited with status " + std::to_string(*st) + " without a handshake line";
    } else {
      why = "no handshake line within " + std::to_string(options.handshake_timeout.count() / 1000) + "s";
    }
    conn->Stop(std::chrono::milliseconds(0));
    std::string msg = "start plugin " + options.executable + ": " + why;
    for (const std::string& l : conn->RecentLog()) msg += "\n  plugin: " + l;
    return Error::New(msg);
  }
  conn->handshake_line_ = line.substr(0, nl);
  // Later output (none is expected: the plugin streams it over gRPC) is drained.
  conn->stdout_reader_ = std::thread([fd = out[0]] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ::close(fd);
  });

  auto hs = ParseHandshake(conn->handshake_line_);
  if (!hs.ok()) {
    conn->Stop(std::chrono::milliseconds(0));
    return Error::Wrap("start plugin " + options.executable, hs.error());
  }
  std::string how;
  if (hs->network == "tcp") {
    // A locator: the plugin points at a standalone copy, which speaks plain gRPC.
    conn->channel_ =
        grpc::CreateCustomChannel(TargetOf(hs->address), grpc::InsecureChannelCredentials(), ChannelArgs());
    how = "standalone copy at " + hs->address;
  } else {
    conn->serves_shutdown_ = true;
    conn->socket_path_ = hs->address;
    if (identity && !hs->server_cert.empty()) {
      auto der = DecodeBase64(hs->server_cert);
      if (!der) {
        conn->Stop(std::chrono::milliseconds(1000));
        return Error::New("start plugin: the server certificate in the handshake line is not base64");
      }
      auto pem = DerToPem(*der);
      if (!pem.ok()) {
        conn->Stop(std::chrono::milliseconds(1000));
        return pem.error();
      }
      grpc::SslCredentialsOptions tls;
      tls.pem_root_certs = *pem;
      tls.pem_private_key = identity->key_pem;
      tls.pem_cert_chain = identity->cert_pem;
      grpc::ChannelArguments args = ChannelArgs();
      args.SetSslTargetNameOverride("localhost");
      conn->channel_ = grpc::CreateCustomChannel("unix:" + hs->address, grpc::SslCredentials(tls), args);
      how = "mutual TLS";
    } else if (identity) {
      conn->Stop(std::chrono::milliseconds(1000));
      return Error::New("start plugin: mutual TLS was asked for, but the handshake line carries no server "
                        "certificate");
    } else {
      conn->channel_ = grpc::CreateCustomChannel("unix:" + hs->address, grpc::InsecureChannelCredentials(),
                                                 ChannelArgs());
      how = "no TLS";
    }
  }
  conn->description_ = "plugin " + options.executable + " (pid " + std::to_string(pid) + ", " + how + ")";
  return conn;
}

void PluginConnection::readLog(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (on_log_line_) on_log_line_(line);
      std::lock_guard<std::mutex> lock(mu_);
      recent_log_.push_back(std::move(line));
      if (recent_log_.size() > kRecentLogLines) recent_log_.pop_front();
    }
  }
  if (!pending.empty()) {
    if (on_log_line_) on_log_line_(pending);
    std::lock_guard<std::mutex> lock(mu_);
    recent_log_.push_back(std::move(pending));
  }
  ::close(fd);
}

std::vector<std::string> PluginConnection::RecentLog() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {recent_log_.begin(), recent_log_.end()};
}

std::optional<int> PluginConnection::waitExit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> PluginConnection::Stop(std::chrono::milliseconds grace) {
  if (pid_ > 0 && !exit_status_) {
    if (serves_shutdown_ && channel_ && grace.count() > 0) {
      auto stub = plugin::GRPCController::NewStub(channel_);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::min(grace, std::chrono::milliseconds(2000)));
      plugin::Empty req, resp;
      (void)stub->Shutdown(&ctx, req, &resp);
    } else if (!serves_shutdown_) {
      ::kill(pid_, SIGTERM);
    }
    if (!waitExit(grace)) {
      ::kill(pid_, SIGKILL);
      waitExit(std::chrono::milliseconds(5000));
    }
  }
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (stdout_reader_.joinable()) stdout_reader_.join();
  // A plugin that was killed leaves its socket behind.
  if (!socket_path_.empty() && exit_status_ && *exit_status_ >= 128) ::unlink(socket_path_.c_str());
  return exit_status_;
}

PluginConnection::~PluginConnection() { Stop(std::chrono::milliseconds(2000)); }

}  // namespace ombrel::querytool
