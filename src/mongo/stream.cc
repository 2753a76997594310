#include <mongoc/mongoc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "mongo/stream_internal.h"

namespace ombrel::mongo {
namespace {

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

// A non-blocking socket connected to addr by the deadline; -1 otherwise.
int connectSocket(int family, const sockaddr* addr, socklen_t len,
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

}  // namespace

mongoc_stream_t* NewTunnelStream(std::unique_ptr<ProxyConn> conn, ConnSet* owner) {
  return TunnelStream::New(std::move(conn), owner);
}

mongoc_stream_t* NewFirstAnswerStream(mongoc_stream_t* inner, ConnectFailure* failure, std::string where) {
  return FirstAnswerStream::New(inner, failure, std::move(where));
}

std::unique_ptr<ProxyConn> ConnectDirect(const mongoc_host_list_t* host, std::chrono::steady_clock::time_point until,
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

}  // namespace ombrel::mongo
