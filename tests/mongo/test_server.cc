/*
 * Runs a MongoDB-compatible server as a child process and talks to it through libmongoc. launch
 * has a helper build the command line for the chosen kind, starts the process, reads the listening
 * ports from its log and then pings it until it answers. The helpers also set dir_ and log_path_,
 * so they must run before the process starts. Insert, InsertMany, Command and FindAll each open
 * their own client from uri(), which depends on port_ and options_.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ombrel::testmongo {
namespace {

// One deadline covers both waits in launch, for the listening line and for the ping.
constexpr auto kStartTimeout = std::chrono::seconds(30);

// A test tool: $variable when set, else bin/name in the tools folder.
std::string toolPath(const char* variable, const char* name) {
  // An empty variable counts as unset, here and for OMBREL_TOOLS. With both unset and HOME=/h, the
  // name "ferretdb" gives /h/.cache/ombrel/bin/ferretdb.
  if (const char* p = std::getenv(variable); p && *p) return p;
  if (const char* t = std::getenv("OMBREL_TOOLS"); t && *t) return std::string(t) + "/bin/" + name;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/ombrel/bin/" + name;
}

// What a server of kind is called in messages.
const char* displayName(ServerKind kind) {
  return kind == ServerKind::kFerretDB ? "ferretdb" : "mongo-java-server";
}

std::string readFile(const std::string& path) { return ReadWholeFile(path); }

// The port from a log line "Listening on <kind> 127.0.0.1:<port>...", 0 if
// absent. The launcher of mongo-java-server prints the same line.
int listenPort(const std::string& log, const std::string& kind) {
  std::string marker = "Listening on " + kind + " 127.0.0.1:";
  size_t at = log.find(marker);
  if (at == std::string::npos) return 0;
  // atoi stops at the first character that is not a digit, so whatever follows the port on the
  // line does no harm.
  return std::atoi(log.c_str() + at + marker.size());
}

// Lets unique_ptr own a client, so the early returns in the methods below release it.
struct ClientFree {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};

Result<std::unique_ptr<mongoc_client_t, ClientFree>> connect(const std::string& uri) {
  // Repeated calls are allowed; only the first one initialises the library.
  mongoc_init();
  bson_error_t err;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
  if (u == nullptr) return Error::New(std::string("test server uri: ") + err.message);
  mongoc_client_t* c = mongoc_client_new_from_uri_with_error(u, &err);
  // The client keeps its own copy of the URI, so this one is freed whether or not the client was
  // created.
  mongoc_uri_destroy(u);
  if (c == nullptr) return Error::New(std::string("test server client: ") + err.message);
  return std::unique_ptr<mongoc_client_t, ClientFree>(c);
}

// Keeps user names and passwords from being read as URI syntax: "p@ss/1" becomes "p%40ss%2F1". The
// loop variable is unsigned because isalnum must not get negative values and the shift must give
// an index from 0 to 15.
std::string percentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string relaxedJson(const bson_t* doc) {
  // The string is allocated by libbson and must go back through bson_free. A failed conversion
  // gives null, which becomes an empty string here.
  char* s = bson_as_relaxed_extended_json(doc, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

}  // namespace

Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so tmpl holds the real directory name
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::System(errno, "mkdtemp: " + std::string(std::strerror(errno)));
  return tmpl;
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. The
// socket is closed before returning so that the caller's own server can bind the port.
Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::System(errno, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Error::System(e, "bind loopback port");
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

const char* ServerKindName(ServerKind kind) {
  return kind == ServerKind::kFerretDB ? "FerretDB" : "MongoJavaServer";
}

Result<std::unique_ptr<TestServer>> TestServer::Start(ServerOptions options) {
  std::unique_ptr<TestServer> server(new TestServer());
  // On failure the server object is destroyed on return, and its log file with it, which is why
  // the errors from launch carry the log text.
  Error err = server->launch(options);
  if (!err.ok()) return err;
  return server;
}

Error TestServer::launch(const ServerOptions& options) {
  // Stored before anything else because ferretdbArgs, mongoJavaServerArgs and uri() read options_.
  options_ = options;
  const std::string name = displayName(options.kind);
  std::vector<std::string> args;
  if (options.kind == ServerKind::kFerretDB) {
    OMBREL_ASSIGN_OR_RETURN(args, ferretdbArgs());
  } else {
    OMBREL_ASSIGN_OR_RETURN(args, mongoJavaServerArgs());
  }
  OMBREL_RETURN_IF_ERROR(process_->Start(args, dir_, log_path_));

  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    // The whole log is read and searched again on each turn, so it does not matter in which order
    // the two listening lines appear.
    std::string log = readFile(log_path_);
    port_ = listenPort(log, "TCP");
    tls_port_ = listenPort(log, "TLS");
    bool ready = port_ != 0 && (options.tls == TlsMode::kNone || tls_port_ != 0);
    if (ready) break;
    // Without this check, a server that dies at once, for example on a bad argument, would be
    // reported only as a timeout after 30 seconds.
    if (!process_->Running()) return Error::New(name + " exited during start-up; log:\n" + log);
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      return Error::Timeout(name + " did not start listening in time; log:\n" + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The listener is up; wait until the backend answers a ping.
  while (true) {
    // Command connects through uri(), so it needs the port_ found above. When a user is configured
    // it also logs in, so a successful ping shows that the credentials work.
    auto r = Command("admin", R"({"ping": 1})");
    if (r.ok()) return Error();
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      return Error::Wrap(name + " did not answer a ping", r.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::vector<std::string>> TestServer::ferretdbArgs() {
  std::string binary = toolPath("OMBREL_FERRETDB", "ferretdb");
  // Checked before the directory is made, so a missing tool leaves nothing behind and gives a hint
  // instead of a failed exec.
  if (::access(binary.c_str(), X_OK) != 0) {
    return Error::New("ferretdb not found at " + binary + " (run scripts/setup.sh)");
  }
  OMBREL_ASSIGN_OR_RETURN(dir_, MakeTempDir("ombrel-ferretdb"));
  std::string data = dir_ + "/data";
  if (::mkdir(data.c_str(), 0700) != 0) return Error::System(errno, "mkdir " + data);
  log_path_ = dir_ + "/ferretdb.log";

  // Port 0 leaves the choice of port to the server, so tests running side by side do not collide;
  // launch learns the real number from the log.
  std::vector<std::string> args = {
      binary,
      "--handler=sqlite",
      "--sqlite-url=file:" + data + "/",
      "--state-dir=" + dir_,
      "--listen-addr=127.0.0.1:0",
      "--debug-addr=-",
      "--telemetry=disable",
      "--log-level=info",
      "--log-format=text",
  };
  // The TLS listener is added beside the plain one. uri() keeps using the plain port, so the
  // seeding and query helpers need no certificates in any TLS mode.
  if (options_.tls != TlsMode::kNone) {
    OMBREL_ASSIGN_OR_RETURN(certs_, GenerateTestCerts());
    OMBREL_RETURN_IF_ERROR(WriteFile(dir_ + "/server.pem", certs_.server.cert_pem));
    OMBREL_RETURN_IF_ERROR(WriteFile(dir_ + "/server.key", certs_.server.key_pem));
    args.push_back("--listen-tls=127.0.0.1:0");
    args.push_back("--listen-tls-cert-file=" + dir_ + "/server.pem");
    args.push_back("--listen-tls-key-file=" + dir_ + "/server.key");
    // Only mutual mode passes a CA file, against which the server checks client certificates.
    if (options_.tls == TlsMode::kMutual) {
      OMBREL_RETURN_IF_ERROR(WriteFile(dir_ + "/ca.pem", certs_.ca.cert_pem));
      args.push_back("--listen-tls-ca-file=" + dir_ + "/ca.pem");
    }
  }
  // The user is set up in the admin database, which matches the authSource=admin that uri() adds.
  if (!options_.user.empty()) {
    args.push_back("--test-enable-new-auth");
    args.push_back("--setup-database=admin");
    args.push_back("--setup-username=" + options_.user);
    args.push_back("--setup-password=" + options_.password);
  }
  return args;
}

Result<std::vector<std::string>> TestServer::mongoJavaServerArgs() {
  // The launcher serves the in-memory backend on a plain listener without
  // users; a test that needs more belongs on FerretDB.
  if (options_.tls != TlsMode::kNone) {
    return Error::New("mongo-java-server test server: no TLS listener (use FerretDB for TLS tests)");
  }
  if (!options_.user.empty()) {
    return Error::New("mongo-java-server test server: no authentication (use FerretDB for SCRAM tests)");
  }
  std::string launcher = toolPath("OMBREL_MONGO_JAVA_SERVER", "ombrel-mongo-java-server");
  if (::access(launcher.c_str(), X_OK) != 0) {
    return Error::New("mongo-java-server not found at " + launcher + " (run scripts/setup.sh)");
  }
  OMBREL_ASSIGN_OR_RETURN(dir_, MakeTempDir("ombrel-mongo-java-server"));
  log_path_ = dir_ + "/server.log";
  // The launcher gets no arguments; its port comes from the log line that listenPort looks for.
  return std::vector<std::string>{launcher};
}

TestServer::~TestServer() {
  // The server has its log and data in dir_, so it is stopped before the directory goes.
  Stop();
  if (!dir_.empty()) {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void TestServer::Stop() { process_->Stop(); }

std::string TestServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Empty when the server has no TLS listener, since tls_port_ is then 0.
std::string TestServer::tls_address() const {
  return tls_port_ ? "127.0.0.1:" + std::to_string(tls_port_) : std::string();
}

std::string TestServer::Log() const { return readFile(log_path_); }

std::string TestServer::uri() const {
  std::string u = "mongodb://";
  // Both parts are encoded separately, so the ":" between them and the "@" after them stay the
  // only separators: user "a" with password "b:c" gives "a:b%3Ac@".
  if (!options_.user.empty()) u += percentEncode(options_.user) + ":" + percentEncode(options_.password) + "@";
  u += address() + "/?serverSelectionTimeoutMS=5000&connectTimeoutMS=5000";
  if (!options_.user.empty()) u += "&authSource=admin";
  return u;
}

// Sends one request per document and stops at the first failure; documents inserted before it stay
// in the collection.
Error TestServer::Insert(const std::string& db, const std::string& coll, const std::vector<std::string>& json_docs) {
  OMBREL_ASSIGN_OR_RETURN(auto client, connect(uri()));
  mongoc_collection_t* c = mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str());
  Error result;
  for (const auto& json : json_docs) {
    bson_error_t err;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()),
                                     &err);
    if (doc == nullptr) {
      result = Error::New("seed document " + json + ": " + err.message);
      // Leaves the loop rather than the function, so that the collection handle is still
      // destroyed, and before its client.
      break;
    }
    bool ok = mongoc_collection_insert_one(c, doc, nullptr, nullptr, &err);
    bson_destroy(doc);
    if (!ok) {
      result = Error::New(std::string("seed insert: ") + err.message);
      break;
    }
  }
  mongoc_collection_destroy(c);
  return result;
}

// Parses all documents before connecting, so a malformed one means that nothing is inserted. An
// empty list succeeds without contacting the server.
Error TestServer::InsertMany(const std::string& db, const std::string& coll,
                             const std::vector<std::string>& json_docs) {
  if (json_docs.empty()) return Error();
  // A plain array: bson_t's alignment attribute makes it a poor template argument.
  auto** docs = static_cast<bson_t**>(bson_malloc0(json_docs.size() * sizeof(bson_t*)));
  size_t parsed = 0;
  Error result;
  for (const auto& json : json_docs) {
    bson_error_t err;
    // parsed counts the documents owned by the array. If the third of five is malformed, its slot
    // is null, parsed stays 2, and the clean-up loop frees slots 0 and 1.
    docs[parsed] = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                      static_cast<ssize_t>(json.size()), &err);
    if (docs[parsed] == nullptr) {
      result = Error::New("seed document " + json + ": " + err.message);
      break;
    }
    ++parsed;
  }
  if (result.ok()) {
    auto client = connect(uri());
    if (!client.ok()) {
      result = client.error();
    } else {
      mongoc_collection_t* c = mongoc_client_get_collection(client->get(), db.c_str(), coll.c_str());
      bson_error_t err;
      if (!mongoc_collection_insert_many(c, const_cast<const bson_t**>(docs), parsed, nullptr, nullptr, &err)) {
        result = Error::New(std::string("seed insert: ") + err.message);
      }
      mongoc_collection_destroy(c);
    }
  }
  for (size_t i = 0; i < parsed; ++i) bson_destroy(docs[i]);
  bson_free(docs);
  return result;
}

// Returns the server's reply as relaxed extended JSON. A command that the server rejects comes
// back as an error, not as a reply.
Result<std::string> TestServer::Command(const std::string& db, const std::string& json_command) {
  OMBREL_ASSIGN_OR_RETURN(auto client, connect(uri()));
  bson_error_t err;
  bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(json_command.data()),
                                   static_cast<ssize_t>(json_command.size()), &err);
  if (cmd == nullptr) return Error::New("command " + json_command + ": " + err.message);
  bson_t reply;
  bool ok = mongoc_client_command_simple(client.get(), db.c_str(), cmd, nullptr, &reply, &err);
  bson_destroy(cmd);
  // The driver initialises reply even when the command fails, so it is converted and destroyed
  // before ok is looked at.
  std::string text = relaxedJson(&reply);
  bson_destroy(&reply);
  if (!ok) return Error::New(std::string("command: ") + err.message);
  return text;
}

Result<std::vector<std::string>> TestServer::FindAll(const std::string& db, const std::string& coll) {
  OMBREL_ASSIGN_OR_RETURN(auto client, connect(uri()));
  mongoc_collection_t* c = mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str());
  bson_t filter = BSON_INITIALIZER;
  // Sorting by _id gives tests a fixed order that does not depend on how the server stores the
  // documents.
  bson_t* opts = BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, &filter, opts, nullptr);
  std::vector<std::string> out;
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) out.push_back(relaxedJson(doc));
  bson_error_t err;
  // mongoc_cursor_next returns false both at the end and on an error, so the cursor has to be
  // asked which it was, before it is destroyed. On an error the documents read so far are
  // discarded.
  bool failed = mongoc_cursor_error(cursor, &err);
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(&filter);
  mongoc_collection_destroy(c);
  if (failed) return Error::New(std::string("find: ") + err.message);
  return out;
}

}  // namespace ombrel::testmongo
