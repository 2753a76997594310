/*
 * Opens a TCP connection to a SOCKS5 proxy, wraps it in TLS and asks the proxy to connect to a
 * database host, then serves timed reads and writes on the result. The factory loads the
 * environment's settings and certificate files into one SSL_CTX, which the dialer reuses for each
 * dial. A dial runs TCP connect, TLS handshake and SOCKS exchange in that order, and a failure at
 * any stage frees what was opened so far. Sockets are non-blocking, so reads, writes and the
 * handshake try the operation first and poll only when it would block.
 */
#include "mongo/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/check.h"

namespace ombrel::mongo {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr char kEnabledVar[] = "CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
// Stands in for both the connect limit and the keep-alive period when the options carry no
// Timeouts.
constexpr auto kDefaultTimeout = std::chrono::seconds(30);

// Milliseconds left until deadline for poll(2): -1 without a deadline, 0 when passed.
int msLeft(Deadline deadline) {
  // The fraction of a millisecond is cut off, so 2500 microseconds left give 2, and less than one
  // millisecond gives 0, which makes poll return at once. The cap of 1 << 30 keeps a distant
  // deadline within poll's int argument.
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for events on fd; false (errno ETIMEDOUT) when the deadline passes.
bool waitFd(int fd, short events, Deadline deadline) {
  // The time left is worked out again on each turn, so signals that interrupt poll cannot stretch
  // the wait beyond the deadline. Any event counts as ready, a hang-up or socket error included;
  // the caller's next operation on the socket then reports what happened.
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Reads the whole file in binary mode, so PEM text arrives unchanged. The path is part of the
// message even when it is empty, which gives "open : " followed by the reason.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::System(errno, "open " + path + ": " + std::strerror(errno ? errno : ENOENT));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
// The BIO reads straight from the text's memory without copying it, so the string must outlive the
// BIO.
BioPtr memBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}
// Refuses to supply a password. Without a callback OpenSSL would prompt on the terminal for an
// encrypted PEM block; with this one the read fails and the caller returns an error.
int noPassword(char*, int, int, void*) { return -1; }

// The type of the first PEM block of text ("" when there is none).
std::string firstPemType(const std::string& text) {
  // On a failed read the three pointers are still null, which OPENSSL_free accepts, so one cleanup
  // serves both outcomes. The error queue is emptied because finding no PEM block is an ordinary
  // answer here and must not show up in a later message.
  BioPtr bio = memBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::string type;
  if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) type = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return type;
}

// Adds every certificate of text to store; returns how many were added.
int addCertificates(X509_STORE* store, const std::string& text) {
  // PEM_read_bio_X509 skips blocks of other types and returns null at the end of the text or at a
  // certificate it cannot parse, which ends the loop. The store takes its own reference, so each
  // certificate is freed here whether or not it was added. The final null leaves an error in the
  // queue, hence the clearing.
  BioPtr bio = memBio(text);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) added++;
    X509_free(cert);
  }
  ERR_clear_error();
  return added;
}

// Keeps empty pieces: "a  b" with two spaces gives "a", "" and "b", and an empty text gives one
// empty piece. The caller relies on this to turn a stray space into a file error instead of
// ignoring it.
std::vector<std::string> splitAtSpaces(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(' ', start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// "host:port" or "[v6]:port".
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  // Searching from the right keeps the colons of an IPv6 host out of the port: "[::1]:1080" gives
  // "::1" and "1080". An empty host is accepted, as in ":1080", while an empty port is not.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// A socket BIO whose writes never raise SIGPIPE (send with MSG_NOSIGNAL): a
// proxy that hangs up must give an error, not end the process.
int nosigWrite(BIO* bio, const char* data, int len) {
  // Flags of an earlier call must go first, or a real failure would look like a call to repeat.
  // Setting the retry flag on EAGAIN or EINTR is what makes SSL_get_error answer WANT_WRITE, on
  // which sslRetry waits.
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// The reading counterpart: a retry flag set here reaches sslRetry as WANT_READ.
int nosigRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int nosigPuts(BIO* bio, const char* text) { return nosigWrite(bio, text, static_cast<int>(std::strlen(text))); }

// Builds the method table once, on first use, and keeps it for the life of the process, since live
// BIOs point to it. Only the transfer functions are replaced; control, creation and destruction
// come from OpenSSL's socket BIO, so BIO_set_fd and BIO_get_fd work as usual.
const BIO_METHOD* nosigSocketMethod() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "nosig socket");
    BIO_meth_set_write(m, nosigWrite);
    BIO_meth_set_read(m, nosigRead);
    BIO_meth_set_puts(m, nosigPuts);
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Runs one SSL call on a non-blocking socket until it completes or the deadline passes.
template <typename Op>
int sslRetry(SSL* ssl, int fd, Deadline deadline, Op op) {
  // SSL_get_error looks at the thread's error queue as well as at the result, so leftovers from
  // other calls are cleared before each attempt. A read may ask for writability and a write for
  // readability, because TLS can have messages of its own to exchange; the wait therefore follows
  // the error, not the kind of call.
  while (true) {
    ERR_clear_error();
    int r = op();
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!waitFd(fd, POLLIN, deadline)) return -1;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!waitFd(fd, POLLOUT, deadline)) return -1;
    } else if (e == SSL_ERROR_ZERO_RETURN) {
      // The peer closed the TLS session in an orderly way, which ProxyConn::Read passes on as end
      // of stream.
      return 0;
    } else {
      if (errno == 0) errno = ECONNRESET;
      return -1;
    }
  }
}

// Takes the oldest entry of OpenSSL's queue for the text and drops the others. With an empty
// queue, as after a time-out, the message is the bare prefix.
std::string sslErrorText(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Dialing only reads the members, and each call builds its own socket and session. SSL_new takes a
// reference on the context, so a connection can outlive the dialer that opened it.
class dialer final : public SecureSocksDialer {
 public:
  dialer(std::unique_ptr<SSL_CTX, CtxFree> ctx, secureSocksProxyConfig cfg, std::optional<AuthOptions> auth,
         TimeoutOptions timeouts)
      : ctx_(std::move(ctx)), cfg_(std::move(cfg)), auth_(std::move(auth)), timeouts_(timeouts) {}

  // Puts both ends of the route before whatever went wrong, so a failure at any stage names the
  // proxy and the target.
  Result<std::unique_ptr<ProxyConn>> DialContext(const std::string& host, uint16_t port,
                                                 Clock::time_point deadline) override {
    std::string target = host + ":" + std::to_string(port);
    auto conn = dial(host, port, deadline);
    if (!conn.ok()) {
      return Error::Wrap("socks connect tcp " + cfg_.proxyAddress + "->" + target, conn.error());
    }
    return conn;
  }

 private:
  Result<std::unique_ptr<ProxyConn>> dial(const std::string& host, uint16_t port, Clock::time_point deadline) {
    OMBREL_ASSIGN_OR_RETURN(int fd, connectTcp());
    SSL* ssl = SSL_new(ctx_.get());
    if (ssl == nullptr) {
      ::close(fd);
      return Error::New(sslErrorText("tls: new session"));
    }
    // From here the connection owns fd and ssl.
    auto conn = std::make_unique<ProxyConn>(fd, ssl);
    // An empty server name falls back to the host part of the proxy address. The split cannot fail
    // at this point, as connectTcp has already accepted the same address.
    std::string name = cfg_.serverName;
    if (name.empty()) {
      std::string p;
      splitHostPort(cfg_.proxyAddress, name, p);
    }
    BIO* bio = BIO_new(nosigSocketMethod());
    if (bio == nullptr) return Error::New(sslErrorText("tls: new socket"));
    // BIO_NOCLOSE leaves the descriptor to ProxyConn, which closes it; otherwise SSL_free would
    // close it too, and the second close could hit a descriptor reused elsewhere.
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_tlsext_host_name(ssl, name.c_str());
    // Adds the name to the certificate check. The line above merely tells the proxy which name is
    // wanted; without this one, any certificate signed by a configured root would do.
    SSL_set1_host(ssl, name.c_str());
    if (sslRetry(ssl, fd, deadline, [&] { return SSL_connect(ssl); }) <= 0) {
      // A rejected certificate also ends the handshake, so the verify result is asked first to
      // give the specific reason.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Error::New(std::string("tls: failed to verify certificate: ") +
                          X509_verify_cert_error_string(verify));
      }
      return Error::New(sslErrorText("tls: handshake failed"));
    }
    // A TLS 1.3 client may finish its handshake before the proxy has judged the client
    // certificate, so a refusal of that certificate can surface in this exchange.
    OMBREL_RETURN_IF_ERROR(socksHandshake(*conn, host, port, deadline));
    return conn;
  }

  Result<int> connectTcp() {
    std::string host, port;
    if (!splitHostPort(cfg_.proxyAddress, host, port)) {
      return Error::New("dial tcp " + cfg_.proxyAddress + ": missing port in address");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // With a null host and no AI_PASSIVE flag, getaddrinfo yields the loopback address, so ":1080"
    // means port 1080 on this machine.
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      return Error::New("dial tcp " + cfg_.proxyAddress + ": lookup " + host + ": " + ::gai_strerror(rc));
    }
    // A zero time-out means no limit of our own.
    Deadline connect_deadline;
    // One deadline covers the whole list of addresses: an address that never answers can use up
    // the time of those after it. The name lookup above is not counted.
    if (timeouts_.Timeout.count() > 0) {
      connect_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeouts_.Timeout);
    }
    int last_errno = ECONNREFUSED;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      setKeepAlive(fd);
      int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        // Becoming writable only says that the attempt has ended; SO_ERROR tells how. Its value is
        // copied to errno so that this path and a time-out, where waitFd sets ETIMEDOUT, are both
        // picked up as last_errno below.
        if (waitFd(fd, POLLOUT, connect_deadline)) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          rc = err == 0 ? 0 : -1;
          errno = err;
        } else {
          rc = -1;
        }
      }
      if (rc == 0) {
        ::freeaddrinfo(found);
        return fd;
      }
      // Saved before close, which may change errno.
      last_errno = errno;
      ::close(fd);
    }
    ::freeaddrinfo(found);
    return Error::System(last_errno, "dial tcp " + cfg_.proxyAddress + ": " + std::strerror(last_errno));
  }

  void setKeepAlive(int fd) const {
    int on = 1;
    // Whole seconds only: 1500 ms become 1, and anything below one second becomes 0 and leaves
    // keep-alive off. The same figure serves as the idle time before the first probe and as the
    // gap between probes.
    int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(timeouts_.KeepAlive).count());
    if (secs <= 0) return;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }

  // Repeats short reads until exactly len bytes have arrived, and takes no more than that. Bytes
  // beyond the SOCKS reply belong to the database connection and must stay unread. A len of 0
  // succeeds without touching the connection.
  static Error readFull(ProxyConn& c, uint8_t* buf, size_t len, Clock::time_point deadline) {
    size_t done = 0;
    while (done < len) {
      ssize_t n = c.Read(buf + done, len - done, deadline);
      if (n == 0) return Error::New("unexpected EOF");
      if (n < 0) return Error::System(errno, std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    return Error();
  }

  static Error writeAll(ProxyConn& c, const std::vector<uint8_t>& bytes, Clock::time_point deadline) {
    if (c.Write(bytes.data(), bytes.size(), deadline) < 0) return Error::System(errno, std::strerror(errno));
    return Error();
  }

  // RFC 1928 greeting, RFC 1929 authentication, then CONNECT.
  Error socksHandshake(ProxyConn& c, const std::string& host, uint16_t port, Clock::time_point deadline) {
    // The bytes are the version, the number of methods and the methods themselves, so {5, 2, 0, 2}
    // offers two: 0 and 2.
    std::vector<uint8_t> greeting = {5, 1, 0};
    if (auth_) greeting = {5, 2, 0, 2};
    OMBREL_RETURN_IF_ERROR(writeAll(c, greeting, deadline));
    uint8_t reply[2];
    OMBREL_RETURN_IF_ERROR(readFull(c, reply, 2, deadline));
    if (reply[0] != 5) return Error::New("unexpected protocol version " + std::to_string(reply[0]));
    if (reply[1] == 0xff) return Error::New("no acceptable authentication methods");
    // Method 2 is followed only if we offered it; chosen without credentials, it falls through to
    // the unsupported-method error.
    if (reply[1] == 2 && auth_) {
      const std::string& u = auth_->Username;
      const std::string& p = auth_->Password;
      // Each length travels in one byte, hence the limit of 255. An empty password is allowed and
      // goes out as length 0.
      if (u.empty() || u.size() > 255 || p.size() > 255) return Error::New("invalid username/password");
      std::vector<uint8_t> msg = {1, static_cast<uint8_t>(u.size())};
      msg.insert(msg.end(), u.begin(), u.end());
      msg.push_back(static_cast<uint8_t>(p.size()));
      msg.insert(msg.end(), p.begin(), p.end());
      OMBREL_RETURN_IF_ERROR(writeAll(c, msg, deadline));
      OMBREL_RETURN_IF_ERROR(readFull(c, reply, 2, deadline));
      if (reply[1] != 0) return Error::New("username/password authentication failed");
    } else if (reply[1] != 0) {
      return Error::New("unsupported authentication method " + std::to_string(reply[1]));
    }

    // The request is at most 262 bytes (a 255-byte name); its room is made
    // once, which also keeps GCC 12 at -O3 from taking the appends below for
    // overflows of a reallocated buffer (-Wstringop-overflow).
    std::vector<uint8_t> req(262);
    size_t used = 0;
    auto append = [&](const void* bytes, size_t n) {
      std::memcpy(req.data() + used, bytes, n);
      used += n;
    };
    auto appendByte = [&](uint8_t b) { req[used++] = b; };
    appendByte(5);
    appendByte(1);
    appendByte(0);
    in_addr v4;
    in6_addr v6;
    // Literal addresses go out in binary form; anything else is sent as a name, which leaves the
    // lookup to the proxy.
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
      appendByte(1);
      append(&v4, 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
      appendByte(4);
      append(&v6, 16);
    } else {
      if (host.empty() || host.size() > 255) return Error::New("destination host name too long: " + host);
      appendByte(3);
      appendByte(static_cast<uint8_t>(host.size()));
      append(host.data(), host.size());
    }
    // The port goes high byte first: 27017 becomes 105 and 137, as 105 * 256 + 137 = 27017.
    appendByte(static_cast<uint8_t>(port >> 8));
    appendByte(static_cast<uint8_t>(port & 0xff));
    req.resize(used);
    OMBREL_RETURN_IF_ERROR(writeAll(c, req, deadline));

    uint8_t head[4];
    OMBREL_RETURN_IF_ERROR(readFull(c, head, 4, deadline));
    if (head[0] != 5) return Error::New("unexpected protocol version " + std::to_string(head[0]));
    if (head[1] != 0) return Error::New(replyText(head[1]));
    size_t addr_len = 0;
    // The length of the bound address depends on its type; a name (3) carries its own length in
    // one more byte.
    if (head[3] == 1) {
      addr_len = 4;
    } else if (head[3] == 4) {
      addr_len = 16;
    } else if (head[3] == 3) {
      uint8_t n;
      OMBREL_RETURN_IF_ERROR(readFull(c, &n, 1, deadline));
      addr_len = n;
    } else {
      return Error::New("unknown address type " + std::to_string(head[3]));
    }
    // The bound address and its 2-byte port are read and thrown away. Left in the stream, they
    // would be taken for the first bytes from the database.
    std::vector<uint8_t> bound(addr_len + 2);
    return readFull(c, bound.data(), bound.size(), deadline);
  }

  static std::string replyText(uint8_t code) {
    switch (code) {
      case 1: return "general SOCKS server failure";
      case 2: return "connection not allowed by ruleset";
      case 3: return "network unreachable";
      case 4: return "host unreachable";
      case 5: return "connection refused";
      case 6: return "TTL expired";
      case 7: return "command not supported";
      case 8: return "address type not supported";
      default: return "unknown code: " + std::to_string(code);
    }
  }

  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  secureSocksProxyConfig cfg_;
  std::optional<AuthOptions> auth_;
  TimeoutOptions timeouts_;
};

}  // namespace

ProxyConn::~ProxyConn() {
  // The session goes first, while the descriptor its BIO refers to is still open.
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

// Such bytes have already left the socket, so poll on fd() would not report them; whoever polls
// must ask here first.
bool ProxyConn::Pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

namespace {

// One recv or send on a plain non-blocking socket, waiting for it to be ready.
template <typename Op>
ssize_t plainRetry(int fd, short events, Deadline deadline, Op op) {
  // The operation is tried before any waiting, so data that is already there is delivered even
  // when the deadline has passed.
  while (true) {
    ssize_t n = op();
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!waitFd(fd, events, deadline)) return -1;
  }
}

}  // namespace

ssize_t ProxyConn::Read(void* buf, size_t len, Deadline deadline) {
  // A request for no bytes gives the same 0 as the end of the stream, so a caller that tells them
  // apart must ask for at least one.
  if (len == 0) return 0;
  if (ssl_ == nullptr) return plainRetry(fd_, POLLIN, deadline, [&] { return ::recv(fd_, buf, len, 0); });
  // SSL_read takes an int length; cutting a huge request is harmless because a read may return
  // fewer bytes than asked.
  int n = sslRetry(ssl_, fd_, deadline, [&] { return SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1 << 30))); });
  return n;
}

// Sends piece by piece until nothing is left. After a failure some bytes may already be out, and
// the result does not say how many.
ssize_t ProxyConn::Write(const void* buf, size_t len, Deadline deadline) {
  size_t done = 0;
  while (done < len) {
    const char* p = static_cast<const char*>(buf) + done;
    int chunk = static_cast<int>(std::min<size_t>(len - done, 1 << 30));
    // p and chunk stay the same while sslRetry repeats the call, as OpenSSL requires of a repeated
    // SSL_write.
    ssize_t n = ssl_ == nullptr ? plainRetry(fd_, POLLOUT, deadline,
                                             [&] { return ::send(fd_, p, static_cast<size_t>(chunk), MSG_NOSIGNAL); })
                                : sslRetry(ssl_, fd_, deadline, [&] { return SSL_write(ssl_, p, chunk); });
    if (n <= 0) {
      // A closed TLS session sets no errno, so one is supplied to keep the promise that -1 comes
      // with a reason.
      if (n == 0) errno = EPIPE;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

bool SecureSocksProxyEnabled(const Options* options) {
  if (options == nullptr || !options->Enabled) return false;
  const char* v = std::getenv(kEnabledVar);
  if (v == nullptr) return false;
  // The comparison is exact, with no trimming or case folding: "tRuE" and " true" count as off.
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

Result<secureSocksProxyConfig> getConfigFromEnv() {
  struct Var {
    const char* name;
    std::string secureSocksProxyConfig::*field;
    const char* missing;
  };
  // The order of this table decides which variable is reported when several are missing.
  static constexpr Var kVars[] = {
      {"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", &secureSocksProxyConfig::clientCert, "missing client cert"},
      {"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", &secureSocksProxyConfig::clientKey, "missing client key"},
      {"CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", &secureSocksProxyConfig::rootCA, "missing root ca"},
      {"CV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", &secureSocksProxyConfig::proxyAddress,
       "missing proxy address"},
      {"CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", &secureSocksProxyConfig::serverName, "missing server name"},
  };
  secureSocksProxyConfig cfg;
  for (const Var& v : kVars) {
    const char* value = std::getenv(v.name);
    if (value == nullptr) return Error::New(v.missing);
    cfg.*v.field = value;
  }
  return cfg;
}

Result<std::shared_ptr<SecureSocksDialer>> NewSecureSocksProxyContextDialer(const Options* options) {
  OMBREL_CHECK(options != nullptr, "proxy options are required");
  OMBREL_ASSIGN_OR_RETURN(secureSocksProxyConfig cfg, getConfigFromEnv());

  TimeoutOptions timeouts{kDefaultTimeout, kDefaultTimeout};
  // Given Timeouts replace both defaults, so a field left at zero there means no limit or no
  // keep-alive, not 30 seconds.
  if (options->Timeouts) timeouts = *options->Timeouts;

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error::New(sslErrorText("tls: new context"));
  // The trusted roots are exactly the given files; the system's are not used.
  X509_STORE* store = X509_STORE_new();
  // The context now owns the store and frees it on each early return; the raw pointer stays usable
  // for adding roots while ctx lives.
  SSL_CTX_set_cert_store(ctx.get(), store);
  for (const std::string& path : splitAtSpaces(cfg.rootCA)) {
    OMBREL_ASSIGN_OR_RETURN(std::string content, readFile(path));
    // Looks at the first block only, so a file with a key ahead of its certificate is refused
    // although it holds a usable one.
    if (firstPemType(content) != "CERTIFICATE") return Error::New("root ca is invalid");
    if (addCertificates(store, content) == 0) return Error::New("failed to append CA certificate " + path);
  }

  OMBREL_ASSIGN_OR_RETURN(std::string cert_pem, readFile(cfg.clientCert));
  OMBREL_ASSIGN_OR_RETURN(std::string key_pem, readFile(cfg.clientKey));
  {
    BioPtr cb = memBio(cert_pem);
    X509* leaf = PEM_read_bio_X509(cb.get(), nullptr, noPassword, nullptr);
    if (leaf == nullptr) {
      ERR_clear_error();
      return Error::New("tls: failed to find any PEM data in certificate input");
    }
    // The context takes its own reference to the leaf, so ours is released either way.
    bool ok = SSL_CTX_use_certificate(ctx.get(), leaf) == 1;
    X509_free(leaf);
    // The BIO continues after the leaf, so further certificates in the file become the chain sent
    // to the proxy. add0 hands ownership to the context on success, which is why only a failed add
    // frees the certificate.
    while (ok) {
      X509* extra = PEM_read_bio_X509(cb.get(), nullptr, noPassword, nullptr);
      if (extra == nullptr) break;
      if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
        X509_free(extra);
        ok = false;
      }
    }
    ERR_clear_error();
    BioPtr kb = memBio(key_pem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, noPassword, nullptr);
    if (key == nullptr) {
      ERR_clear_error();
      return Error::New("tls: failed to find any PEM data in key input");
    }
    // The certificate must be in the context before the key, because the key is checked against
    // it.
    ok = ok && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!ok) return Error::New("tls: private key does not match public key");
  }

  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // For a client, SSL_VERIFY_PEER makes a failed certificate check abort the handshake; under
  // OpenSSL's default it would carry on.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return std::shared_ptr<SecureSocksDialer>(
      std::make_shared<dialer>(std::move(ctx), std::move(cfg), options->Auth, timeouts));
}

}  // namespace ombrel::mongo
