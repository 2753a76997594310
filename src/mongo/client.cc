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

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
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

// A driver stream over a connection through the secure SOCKS proxy. The
// driver calls these through the function table at the start of the struct.
constexpr int kTunnelStreamType = 0x6f6d;

struct TunnelStream {
  mongoc_stream_t vtable;  // must stay first
  std::unique_ptr<ProxyConn> conn;
  bool timed_out = false;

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
    of(s)->conn.reset();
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
    ssize_t ready = 0;
    for (size_t i = 0; i < nstreams; ++i) {
      mongoc_stream_t* root = streams[i].stream;
      // The driver answers a stream without a base with the stream itself.
      for (mongoc_stream_t* base = mongoc_stream_get_base_stream(root); base != nullptr && base != root;
           base = mongoc_stream_get_base_stream(root)) {
        root = base;
      }
      TunnelStream* t = root->type == kTunnelStreamType ? of(root) : nullptr;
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
    for (size_t i = 0; i < nstreams; ++i) streams[i].revents = fds[i].revents;
    return n;
  }

  static void failed(mongoc_stream_t* s) { destroy(s); }
  static bool timedOut(mongoc_stream_t* s) { return of(s)->timed_out; }
  static bool shouldRetry(mongoc_stream_t*) { return false; }

  static mongoc_stream_t* New(std::unique_ptr<ProxyConn> conn) {
    auto* t = new TunnelStream();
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

class ClientPool {
 public:
  ClientPool(mongoc_uri_t* uri, ClientOptions options, std::shared_ptr<SecureSocksDialer> dialer)
      : uri_(uri), options_(std::move(options)), dialer_(std::move(dialer)) {
    if (options_.tls) {
      ssl_.ca_file = options_.ca ? options_.ca->path().c_str() : nullptr;
      ssl_.pem_file = options_.client_pair ? options_.client_pair->path().c_str() : nullptr;
      ssl_.weak_cert_validation = options_.insecure_skip_verify;
      ssl_.allow_invalid_hostname = options_.insecure_skip_verify;
    }
  }
  ~ClientPool() {
    for (mongoc_client_t* c : idle_) mongoc_client_destroy(c);
    mongoc_uri_destroy(uri_);
  }

  // A client from the pool, or a new one.
  Result<mongoc_client_t*> Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        mongoc_client_t* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    return create();
  }

  void Release(mongoc_client_t* c) {
    std::unique_lock<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleClients) {
      idle_.push_back(c);
      return;
    }
    lock.unlock();
    mongoc_client_destroy(c);
  }

  void DropIdle() {
    std::vector<mongoc_client_t*> idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle.swap(idle_);
    }
    for (mongoc_client_t* c : idle) mongoc_client_destroy(c);
  }

 private:
  // The driver's error text is not passed on: it is mapped to a message.
  Result<mongoc_client_t*> create() {
    bson_error_t err;
    mongoc_client_t* c = mongoc_client_new_from_uri_with_error(uri_, &err);
    if (c == nullptr) return MessageError(kInvalidConnection);
    mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
    if (options_.tls) mongoc_client_set_ssl_opts(c, &ssl_);
    if (dialer_ || (options_.tls && !options_.server_name.empty())) {
      mongoc_client_set_stream_initiator(c, &ClientPool::initiate, this);
    }
    return c;
  }

  // Opens a connection to host (through the proxy when there is one) and,
  // when TLS is asked for, runs the TLS handshake over it: with the server
  // name of the settings when set, else with the host's own name. With an
  // initiator of ours the driver adds no TLS of its own.
  static mongoc_stream_t* initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                                   bson_error_t* error) {
    auto* pool = static_cast<ClientPool*>(user_data);
    int32_t timeout_ms = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
    mongoc_stream_t* base = nullptr;
    if (pool->dialer_) {
      auto conn = pool->dialer_->DialContext(host->host, host->port,
                                             std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
      if (!conn.ok()) {
        bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "%s", conn.error().message().c_str());
        return nullptr;
      }
      base = TunnelStream::New(std::move(*conn));
    } else {
      base = connectTcp(host, timeout_ms, error);
      if (base == nullptr) return nullptr;
    }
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
      return nullptr;
    }
    if (!mongoc_stream_tls_handshake_block(tls, name, timeout_ms, error)) {
      mongoc_stream_destroy(tls);
      return nullptr;
    }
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

 public:
  // A plain TCP stream to host, trying each resolved address in turn.
  static mongoc_stream_t* connectTcp(const mongoc_host_list_t* host, int32_t timeout_ms, bson_error_t* error) {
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
    mongoc_stream_t* stream = nullptr;
    for (addrinfo* ai = found; ai != nullptr && stream == nullptr; ai = ai->ai_next) {
      mongoc_socket_t* sock = mongoc_socket_new(ai->ai_family, SOCK_STREAM, 0);
      if (sock == nullptr) continue;
      int64_t expire_at = bson_get_monotonic_time() + int64_t{timeout_ms} * 1000;
      if (mongoc_socket_connect(sock, ai->ai_addr, static_cast<mongoc_socklen_t>(ai->ai_addrlen), expire_at) == 0) {
        stream = mongoc_stream_socket_new(sock);
      } else {
        mongoc_socket_destroy(sock);
      }
    }
    ::freeaddrinfo(found);
    if (stream == nullptr) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Failed to connect to target host: %s",
                     host->host_and_port);
    }
    return stream;
  }

 private:
  mongoc_uri_t* uri_;
  ClientOptions options_;
  std::shared_ptr<SecureSocksDialer> dialer_;
  mongoc_ssl_opt_t ssl_{};
  std::mutex mu_;
  std::vector<mongoc_client_t*> idle_;
};

// A client taken from the pool for one call.
class Lease {
 public:
  Lease(ClientPool& pool, mongoc_client_t* c) : pool_(pool), client_(c) {}
  ~Lease() { pool_.Release(client_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  ClientPool& pool_;
  mongoc_client_t* client_;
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
// (nothing read, no server cursor) is the operation's error. A failure while
// fetching later batches ends the list without an error: the documents read
// so far are returned.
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

Result<Docs> collect(const Context& ctx, CursorPtr cursor) {
  Docs docs;
  const bson_t* doc = nullptr;
  auto lastCheck = std::chrono::steady_clock::now();
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    auto now = std::chrono::steady_clock::now();
    if (now - lastCheck >= kCancelCheckInterval) {
      OMBREL_RETURN_IF_ERROR(ctx.Err());
      lastCheck = now;
    }
    docs.Append(doc);
  }
  bson_error_t err;
  if (mongoc_cursor_error(cursor.get(), &err) && docs.empty() && mongoc_cursor_get_id(cursor.get()) == 0) {
    return driverError(err);
  }
  return docs;
}

class mongoClient final : public Client {
 public:
  mongoClient(std::shared_ptr<ClientPool> pool, std::string database)
      : pool_(std::move(pool)), database_(std::move(database)) {}

  Result<Docs> Aggregate(const Context& ctx, const std::string& database, const std::string& collection,
                         const bson_t& pipeline, const bson_t* options) override {
    OMBREL_RETURN_IF_ERROR(ctx.Err());
    OMBREL_ASSIGN_OR_RETURN(mongoc_client_t * c, pool_->Acquire());
    Lease lease(*pool_, c);
    CollectionPtr coll(mongoc_client_get_collection(c, database.c_str(), collection.c_str()));
    return collect(ctx, CursorPtr(
        mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE, &pipeline, options, nullptr)));
  }

  Error Disconnect(const Context&) override {
    pool_->DropIdle();
    return Error();
  }

  Result<Docs> Find(const Context& ctx, const std::string& database, const std::string& collection,
                    const bson_t& filter, const bson_t* options) override {
    OMBREL_RETURN_IF_ERROR(ctx.Err());
    OMBREL_ASSIGN_OR_RETURN(mongoc_client_t * c, pool_->Acquire());
    Lease lease(*pool_, c);
    CollectionPtr coll(mongoc_client_get_collection(c, database.c_str(), collection.c_str()));
    return collect(ctx, CursorPtr(mongoc_collection_find_with_opts(coll.get(), &filter, options, nullptr)));
  }

  std::string GetDatabase() const override { return database_; }

  Result<std::vector<std::string>> ListCollections(const Context& ctx, const std::string& database) override {
    OMBREL_RETURN_IF_ERROR(ctx.Err());
    OMBREL_ASSIGN_OR_RETURN(mongoc_client_t * c, pool_->Acquire());
    Lease lease(*pool_, c);
    mongoc_database_t* db = mongoc_client_get_database(c, database.c_str());
    bson_t* opts = emptyFilterOptions();
    bson_error_t err;
    char** names = mongoc_database_get_collection_names_with_opts(db, opts, &err);
    bson_destroy(opts);
    mongoc_database_destroy(db);
    return takeNames(names, err);
  }

  Result<std::vector<std::string>> ListDatabases(const Context& ctx) override {
    OMBREL_RETURN_IF_ERROR(ctx.Err());
    OMBREL_ASSIGN_OR_RETURN(mongoc_client_t * c, pool_->Acquire());
    Lease lease(*pool_, c);
    bson_t* opts = emptyFilterOptions();
    bson_error_t err;
    char** names = mongoc_client_get_database_names_with_opts(c, opts, &err);
    bson_destroy(opts);
    return takeNames(names, err);
  }

  Error Ping(const Context& ctx) override {
    OMBREL_RETURN_IF_ERROR(ctx.Err());
    OMBREL_ASSIGN_OR_RETURN(mongoc_client_t * c, pool_->Acquire());
    Lease lease(*pool_, c);
    bson_t cmd = BSON_INITIALIZER;
    BSON_APPEND_INT32(&cmd, "ping", 1);
    bson_error_t err;
    bool ok = mongoc_client_command_simple(c, "admin", &cmd, mongoc_client_get_read_prefs(c), nullptr, &err);
    bson_destroy(&cmd);
    return ok ? Error() : driverError(err);
  }

  SingleResult RunCommand(const Context& ctx, const std::string& database, const bson_t& command) override {
    if (Error err = ctx.Err(); !err.ok()) return SingleResult(err);
    auto acquired = pool_->Acquire();
    if (!acquired.ok()) return SingleResult(acquired.error());
    Lease lease(*pool_, *acquired);
    bson_t reply;
    bson_error_t err;
    bool ok = mongoc_client_command_simple(*acquired, database.c_str(), &command, nullptr, &reply, &err);
    SingleResult result = ok ? SingleResult(&reply) : SingleResult(driverError(err));
    bson_destroy(&reply);
    return result;
  }

 private:
  // {"filter": {}}: listings are made with an empty filter document.
  static bson_t* emptyFilterOptions() { return BCON_NEW("filter", "{", "}"); }

  static Result<std::vector<std::string>> takeNames(char** names, const bson_error_t& err) {
    if (names == nullptr) return driverError(err);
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
Result<mongoc_client_t*> createWithDeadline(std::shared_ptr<ClientPool> pool) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    Result<mongoc_client_t*> result = Error::New("not started");
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, pool] {
    auto r = pool->Acquire();
    std::lock_guard<std::mutex> lock(shared->mu);
    if (shared->abandoned) {
      if (r.ok()) pool->Release(*r);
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
  auto pool = std::make_shared<ClientPool>(uri, std::move(options), std::move(dialer));
  OMBREL_ASSIGN_OR_RETURN(mongoc_client_t * first, createWithDeadline(pool));
  pool->Release(first);
  return std::unique_ptr<Client>(new mongoClient(std::move(pool), std::move(target.database)));
}

}  // namespace ombrel::mongo
