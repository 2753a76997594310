// A TCP relay for fault tests, between the plugin and a test server: it
// forwards every connection to an upstream port on 127.0.0.1 and, on
// request, misbehaves the way networks and servers do:
//   - Hold: requests naming the held commands (the first key of an OP_MSG
//     body: "find", "aggregate", ...) are swallowed, so the server never
//     answers them while everything else (hello, ping) goes through;
//   - Throttle: replies trickle back at a bounded rate, so a large result
//     is still in flight when a test acts;
//   - DropAll: every open connection is closed at once (a proxy or a server
//     going away mid-result);
//   - SetUpstream: later connections go to another port (a server that
//     came back elsewhere).
// It counts the connections the client side keeps open, so a test sees
// whether the plugin let go of them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace ombrel::testmongo {

class TestRelay {
 public:
  // upstream_port 0: connections are accepted and never answered.
  static Result<std::unique_ptr<TestRelay>> Start(int upstream_port);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Hold(std::set<std::string> commands);
  // Server-to-client bytes per second; 0 lifts the limit.
  void Throttle(size_t bytes_per_second);
  void DropAll();
  void SetUpstream(int port);

  // Client connections open now, and accepted since the start.
  int OpenConnections() const;
  int AcceptedConnections() const;
  // Requests swallowed so far.
  int HeldRequests() const;
  // Server-to-client bytes forwarded so far.
  size_t RepliedBytes() const;

 private:
  struct Pair;
  TestRelay() = default;
  void run();
  void wake();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> upstream_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<size_t> rate_{0};
  std::atomic<int> open_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> held_{0};
  std::atomic<size_t> replied_{0};
  mutable std::mutex mu_;
  std::set<std::string> held_commands_;
  std::thread thread_;
};

}  // namespace ombrel::testmongo
