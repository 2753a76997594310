#include "mongo/client.h"

#include <mongoc/mongoc.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>

#include "base/check.h"
#include "mongo/client_internal.h"
#include "mongo/driver.h"
#include "mongo/messages.h"
#include "mongo/proxy.h"

namespace ombrel::mongo {

// ---------------------------------------------------------------------------
// Connection string

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string encodeUserInfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out.append(text.substr(i, 3));
      i += 2;
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

ConnectionTarget buildConnectionTarget(const Settings& s) {
  static constexpr std::string_view kSrv = "mongodb+srv://";
  static constexpr std::string_view kPlain = "mongodb://";
  std::string_view conn = s.Connection;
  std::string_view prefix = conn.size() >= 11 && conn.substr(0, 11) == "mongodb+srv" ? kSrv : kPlain;

  std::string remainder(conn);
  if (size_t at = remainder.find(prefix); at != std::string::npos) remainder.erase(at, prefix.size());

  ConnectionTarget t;
  size_t last_slash = remainder.rfind('/');
  if (last_slash != std::string::npos) t.database = remainder.substr(last_slash + 1);

  std::string_view hosts(remainder);
  hosts = hosts.substr(0, hosts.find_first_of("/?"));
  if (size_t at = hosts.rfind('@'); at != std::string_view::npos) hosts.remove_prefix(at + 1);
  t.hosts = std::string(hosts);

  t.uri = std::string(prefix);
  if (!s.User.empty()) t.uri += encodeUserInfo(s.User) + ":" + encodeUserInfo(s.Password) + "@";
  t.uri += remainder;
  return t;
}

// ---------------------------------------------------------------------------
// TLS material

Result<std::unique_ptr<MemFile>> MemFile::Create(const char* name, std::string_view text) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return Error::System(errno, std::string("memfd_create: ") + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Error::System(e, std::string("write memory file: ") + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  return std::unique_ptr<MemFile>(new MemFile(fd, "/proc/self/fd/" + std::to_string(fd)));
}

MemFile::~MemFile() { ::close(fd_); }

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr memBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// Never prompts for a pass phrase: an encrypted key simply fails to load.
int noPassword(char*, int, int, void*) { return -1; }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Every certificate of the PEM text, written again as clean PEM (blocks of
// other types are skipped). Empty when there is none.
std::string certificatesPem(std::string_view text, X509** first) {
  BioPtr in = memBio(text);
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return {};
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, noPassword, nullptr)) {
    PEM_write_bio_X509(out.get(), cert);
    if (first != nullptr && *first == nullptr) {
      *first = cert;
    } else {
      X509_free(cert);
    }
  }
  ERR_clear_error();
  return bioText(out.get());
}

// The certificate chain and the private key as one PEM text, or empty when
// they do not form a pair.
std::string clientPairPem(std::string_view cert_text, std::string_view key_text) {
  X509* leaf = nullptr;
  std::string chain = certificatesPem(cert_text, &leaf);
  std::unique_ptr<X509, decltype(&X509_free)> leaf_owner(leaf, X509_free);
  BioPtr key_in = memBio(key_text);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      key_in ? PEM_read_bio_PrivateKey(key_in.get(), nullptr, noPassword, nullptr) : nullptr, EVP_PKEY_free);
  std::string out;
  if (leaf != nullptr && key && X509_check_private_key(leaf, key.get()) == 1) {
    BioPtr key_out(BIO_new(BIO_s_mem()), BIO_free);
    if (key_out && PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      out = chain + bioText(key_out.get());
    }
  }
  ERR_clear_error();
  return out;
}

}  // namespace

Result<ClientOptions> getClientOptions(const Settings& s) {
  ClientOptions o;
  if (s.TLSAuthWithCACert) {
    std::string pem = certificatesPem(s.TLSCACert, nullptr);
    if (pem.empty()) return MessageError(kInvalidCACert);
    OMBREL_ASSIGN_OR_RETURN(o.ca, MemFile::Create("ombrel-ca", pem));
    o.tls = true;
    o.insecure_skip_verify = s.InsecureSkipVerify;
  }
  if (s.TLSAuth) {
    std::string pem = clientPairPem(s.TLSClientCert, s.TLSClientKey);
    if (pem.empty()) return MessageError(kInvalidClientCert);
    OMBREL_ASSIGN_OR_RETURN(o.client_pair, MemFile::Create("ombrel-client", pem));
    o.tls = true;
    o.server_name = s.ServerName;
  }
  return o;
}

// ---------------------------------------------------------------------------
// The pool of single clients

namespace {

// The live connections of one pooled client. The thread that runs a call
// blocks inside the driver while it waits for the server; when the call's
// context ends, another thread cuts the client's connections (shutdown of
// their sockets), which ends that wait at once with an error. A cut client
// opens no new connection and is destroyed when its call gives it back.
class ConnSet {
 public:
  void Add(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
  }
  // Called before the socket is closed, so Cut never touches a reused number.
  void Remove(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(fds_, fd);
  }
  void Cut() {
    std::lock_guard<std::mutex> lock(mu_);
    cut_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // After a failure of the connection or of server selection: the client
  // is not reused. The driver would otherwise wait out its cool-down of a
  // failed server (5 seconds) before it tries the server again, so a server
  // that came back would stay unusable for that long.
  void Discard() {
    std::lock_guard<std::mutex> lock(mu_);
    cut_ = true;
  }
  bool cut() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cut_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> fds_;
  bool cut_ = false;
};

// A driver stream over a connection of ours: a direct TCP (or Unix socket)
// connection, or one through the secure SOCKS proxy. Owning the socket lets a
// cancelled call cut it (ConnSet). The driver calls these through the
// function table at the start of the struct.
constexpr int kTunnelStreamType = 0x6f6d;

struct TunnelStream {
  mongoc_stream_t vtable;  // must stay first
  std::unique_ptr<ProxyConn> conn;
  ConnSet* owner = nullptr;
  bool timed_out = false;
  // Called when poll finds the connection dropped (POLLHUP or POLLERR).
  std::function<void()> onHangUp;

  ~TunnelStream() { release(); }
  void release() {
    if (conn && owner) owner->Remove(conn->fd());
    conn.reset();
  }

  static TunnelStream* of(mongoc_stream_t* s) { return reinterpret_cast<TunnelStream*>(s); }

  static std::optional<std::chrono::steady_clock::time_point> deadline(int32_t timeout_msec) {
    if (timeout_msec < 0) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_msec);
  }

  // The driver's own socket streams report a passed deadline as EAGAIN (its
  // TLS layer then waits and retries within its own deadline); ours do the same.
  static bool reportTimeout() {
    if (errno != ETIMEDOUT) return false;
    errno = EAGAIN;
    return true;
  }

  static void destroy(mongoc_stream_t* s) { delete of(s); }
  static int close(mongoc_stream_t* s) {
    of(s)->release();
    return 0;
  }
  static int flush(mongoc_stream_t*) { return 0; }

  // The stream at the start of a read or write: nullptr (errno ENOTCONN)
  // once closed.
  static TunnelStream* begin(mongoc_stream_t* s) {
    TunnelStream* t = of(s);
    if (!t->conn) {
      errno = ENOTCONN;
      return nullptr;
    }
    t->timed_out = false;
    return t;
  }

  static ssize_t writev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
    TunnelStream* t = begin(s);
    if (!t) return -1;
    auto until = deadline(timeout_msec);
    ssize_t total = 0;
    for (size_t i = 0; i < iovcnt; ++i) {
      if (t->conn->Write(iov[i].iov_base, iov[i].iov_len, until) < 0) {
        t->timed_out = reportTimeout();
        return -1;
      }
      total += static_cast<ssize_t>(iov[i].iov_len);
    }
    return total;
  }

  // Reads at least min_bytes (at least one), more only while bytes are already waiting.
  static ssize_t readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                       int32_t timeout_msec) {
    TunnelStream* t = begin(s);
    if (!t) return -1;
    auto until = deadline(timeout_msec);
    size_t need = min_bytes == 0 ? 1 : min_bytes;
    size_t total = 0;
    for (size_t i = 0; i < iovcnt; ++i) {
      size_t off = 0;
      while (off < iov[i].iov_len) {
        if (total >= need && !t->conn->Pending()) return static_cast<ssize_t>(total);
        ssize_t n = t->conn->Read(static_cast<char*>(iov[i].iov_base) + off, iov[i].iov_len - off, until);
        if (n <= 0) {
          if (n < 0) t->timed_out = reportTimeout();
          if (total > 0) return static_cast<ssize_t>(total);
          return n;
        }
        off += static_cast<size_t>(n);
        total += static_cast<size_t>(n);
      }
    }
    return static_cast<ssize_t>(total);
  }

  static int setsockopt(mongoc_stream_t* s, int level, int name, void* value, mongoc_socklen_t len) {
    TunnelStream* t = of(s);
    return t->conn ? ::setsockopt(t->conn->fd(), level, name, value, len) : -1;
  }

  static bool check_closed(mongoc_stream_t* s) {
    TunnelStream* t = of(s);
    if (!t->conn) return true;
    char byte;
    ssize_t n = ::recv(t->conn->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // The streams may be driver TLS streams over ours: poll the root of each.
  static ssize_t poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout) {
    std::vector<pollfd> fds(nstreams);
    std::vector<TunnelStream*> tunnels(nstreams);
    ssize_t ready = 0;
    for (size_t i = 0; i < nstreams; ++i) {
      mongoc_stream_t* root = streams[i].stream;
      // The driver answers a stream without a base with the stream itself.
      for (mongoc_stream_t* base = mongoc_stream_get_base_stream(root); base != nullptr && base != root;
           base = mongoc_stream_get_base_stream(root)) {
        root = base;
      }
      TunnelStream* t = root->type == kTunnelStreamType ? of(root) : nullptr;
      tunnels[i] = t;
      streams[i].revents = 0;
      fds[i] = {t && t->conn ? t->conn->fd() : -1, static_cast<short>(streams[i].events), 0};
      if (t && t->conn && (streams[i].events & POLLIN) && t->conn->Pending()) {
        streams[i].revents = POLLIN;
        ready++;
      }
    }
    if (ready > 0) return ready;
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) return -1;
    for (size_t i = 0; i < nstreams; ++i) {
      streams[i].revents = fds[i].revents;
      if (tunnels[i] && tunnels[i]->onHangUp && (fds[i].revents & (POLLERR | POLLHUP)) != 0) tunnels[i]->onHangUp();
    }
    return n;
  }

  static void failed(mongoc_stream_t* s) { destroy(s); }
  static bool timedOut(mongoc_stream_t* s) { return of(s)->timed_out; }
  static bool shouldRetry(mongoc_stream_t*) { return false; }

  static mongoc_stream_t* New(std::unique_ptr<ProxyConn> conn, ConnSet* owner) {
    auto* t = new TunnelStream();
    t->owner = owner;
    owner->Add(conn->fd());
    t->vtable.type = kTunnelStreamType;
    t->vtable.destroy = destroy;
    t->vtable.close = close;
    t->vtable.flush = flush;
    t->vtable.writev = writev;
    t->vtable.readv = readv;
    t->vtable.setsockopt = setsockopt;
    t->vtable.get_base_stream = nullptr;
    t->vtable.check_closed = check_closed;
    t->vtable.poll = poll;
    t->vtable.failed = failed;
    t->vtable.timed_out = timedOut;
    t->vtable.should_retry = shouldRetry;
    t->conn = std::move(conn);
    return &t->vtable;
  }
};

constexpr size_t kMaxIdleClients = 16;
constexpr auto kConnectDeadline = std::chrono::seconds(20);

class ClientPool;

// The step at which opening a connection failed, and where. The driver
// reports a failed scan only as a failed server selection; our initiator
// knows the step.
struct ConnectFailure {
  enum Step { kNone, kResolve, kConnect, kTls };
  Step step = kNone;
  std::string where;  // the host (kResolve), else host and port
};

// A single driver client with the connections it opened.
struct PooledClient {
  ClientPool* pool = nullptr;
  mongoc_client_t* client = nullptr;
  ConnSet conns;
  // The last failure of our initiator for this client. Only the thread that
  // holds the client touches it (the driver opens connections from the call).
  ConnectFailure failure;

  PooledClient() = default;
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  ~PooledClient() {
    if (client != nullptr) mongoc_client_destroy(client);
  }
};

// Over a TLS connection on which we present a client certificate. With TLS
// 1.3 the server checks that certificate only after our side of the handshake
// is done: a refusal arrives as an alert where the first answer should be. A
// read that fails before any answer came, and not by a time-out, is recorded
// as a failed TLS handshake; so is a write that fails then, and a poll that
// finds the connection dropped.
constexpr int kFirstAnswerStreamType = 0x6f6e;

struct FirstAnswerStream {
  mongoc_stream_t vtable;  // must stay first
  mongoc_stream_t* inner = nullptr;
  ConnectFailure* failure = nullptr;
  std::string where;
  bool answered = false;

  static FirstAnswerStream* of(mongoc_stream_t* s) { return reinterpret_cast<FirstAnswerStream*>(s); }

  static void destroy(mongoc_stream_t* s) {
    mongoc_stream_destroy(of(s)->inner);
    delete of(s);
  }
  static void failed(mongoc_stream_t* s) {
    mongoc_stream_failed(of(s)->inner);
    delete of(s);
  }
  static int close(mongoc_stream_t* s) { return mongoc_stream_close(of(s)->inner); }
  static int flush(mongoc_stream_t* s) { return mongoc_stream_flush(of(s)->inner); }
  void failedBeforeAnswer() {
    if (!answered && !mongoc_stream_timed_out(inner)) *failure = {ConnectFailure::kTls, where};
  }
  static ssize_t writev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
    FirstAnswerStream* f = of(s);
    ssize_t n = mongoc_stream_writev(f->inner, iov, iovcnt, timeout_msec);
    if (n < 0) f->failedBeforeAnswer();
    return n;
  }
  static ssize_t readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                       int32_t timeout_msec) {
    FirstAnswerStream* f = of(s);
    ssize_t n = mongoc_stream_readv(f->inner, iov, iovcnt, min_bytes, timeout_msec);
    if (n > 0) {
      f->answered = true;
    } else {
      f->failedBeforeAnswer();
    }
    return n;
  }
  static int setsockopt(mongoc_stream_t* s, int level, int name, void* value, mongoc_socklen_t len) {
    return mongoc_stream_setsockopt(of(s)->inner, level, name, value, len);
  }
  static mongoc_stream_t* base(mongoc_stream_t* s) { return of(s)->inner; }
  static bool checkClosed(mongoc_stream_t* s) { return mongoc_stream_check_closed(of(s)->inner); }
  static bool timedOut(mongoc_stream_t* s) { return mongoc_stream_timed_out(of(s)->inner); }
  static bool shouldRetry(mongoc_stream_t* s) { return mongoc_stream_should_retry(of(s)->inner); }

  static mongoc_stream_t* New(mongoc_stream_t* inner, ConnectFailure* failure, std::string where) {
    auto* f = new FirstAnswerStream();
    f->inner = inner;
    f->failure = failure;
    f->where = std::move(where);
    f->vtable.type = kFirstAnswerStreamType;
    f->vtable.destroy = destroy;
    f->vtable.close = close;
    f->vtable.flush = flush;
    f->vtable.writev = writev;
    f->vtable.readv = readv;
    f->vtable.setsockopt = setsockopt;
    f->vtable.get_base_stream = base;
    f->vtable.check_closed = checkClosed;
    f->vtable.poll = TunnelStream::poll;
    f->vtable.failed = failed;
    f->vtable.timed_out = timedOut;
    f->vtable.should_retry = shouldRetry;
    // The driver polls the root stream (ours), and gives up on a connection
    // that the poll finds dropped without reading from it.
    mongoc_stream_t* root = inner;
    for (mongoc_stream_t* below = mongoc_stream_get_base_stream(root); below != nullptr && below != root;
         below = mongoc_stream_get_base_stream(root)) {
      root = below;
    }
    if (root->type == kTunnelStreamType) {
      reinterpret_cast<TunnelStream*>(root)->onHangUp = [f] {
        if (!f->answered) *f->failure = {ConnectFailure::kTls, f->where};
      };
    }
    return &f->vtable;
  }
};

class ClientPool {
 public:
  // hosts: the host list as the connection string writes it (no user
  // information), named by messages.
  ClientPool(mongoc_uri_t* uri, std::string hosts, ClientOptions options, std::shared_ptr<SecureSocksDialer> dialer)
      : uri_(uri), hosts_(std::move(hosts)), options_(std::move(options)), dialer_(std::move(dialer)) {
    if (options_.tls) {
      ssl_.ca_file = options_.ca ? options_.ca->path().c_str() : nullptr;
      ssl_.pem_file = options_.client_pair ? options_.client_pair->path().c_str() : nullptr;
      ssl_.weak_cert_validation = options_.insecure_skip_verify;
      ssl_.allow_invalid_hostname = options_.insecure_skip_verify;
    }
  }
  ~ClientPool() {
    idle_.clear();
    mongoc_uri_destroy(uri_);
  }

  const std::string& hosts() const { return hosts_; }

  // A client from the pool, or a new one.
  Result<std::unique_ptr<PooledClient>> Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<PooledClient> c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return create();
  }

  // Takes a client back; one whose connections were cut, or one beyond the
  // pool's size, is destroyed with c, after the lock is released.
  void Release(std::unique_ptr<PooledClient> c) {
    if (c->conns.cut()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleClients) idle_.push_back(std::move(c));
  }

  // The idle clients are destroyed outside the lock, with idle.
  void DropIdle() {
    std::vector<std::unique_ptr<PooledClient>> idle;
    std::lock_guard<std::mutex> lock(mu_);
    idle.swap(idle_);
  }

 private:
  // The driver's error text is not passed on: it is mapped to a message.
  // Every connection is opened by our stream initiator, so that a cancelled
  // call can cut it.
  Result<std::unique_ptr<PooledClient>> create() {
    bson_error_t err;
    auto pc = std::make_unique<PooledClient>();
    pc->pool = this;
    pc->client = mongoc_client_new_from_uri_with_error(uri_, &err);
    if (pc->client == nullptr) {
      // With "mongodb+srv" the driver looks up the name's SRV and TXT records here.
      if (err.domain == MONGOC_ERROR_STREAM && err.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) {
        return MessageError(kHostNotResolved, hosts_);
      }
      return MessageError(kInvalidConnection);
    }
    mongoc_client_set_error_api(pc->client, MONGOC_ERROR_API_VERSION_2);
    if (options_.tls) mongoc_client_set_ssl_opts(pc->client, &ssl_);
    mongoc_client_set_stream_initiator(pc->client, &ClientPool::initiate, pc.get());
    return pc;
  }

  // Opens a connection to host (through the proxy when there is one) and,
  // when TLS is asked for, runs the TLS handshake over it: with the server
  // name of the settings when set, else with the host's own name. With an
  // initiator of ours the driver adds no TLS of its own.
  static mongoc_stream_t* initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                                   bson_error_t* error) {
    auto* pc = static_cast<PooledClient*>(user_data);
    ClientPool* pool = pc->pool;
    if (pc->conns.cut()) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "operation was cancelled");
      return nullptr;
    }
    int32_t timeout_ms = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_ptr<ProxyConn> conn;
    if (pool->dialer_) {
      auto dialed = pool->dialer_->DialContext(host->host, host->port, until);
      if (!dialed.ok()) {
        bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "%s",
                       dialed.error().message().c_str());
        pc->failure = {ConnectFailure::kConnect, host->host_and_port};
        return nullptr;
      }
      conn = std::move(*dialed);
    } else {
      conn = connectDirect(host, until, error);
      if (!conn) {
        if (error->code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) {
          pc->failure = {ConnectFailure::kResolve, host->host};
        } else {
          pc->failure = {ConnectFailure::kConnect, host->host_and_port};
        }
        return nullptr;
      }
    }
    mongoc_stream_t* base = TunnelStream::New(std::move(conn), &pc->conns);
    mongoc_ssl_opt_t ssl = pool->ssl_;
    if (!pool->options_.tls) {
      if (!mongoc_uri_get_tls(uri)) return base;
      ssl = sslFromUri(uri);
    }
    const char* name = pool->options_.tls && !pool->options_.server_name.empty()
                           ? pool->options_.server_name.c_str()
                           : host->host;
    mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(base, name, &ssl, 1);
    if (tls == nullptr) {
      mongoc_stream_destroy(base);
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "TLS set-up failed for %s",
                     host->host_and_port);
      pc->failure = {ConnectFailure::kTls, host->host_and_port};
      return nullptr;
    }
    if (!mongoc_stream_tls_handshake_block(tls, name, timeout_ms, error)) {
      mongoc_stream_destroy(tls);
      pc->failure = {ConnectFailure::kTls, host->host_and_port};
      return nullptr;
    }
    if (ssl.pem_file != nullptr) return FirstAnswerStream::New(tls, &pc->failure, host->host_and_port);
    return tls;
  }

  // The TLS options that the connection string itself carries.
  static mongoc_ssl_opt_t sslFromUri(const mongoc_uri_t* uri) {
    mongoc_ssl_opt_t ssl{};
    ssl.ca_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, nullptr);
    ssl.pem_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILE, nullptr);
    ssl.pem_pwd = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr);
    bool insecure = mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSINSECURE, false);
    ssl.weak_cert_validation =
        insecure || mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, false);
    ssl.allow_invalid_hostname =
        insecure || mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, false);
    return ssl;
  }

  // A non-blocking socket connected to addr by the deadline; -1 otherwise.
  static int connectSocket(int family, const sockaddr* addr, socklen_t len,
                           std::chrono::steady_clock::time_point until) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (family != AF_UNIX) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    }
    if (::connect(fd, addr, len) == 0) return fd;
    if (errno == EINPROGRESS) {
      while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (n < 0 && errno == EINTR) continue;
        int soerr = 0;
        socklen_t soerrLen = sizeof soerr;
        if (n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soerrLen) == 0 && soerr == 0) return fd;
        break;
      }
    }
    ::close(fd);
    return -1;
  }

 public:
  // A direct connection to host (a TCP host, trying each resolved address in
  // turn, or a Unix socket path), made by the deadline.
  static std::unique_ptr<ProxyConn> connectDirect(const mongoc_host_list_t* host,
                                                   std::chrono::steady_clock::time_point until,
                                                   bson_error_t* error) {
    int fd = -1;
    if (host->family == AF_UNIX) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (std::strlen(host->host) < sizeof addr.sun_path) {
        std::strcpy(addr.sun_path, host->host);
        fd = connectSocket(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, until);
      }
    } else {
      addrinfo hints{};
      hints.ai_family = host->family == AF_INET6 ? AF_INET6 : AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      std::string port = std::to_string(host->port);
      if (::getaddrinfo(host->host, port.c_str(), &hints, &found) != 0 || found == nullptr) {
        bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION, "Failed to resolve %s",
                       host->host);
        return nullptr;
      }
      for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = connectSocket(ai->ai_family, ai->ai_addr, ai->ai_addrlen, until);
      }
      ::freeaddrinfo(found);
    }
    if (fd < 0) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Failed to connect to target host: %s",
                     host->host_and_port);
      return nullptr;
    }
    return std::make_unique<ProxyConn>(fd, nullptr);
  }

 private:
  mongoc_uri_t* uri_;
  std::string hosts_;
  ClientOptions options_;
  std::shared_ptr<SecureSocksDialer> dialer_;
  mongoc_ssl_opt_t ssl_{};
  std::mutex mu_;
  std::vector<std::unique_ptr<PooledClient>> idle_;
};

// Cuts the connections of calls whose context ends while they wait on the
// server (see ConnSet). One process-wide thread watches every running call:
// it sleeps until a context is cancelled (Context's cancel hook wakes it), the
// earliest deadline passes or a call is added, so a waiting call costs no CPU.
// Only a context with probes (Context::Probed), whose end no event announces,
// is asked every kProbeInterval. The thread sleeps while no call runs. A
// context is never asked once its call has ended: the guard's removal waits
// for a check in progress.
constexpr auto kProbeInterval = std::chrono::milliseconds(100);

class CancelWatcher {
 public:
  struct Entry {
    Context ctx;
    ConnSet* conns;
    bool fired = false;
  };

  static CancelWatcher& Get() {
    static CancelWatcher* w = [] {
      auto* watcher = new CancelWatcher();  // lives as long as the process
      Context::SetCancelHook([] { Get().wake(); });
      return watcher;
    }();
    return *w;
  }

  class Guard {
   public:
    Guard(CancelWatcher& w, std::list<Entry>::iterator it) : w_(w), it_(it) {}
    ~Guard() { w_.remove(it_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    CancelWatcher& w_;
    std::list<Entry>::iterator it_;
  };

  // Watches ctx until the guard is gone.
  std::unique_ptr<Guard> Watch(const Context& ctx, ConnSet* conns) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    entries_.push_back(Entry{ctx, conns});
    // The new entry may end before the time the watcher sleeps until.
    ++events_;
    cv_.notify_one();
    return std::make_unique<Guard>(*this, std::prev(entries_.end()));
  }

 private:
  void remove(std::list<Entry>::iterator it) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(it);
  }

  void wake() {
    std::lock_guard<std::mutex> lock(mu_);
    ++events_;
    cv_.notify_one();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return !entries_.empty(); });
      std::optional<Context::Clock::time_point> until;
      for (const Entry& e : entries_) {
        if (e.fired) continue;
        std::optional<Context::Clock::time_point> next = e.ctx.Deadline();
        if (e.ctx.Probed()) {
          const auto probe = Context::Clock::now() + kProbeInterval;
          if (!next || probe < *next) next = probe;
        }
        if (next && (!until || *next < *until)) until = next;
      }
      const uint64_t seen = events_;
      auto woken = [&] { return events_ != seen; };
      if (until) {
        cv_.wait_until(lock, *until, woken);
      } else {
        cv_.wait(lock, woken);
      }
      for (Entry& e : entries_) {
        if (!e.fired && e.ctx.Done()) {
          e.conns->Cut();
          e.fired = true;
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> entries_;
  uint64_t events_ = 0;  // calls added and contexts cancelled
  bool started_ = false;
};

// A client taken from the pool for one call, watched for the call's context
// ending (CancelWatcher) while it is held.
class Lease {
 public:
  Lease(ClientPool& pool, std::unique_ptr<PooledClient> c, const Context& ctx)
      : pool_(pool), client_(std::move(c)), guard_(CancelWatcher::Get().Watch(ctx, &client_->conns)) {}
  ~Lease() {
    guard_.reset();
    pool_.Release(std::move(client_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  mongoc_client_t* get() const { return client_->client; }
  ConnSet& conns() const { return client_->conns; }
  PooledClient& pooled() const { return *client_; }

 private:
  ClientPool& pool_;
  std::unique_ptr<PooledClient> client_;
  std::unique_ptr<CancelWatcher::Guard> guard_;
};

Error driverError(const bson_error_t& err) { return Error::New(err.message); }

struct CursorFree {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorFree>;

struct CollectionFree {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionFree>;

// Collects every document of the cursor, which is destroyed on every way out.
// The command that opens the cursor runs with the first next(): its failure
// is the operation's error. A failure while fetching a later batch is an
// error too ("result cut short after N documents: ..."): a partial result is
// never passed off as the whole one.
//
// The context is asked again whenever a document arrives more than
// kCancelCheckInterval after the last question: once it is done (cancelled,
// or past its deadline), reading stops with its error and the cursor is
// closed. A batch already in memory is read in far less than the interval,
// and the first document after a fetch of the next batch comes later than
// that, so a cancelled query fetches at most the one batch that was in
// flight. Asking per document would be too dear: the gRPC call's
// cancellation probe polls its completion queue.
constexpr auto kCancelCheckInterval = std::chrono::milliseconds(2);

// The error of a call that failed on the server side: the context's own error
// once it is done (a cancelled call fails because its connection was cut),
// else the driver's.
Error callError(const Context& ctx, const bson_error_t& err, ConnSet& conns) {
  if (err.domain == MONGOC_ERROR_STREAM || err.domain == MONGOC_ERROR_SERVER_SELECTION ||
      err.domain == MONGOC_ERROR_PROTOCOL) {
    conns.Discard();
  }
  if (ctx.Done()) return ctx.Err();
  return driverError(err);
}

Error tooDeep() {
  return Error::New("result document nested too deeply: more than " + std::to_string(kMaxDocumentDepth) +
                    " levels");
}

bool withinDepth(const bson_t* doc) { return WithinDepth(bson_get_data(doc), doc->len); }

}  // namespace

FetchSizer::FetchSizer(mongoc_cursor_t* cursor)
    : cursor_(cursor), active_(mongoc_cursor_get_batch_size(cursor) == 0) {}

void FetchSizer::Resize() {
  nextAt_ *= 2;
  const uint64_t mean = std::max<uint64_t>(bytes_ / seen_, 1);
  mongoc_cursor_set_batch_size(cursor_, static_cast<uint32_t>(std::max<uint64_t>(kFetchBatchBytes / mean, 1)));
}

namespace {

Error collect(const Context& ctx, CursorPtr cursor, ConnSet& conns, DocSink& sink) {
  size_t count = 0;
  const bson_t* doc = nullptr;
  auto lastCheck = std::chrono::steady_clock::now();
  FetchSizer sizer(cursor.get());
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    auto now = std::chrono::steady_clock::now();
    if (now - lastCheck >= kCancelCheckInterval) {
      OMBREL_RETURN_IF_ERROR(ctx.Err());
      lastCheck = now;
    }
    if (!withinDepth(doc)) return tooDeep();
    sizer.Saw(doc->len);
    OMBREL_RETURN_IF_ERROR(sink.Add(*doc));
    ++count;
  }
  bson_error_t err;
  if (mongoc_cursor_error(cursor.get(), &err)) {
    Error failed = callError(ctx, err, conns);
    if (count == 0 || ctx.Done()) return failed;
    // A result cut short (the connection dropped while fetching a later
    // batch) is an error, not a smaller result.
    return Error::New("result cut short after " + std::to_string(count) + " documents: " + err.message);
  }
  return Error();
}

// The driver stops the process on a find without a collection name; the
// server answers this for every other operation on such a namespace.
Error checkNamespace(const std::string& database, const std::string& collection) {
  if (!database.empty() && !collection.empty()) return Error();
  return Error::New("Invalid namespace specified '" + database + "." + collection + "'");
}

class mongoClient final : public Client {
 public:
  mongoClient(std::shared_ptr<ClientPool> pool, std::string database)
      : pool_(std::move(pool)), database_(std::move(database)) {}

  using Client::Aggregate;
  using Client::Find;

  Error Aggregate(const Context& ctx, const std::string& database, const std::string& collection,
                  const bson_t& pipeline, const bson_t* options, DocSink& sink) override {
    OMBREL_RETURN_IF_ERROR(ctx.Err());
    OMBREL_RETURN_IF_ERROR(checkNamespace(database, collection));
    OMBREL_ASSIGN_OR_RETURN(std::unique_ptr<PooledClient> c, pool_->Acquire());
    Lease lease(*pool_, std::move(c), ctx);
    CollectionPtr coll(mongoc_client_get_collection(lease.get(), database.c_str(), collection.c_str()));
    CursorPtr cursor(mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE, &pipeline, options, nullptr));
    return collect(ctx, std::move(cursor), lease.conns(), sink);
  }

  Error Disconnect(const Context&) override {
    pool_->DropIdle();
    return Error();
  }

  Error Find(const Context& ctx, const std::string& database, const std::string& collection,
             const bson_t& filter, const bson_t* options, DocSink& sink) override {
    OMBREL_RETURN_IF_ERROR(ctx.Err());
    OMBREL_RETURN_IF_ERROR(checkNamespace(database, collection));
    OMBREL_ASSIGN_OR_RETURN(std::unique_ptr<PooledClient> c, pool_->Acquire());
    Lease lease(*pool_, std::move(c), ctx);
    CollectionPtr coll(mongoc_client_get_collection(lease.get(), database.c_str(), collection.c_str()));
    return collect(ctx, CursorPtr(mongoc_collection_find_with_opts(coll.get(), &filter, options, nullptr)),
                   lease.conns(), sink);
  }

  std::string GetDatabase() const override { return database_; }

  Result<std::vector<std::string>> ListCollections(const Context& ctx, const std::string& database) override {
    OMBREL_RETURN_IF_ERROR(ctx.Err());
    OMBREL_ASSIGN_OR_RETURN(std::unique_ptr<PooledClient> c, pool_->Acquire());
    Lease lease(*pool_, std::move(c), ctx);
    mongoc_database_t* db = mongoc_client_get_database(lease.get(), database.c_str());
    bson_t* opts = emptyFilterOptions();
    bson_error_t err;
    char** names = mongoc_database_get_collection_names_with_opts(db, opts, &err);
    bson_destroy(opts);
    mongoc_database_destroy(db);
    return takeNames(ctx, names, err, lease.conns());
  }

  Result<std::vector<std::string>> ListDatabases(const Context& ctx) override {
    OMBREL_RETURN_IF_ERROR(ctx.Err());
    OMBREL_ASSIGN_OR_RETURN(std::unique_ptr<PooledClient> c, pool_->Acquire());
    Lease lease(*pool_, std::move(c), ctx);
    bson_t* opts = emptyFilterOptions();
    bson_error_t err;
    char** names = mongoc_client_get_database_names_with_opts(lease.get(), opts, &err);
    bson_destroy(opts);
    return takeNames(ctx, names, err, lease.conns());
  }

  Error Ping(const Context& ctx) override {
    OMBREL_RETURN_IF_ERROR(ctx.Err());
    OMBREL_ASSIGN_OR_RETURN(std::unique_ptr<PooledClient> c, pool_->Acquire());
    Lease lease(*pool_, std::move(c), ctx);
    lease.pooled().failure = {};
    bson_t cmd = BSON_INITIALIZER;
    BSON_APPEND_INT32(&cmd, "ping", 1);
    bson_error_t err;
    bool ok = mongoc_client_command_simple(lease.get(), "admin", &cmd, mongoc_client_get_read_prefs(lease.get()),
                                           nullptr, &err);
    bson_destroy(&cmd);
    return ok ? Error() : pingError(ctx, err, lease.pooled());
  }

  SingleResult RunCommand(const Context& ctx, const std::string& database, const bson_t& command) override {
    if (Error err = ctx.Err(); !err.ok()) return SingleResult(err);
    auto acquired = pool_->Acquire();
    if (!acquired.ok()) return SingleResult(acquired.error());
    Lease lease(*pool_, std::move(*acquired), ctx);
    bson_t reply;
    bson_error_t err;
    bool ok = mongoc_client_command_simple(lease.get(), database.c_str(), &command, nullptr, &reply, &err);
    SingleResult result = !ok                  ? SingleResult(callError(ctx, err, lease.conns()))
                          : withinDepth(&reply) ? SingleResult(&reply)
                                                : SingleResult(tooDeep());
    bson_destroy(&reply);
    return result;
  }

 private:
  // A failed ping as a message that names its cause, decided by the driver's
  // error domain and code and by the step of our own connection set-up that
  // failed (never by the driver's text, which may quote the connection string).
  // Other failures keep the driver's error.
  Error pingError(const Context& ctx, const bson_error_t& err, PooledClient& pc) const {
    Error failed = callError(ctx, err, pc.conns);
    if (ctx.Done()) return failed;
    // The message for the user, with the driver's error as its cause (for
    // the logs of whoever calls, never in the message).
    auto named = [&](const Error& message) {
      return Error::WithCause(message.message(), Error::WithCause(failed.message(), message));
    };
    if (err.domain == MONGOC_ERROR_CLIENT && err.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
      return named(MessageError(kInvalidUsernameOrPassword));
    }
    switch (pc.failure.step) {
      case ConnectFailure::kResolve:
        return named(MessageError(kHostNotResolved, pc.failure.where));
      case ConnectFailure::kConnect:
        return named(MessageError(kServerUnreachable, pc.failure.where));
      case ConnectFailure::kTls:
        return named(MessageError(kTlsHandshakeFailed, pc.failure.where));
      case ConnectFailure::kNone:
        break;
    }
    if (err.domain == MONGOC_ERROR_SERVER_SELECTION) return named(MessageError(kServerSelectionTimeout));
    if (err.domain == MONGOC_ERROR_STREAM) return named(MessageError(kServerUnreachable, pool_->hosts()));
    return failed;
  }

  // {"filter": {}}: listings are made with an empty filter document.
  static bson_t* emptyFilterOptions() { return BCON_NEW("filter", "{", "}"); }

  static Result<std::vector<std::string>> takeNames(const Context& ctx, char** names, const bson_error_t& err,
                                                    ConnSet& conns) {
    if (names == nullptr) return callError(ctx, err, conns);
    std::vector<std::string> out;
    for (char** n = names; *n != nullptr; ++n) out.emplace_back(*n);
    bson_strfreev(names);
    return out;
  }

  std::shared_ptr<ClientPool> pool_;
  std::string database_;
};

// Creates the first client with a deadline of its own: for "mongodb+srv"
// connection strings the driver looks up DNS records here. If the deadline
// passes, the worker finishes (and frees what it made) in the background.
Result<std::unique_ptr<PooledClient>> createWithDeadline(std::shared_ptr<ClientPool> pool) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    Result<std::unique_ptr<PooledClient>> result = Error::New("not started");
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, pool] {
    auto r = pool->Acquire();
    std::lock_guard<std::mutex> lock(shared->mu);
    if (shared->abandoned) {
      if (r.ok()) pool->Release(std::move(*r));
      return;
    }
    shared->result = std::move(r);
    shared->done = true;
    shared->cv.notify_one();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  if (!shared->cv.wait_for(lock, kConnectDeadline, [&] { return shared->done; })) {
    shared->abandoned = true;
    return Error::Timeout("context deadline exceeded");
  }
  return std::move(shared->result);
}

}  // namespace

Doc SingleResult::Raw() const {
  OMBREL_CHECK(err_.ok(), "single result has no document");
  return reply_[0];
}

Result<Docs> Client::Aggregate(const Context& ctx, const std::string& database, const std::string& collection,
                               const bson_t& pipeline, const bson_t* options) {
  DocsSink sink;
  OMBREL_RETURN_IF_ERROR(Aggregate(ctx, database, collection, pipeline, options, sink));
  return std::move(sink.docs);
}

Result<Docs> Client::Find(const Context& ctx, const std::string& database, const std::string& collection,
                          const bson_t& filter, const bson_t* options) {
  DocsSink sink;
  OMBREL_RETURN_IF_ERROR(Find(ctx, database, collection, filter, options, sink));
  return std::move(sink.docs);
}

Result<std::unique_ptr<Client>> NewMongoClient(const Settings& settings) {
  InitDriver();
  ConnectionTarget target = buildConnectionTarget(settings);
  OMBREL_ASSIGN_OR_RETURN(ClientOptions options, getClientOptions(settings));

  // Every connection goes through the secure SOCKS proxy when both the
  // settings and the host's environment ask for it.
  std::shared_ptr<SecureSocksDialer> dialer;
  Options proxy_options;
  proxy_options.Enabled = settings.SecureSocksProxyEnabled;
  proxy_options.Auth = AuthOptions{settings.DatasourceUID, ""};
  if (SecureSocksProxyEnabled(&proxy_options)) {
    OMBREL_ASSIGN_OR_RETURN(dialer, NewSecureSocksProxyContextDialer(&proxy_options));
  }

  // The driver's error text is not passed on: it may quote the connection
  // string, password included. A missing host list is told apart by meaning.
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(target.uri.c_str(), &err);
  if (uri == nullptr) {
    return MessageError(target.hosts.empty() ? kMissingConfigInformation : kInvalidConnection);
  }
  auto pool = std::make_shared<ClientPool>(uri, target.hosts, std::move(options), std::move(dialer));
  OMBREL_ASSIGN_OR_RETURN(std::unique_ptr<PooledClient> first, createWithDeadline(pool));
  pool->Release(std::move(first));
  return std::unique_ptr<Client>(new mongoClient(std::move(pool), std::move(target.database)));
}

}  // namespace ombrel::mongo
