// The connections of the pooled driver clients: streams over sockets of our
// own, which a call whose context ends can cut.
#pragma once

#include <mongoc/mongoc.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mongo/proxy.h"

namespace ombrel::mongo {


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

// The step at which opening a connection failed, and where. The driver
// reports a failed scan only as a failed server selection; our initiator
// knows the step.
struct ConnectFailure {
  enum Step { kNone, kResolve, kConnect, kTls };
  Step step = kNone;
  std::string where;  // the host (kResolve), else host and port
};

// A driver stream that owns conn; conn's socket is in owner while it is open.
mongoc_stream_t* NewTunnelStream(std::unique_ptr<ProxyConn> conn, ConnSet* owner);

// Over a TLS stream (inner, whose root is a tunnel stream) on which we
// present a client certificate: records a failed TLS handshake at where in
// *failure when the connection fails before the server's first answer.
mongoc_stream_t* NewFirstAnswerStream(mongoc_stream_t* inner, ConnectFailure* failure, std::string where);

// A direct connection to host (a TCP host, trying each resolved address in
// turn, or a Unix socket path), made by the deadline; nullptr with error set
// otherwise (code MONGOC_ERROR_STREAM_NAME_RESOLUTION when the name did not
// resolve).
std::unique_ptr<ProxyConn> ConnectDirect(const mongoc_host_list_t* host, std::chrono::steady_clock::time_point until,
                                         bson_error_t* error);

}  // namespace ombrel::mongo
