// A real MongoDB-wire server for tests: FerretDB with its SQLite backend,
// started on a free loopback port (the server picks it; we read it from its
// log) with a private temporary data directory, and stopped (SIGTERM, then
// SIGKILL) with the directory removed when the TestServer is destroyed. If the
// test process dies first, the kernel kills the server (parent-death signal).
//
// The binary is $OMBREL_FERRETDB, else $OMBREL_TOOLS/bin/ferretdb, else
// ~/.cache/ombrel/bin/ferretdb (scripts/setup.d/30-ferretdb.sh builds it).
//
// Seeding and reading back go through the MongoDB C driver on the plain
// listener, so data reaches the server by its own protocol.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "test_certs.h"
#include "test_process.h"

namespace ombrel::testmongo {

enum class TlsMode {
  kNone,        // plain listener only
  kServerOnly,  // plus a TLS listener that presents the test server certificate
  kMutual,      // plus a TLS listener that also requires a client certificate signed by the test CA
};

struct ServerOptions {
  TlsMode tls = TlsMode::kNone;
  // When user is set, the server requires SCRAM authentication with this user.
  std::string user;
  std::string password;
};

class TestServer {
 public:
  static Result<std::unique_ptr<TestServer>> Start(ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Stops the server (idempotent). Later connections are refused.
  void Stop();

  int port() const { return port_; }
  // "127.0.0.1:<port>" of the plain listener.
  std::string address() const;
  // "127.0.0.1:<port>" of the TLS listener (empty without TLS).
  std::string tls_address() const;
  int tls_port() const { return tls_port_; }
  // The certificates (generated per server when TLS is on).
  const TestCerts& certs() const { return certs_; }
  // The private temporary directory of this server (mode 0700).
  const std::string& dir() const { return dir_; }
  // The server's log so far (for failure messages).
  std::string Log() const;

  // Inserts documents written as MongoDB Extended JSON into db.coll.
  Error Insert(const std::string& db, const std::string& coll, const std::vector<std::string>& json_docs);
  // Runs a command written as Extended JSON on db; returns the reply as relaxed Extended JSON.
  Result<std::string> Command(const std::string& db, const std::string& json_command);
  // Reads all documents of db.coll as relaxed Extended JSON, in _id order.
  Result<std::vector<std::string>> FindAll(const std::string& db, const std::string& coll);

 private:
  TestServer() = default;
  Error launch(const ServerOptions& options);
  std::string uri() const;

  std::string dir_;
  std::string log_path_;
  std::unique_ptr<ChildProcess> process_ = std::make_unique<ChildProcess>();
  int port_ = 0;
  int tls_port_ = 0;
  ServerOptions options_;
  TestCerts certs_;
};

// A free TCP port on 127.0.0.1 at the time of the call (for servers that
// cannot report the port they picked).
Result<int> FreeLoopbackPort();

// Makes a private temporary directory (mode 0700) named after prefix.
Result<std::string> MakeTempDir(const std::string& prefix);

}  // namespace ombrel::testmongo
