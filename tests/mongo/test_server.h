// A real MongoDB-wire server for tests, started on a free loopback port (the
// server picks it; we read it from its log) with a private temporary
// directory, and stopped (SIGTERM, then SIGKILL) with the directory removed
// when the TestServer is destroyed. If the test process dies first, the
// kernel kills the server (parent-death signal).
//
// Two servers (ServerOptions::kind):
// - FerretDB with its SQLite backend (the default): $OMBREL_FERRETDB, else
//   $OMBREL_TOOLS/bin/ferretdb, else ~/.cache/ombrel/bin/ferretdb
//   (scripts/setup.d/30-ferretdb.sh builds it). TLS and SCRAM on request.
// - mongo-java-server with its in-memory backend: $OMBREL_MONGO_JAVA_SERVER,
//   else bin/ombrel-mongo-java-server in the same tools folder
//   (scripts/setup.d/50-mongo-java-server.sh). Plain listener only: asking it
//   for TLS or a user fails at Start.
//
// Seeding and reading back go through the MongoDB C driver on the plain
// listener, so data reaches the server by its own protocol.
#pragma once

#include <sys/types.h>

#include <memory>
#include <ostream>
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

enum class ServerKind {
  kFerretDB,         // FerretDB, SQLite backend
  kMongoJavaServer,  // mongo-java-server, in-memory backend
};

// "FerretDB" or "MongoJavaServer" (test names use it).
const char* ServerKindName(ServerKind kind);
// How gtest prints a test parameter of this type.
inline void PrintTo(ServerKind kind, std::ostream* os) { *os << ServerKindName(kind); }

struct ServerOptions {
  ServerKind kind = ServerKind::kFerretDB;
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

  ServerKind kind() const { return options_.kind; }
  // The server process (for its CPU time in /proc).
  pid_t pid() const { return process_->pid(); }
  int port() const { return port_; }
  // "127.0.0.1:<port>" of the plain listener.
  std::string address() const;
  // "127.0.0.1:<port>" of the TLS listener (empty without TLS).
  std::string tls_address() const;
  int tls_port() const { return tls_port_; }
  // The certificates (generated per server when TLS is on).
  const TestCerts& certs() const { return certs_; }
  // The private temporary directory of this server (mode 0700): FerretDB's
  // data, the log of either.
  const std::string& dir() const { return dir_; }
  // The server's log so far (for failure messages).
  std::string Log() const;

  // Inserts documents written as MongoDB Extended JSON into db.coll.
  Error Insert(const std::string& db, const std::string& coll, const std::vector<std::string>& json_docs);
  // The same in one insert_many, which the driver splits into messages the
  // server takes: for seeding thousands of documents.
  Error InsertMany(const std::string& db, const std::string& coll, const std::vector<std::string>& json_docs);
  // Runs a command written as Extended JSON on db; returns the reply as relaxed Extended JSON.
  Result<std::string> Command(const std::string& db, const std::string& json_command);
  // Reads all documents of db.coll as relaxed Extended JSON, in _id order.
  Result<std::vector<std::string>> FindAll(const std::string& db, const std::string& coll);

 private:
  TestServer() = default;
  Error launch(const ServerOptions& options);
  // The command line of the server of options_.kind, its certificates and
  // files written into dir_.
  Result<std::vector<std::string>> ferretdbArgs();
  Result<std::vector<std::string>> mongoJavaServerArgs();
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
