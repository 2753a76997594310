/*
 * Relays TCP between clients and a loopback upstream on a single thread, which alone owns the
 * socket pairs and runs a poll loop. Other threads steer it by setting atomics, or the held
 * command set under mu_, and read its atomic counters; a pipe wakes the loop when a change should
 * not wait. Client bytes are cut into whole messages so that one can be swallowed, while replies
 * pass through as raw bytes metered by a budget.
 */
#include "test_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace ombrel::testmongo {

namespace {

// Only messages with this opcode are searched for a command name; others are forwarded whenever
// there is an upstream.
constexpr int32_t kOpMsg = 2013;

int32_t readLE32(const std::string& b, size_t at) {
  int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// send may accept only part of the data, so this loops until all of it is gone. MSG_NOSIGNAL turns
// a closed peer into a false result instead of a SIGPIPE that would end the test process.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int connectUpstream(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// One relayed connection. The descriptors are closed by closePair in run, not by a destructor.
struct TestRelay::Pair {
  int client = -1;
  int upstream = -1;  // -1: nothing behind (requests vanish)
  std::string request;  // client bytes not yet forwarded (incomplete message)
};

Result<std::unique_ptr<TestRelay>> TestRelay::Start(int upstream_port) {
  std::unique_ptr<TestRelay> r(new TestRelay());
  r->upstream_ = upstream_port;
  r->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listen_fd_ < 0) return Error::System(errno, "relay socket");
  int one = 1;
  ::setsockopt(r->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(r->listen_fd_, 256) != 0) {
    return Error::System(errno, "relay listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(r->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  r->port_ = ntohs(addr.sin_port);
  // Non-blocking on both ends: the drain loop in run ends when the pipe is empty, and wake cannot
  // block when it is full.
  if (::pipe2(r->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Error::System(errno, "relay pipe");
  // Started last, once everything run uses is in place. The raw pointer stays valid because the
  // destructor joins the thread.
  r->thread_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

TestRelay::~TestRelay() {
  // The flag must be set before the wake-up, and the descriptors are closed only after the join
  // because the thread polls them until then.
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TestRelay::wake() {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
}

// Replaces the whole set. An empty set lets later requests through, but requests already swallowed
// are not replayed.
void TestRelay::Hold(std::set<std::string> commands) {
  std::lock_guard<std::mutex> lock(mu_);
  held_commands_ = std::move(commands);
}

void TestRelay::Throttle(size_t bytes_per_second) {
  rate_ = bytes_per_second;
  wake();
}

// Blocks until the relay thread clears drop_, for about one second at most (200 waits of 5 ms).
void TestRelay::DropAll() {
  drop_ = true;
  wake();
  // The relay thread closes them on its next turn.
  for (int i = 0; i < 200 && drop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Read only when a connection is accepted, so open pairs keep the upstream they have.
void TestRelay::SetUpstream(int port) { upstream_ = port; }

int TestRelay::OpenConnections() const { return open_; }
int TestRelay::AcceptedConnections() const { return accepted_; }
int TestRelay::HeldRequests() const { return held_; }
size_t TestRelay::RepliedBytes() const { return replied_; }

void TestRelay::run() {
  std::vector<std::unique_ptr<Pair>> pairs;
  auto closePair = [&](size_t i) {
    ::close(pairs[i]->client);
    if (pairs[i]->upstream >= 0) ::close(pairs[i]->upstream);
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
    --open_;
  };
  double budget = 0;
  auto last = std::chrono::steady_clock::now();
  std::vector<char> buf(64 * 1024);

  while (!stop_) {
    if (drop_) {
      while (!pairs.empty()) closePair(pairs.size() - 1);
      drop_ = false;
    }
    size_t rate = rate_;
    auto now = std::chrono::steady_clock::now();
    // The budget is the number of reply bytes that may be sent now. At 100000 bytes per second, a
    // 10 ms turn adds 1000, and the cap is 10000, a tenth of a second's worth, so an idle spell
    // cannot build up a large burst.
    budget += static_cast<double>(rate) * std::chrono::duration<double>(now - last).count();
    if (budget > static_cast<double>(rate) / 10) budget = static_cast<double>(rate) / 10;
    last = now;
    bool mayReply = rate == 0 || budget >= 1;

    std::vector<pollfd> fds;
    // Slot 0 is the listener, slot 1 the pipe, and pair i has slots 2+2i and 3+2i. poll ignores a
    // negative descriptor, so a pair without an upstream still fills both slots and the arithmetic
    // holds.
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({wake_[0], POLLIN, 0});
    for (auto& p : pairs) {
      fds.push_back({p->client, POLLIN, 0});
      fds.push_back({p->upstream, static_cast<short>(mayReply ? POLLIN : 0), 0});
    }
    // The 10 ms timeout also brings the loop round to refill the budget when no socket is active.
    if (::poll(fds.data(), fds.size(), 10) < 0) continue;
    if (fds[1].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    // Walk the pairs back to front so that closing one keeps the indices of
    // those still to visit.
    for (size_t i = pairs.size(); i-- > 0;) {
      Pair& p = *pairs[i];
      const pollfd& cfd = fds[2 + 2 * i];
      const pollfd& ufd = fds[3 + 2 * i];
      bool closed = false;
      if (cfd.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(p.client, buf.data(), buf.size(), 0);
        if (n <= 0) {
          closed = true;
        } else {
          p.request.append(buf.data(), static_cast<size_t>(n));
          // A message starts with a 16-byte header whose first four bytes give the total length.
          // With 60 bytes buffered and a length of 40, the first 40 are handled and erased, and
          // the other 20 wait until their message is complete.
          while (p.request.size() >= 16) {
            size_t len = static_cast<size_t>(readLE32(p.request, 0));
            if (len < 16 || p.request.size() < len) break;
            bool hold = p.upstream < 0;
            // Byte 20 is the kind of the first section, 0 for a body document. The document's
            // length takes bytes 21 to 24 and the first element's type byte 25, so its name starts
            // at 26. For "find" the terminator is at 30, and the substring is the 4 bytes from 26.
            if (!hold && readLE32(p.request, 12) == kOpMsg && len > 26 && p.request[20] == 0) {
              size_t keyEnd = p.request.find('\0', 26);
              if (keyEnd != std::string::npos && keyEnd < len) {
                std::lock_guard<std::mutex> lock(mu_);
                hold = held_commands_.count(p.request.substr(26, keyEnd - 26)) > 0;
              }
            }
            if (hold) {
              ++held_;
            } else if (!writeAll(p.upstream, p.request.data(), len)) {
              closed = true;
              break;
            }
            p.request.erase(0, len);
          }
        }
      }
      if (!closed && p.upstream >= 0 && (ufd.revents & (POLLIN | POLLHUP | POLLERR))) {
        size_t want = buf.size();
        // poll reports POLLHUP and POLLERR even when POLLIN was not requested, so the budget can
        // be below 1 here. Asking for at least one byte keeps a recv result of 0 meaning that the
        // upstream closed.
        if (rate > 0) want = std::min(want, static_cast<size_t>(std::max(1.0, budget)));
        ssize_t n = ::recv(p.upstream, buf.data(), want, 0);
        if (n <= 0 || !writeAll(p.client, buf.data(), static_cast<size_t>(n))) {
          closed = true;
        } else {
          replied_ += static_cast<size_t>(n);
          if (rate > 0) budget -= static_cast<double>(n);
        }
      }
      if (closed) closePair(i);
    }
    // Accepting comes after the walk over the pairs, because a pair added earlier would have no
    // slots in this turn's fds.
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        auto p = std::make_unique<Pair>();
        p->client = c;
        // Read once, so that a concurrent SetUpstream cannot change the value between the checks
        // below.
        int up = upstream_;
        p->upstream = up > 0 ? connectUpstream(up) : -1;
        if (up > 0 && p->upstream < 0) {
          ::close(c);  // upstream down: refuse by closing
        } else {
          ++accepted_;
          ++open_;
          pairs.push_back(std::move(p));
        }
      }
    }
  }
  while (!pairs.empty()) closePair(pairs.size() - 1);
}

}  // namespace ombrel::testmongo
