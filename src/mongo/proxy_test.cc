// The secure SOCKS proxy dialer: environment, certificate checks, and real
// connections through stunnel (TLS 1.3, client certificate required) in front
// of dante (SOCKS5) to the test MongoDB-wire server.
#include "mongo/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <filesystem>
#include <optional>

#include "mongo/client.h"
#include "mongo/messages.h"
#include "test_proxy.h"
#include "test_server.h"

namespace ombrel::mongo {
namespace {

using ::testing::HasSubstr;
using testmongo::TestServer;
using testmongo::TestSocksProxy;

// The switch comes first, then the five settings in the order getConfigFromEnv checks them.
// MissingVariablesInOrder depends on this: setting number n is at index n + 1.
constexpr const char* kVars[] = {
    "CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT",
    "CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY",     "CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT",
    "CV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS",  "CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME",
};

// Clears the six variables for each test and restores them afterwards.
class ProxyEnvTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so values left by the shell or by another test
  // would otherwise decide the outcome here.
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
  }
  // A variable that was unset is unset again instead of being set to "", since the code under test
  // treats the two differently.
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  // Describes a complete, working proxy; tests call it first and then spoil or remove single
  // variables.
  void setAll(const TestSocksProxy& p) {
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true");
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", p.client_cert_path());
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", p.client_key_path());
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", p.ca_path());
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", p.address());
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", testmongo::kServerName);
  }

  // Names with their earlier values; nullopt stands for a variable that was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each of the three conditions is switched off in turn: no options, no variable, and a setting
// that is off while the variable holds each value.
TEST_F(ProxyEnvTest, EnabledNeedsOptionsSettingAndSwitch) {
  Options on;
  on.Enabled = true;
  Options off;
  EXPECT_FALSE(SecureSocksProxyEnabled(nullptr));
  EXPECT_FALSE(SecureSocksProxyEnabled(&on)) << "switch variable unset";
  struct Case {
    const char* value;
    bool want;
  };
  // The accepted spellings come first, then near misses: other words, an empty value, mixed case
  // and a leading space.
  const Case cases[] = {{"1", true},     {"t", true},      {"T", true},  {"TRUE", true}, {"true", true},
                        {"True", true},  {"0", false},     {"f", false}, {"", false},    {"yes", false},
                        {"tRuE", false}, {" true", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", c.value);
    EXPECT_EQ(SecureSocksProxyEnabled(&on), c.want);
    EXPECT_FALSE(SecureSocksProxyEnabled(&off));
  }
}

TEST_F(ProxyEnvTest, MissingVariablesInOrder) {
  const char* messages[] = {"missing client cert", "missing client key", "missing root ca", "missing proxy address",
                            "missing server name"};
  // In each round exactly `present` settings exist. With present = 2, the client cert and key are
  // there, so the root CA is the first one missing; the round then adds it for the next.
  for (int present = 0; present < 5; ++present) {
    SCOPED_TRACE(present);
    auto cfg = getConfigFromEnv();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), messages[present]);
    set(kVars[present + 1], "");  // present even when empty
  }
  // All five now exist but are empty, which is enough for the configuration to load. Building the
  // dialer still fails: the empty root CA list splits into one empty path, and opening that gives
  // "open : ".
  auto cfg = getConfigFromEnv();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  Options o;
  o.Enabled = true;
  auto d = NewSecureSocksProxyContextDialer(&o);
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().message(), HasSubstr("open : "));
}

// Builds dialers from certificate files written to a temporary directory, without a proxy running.
// Each test starts from a set of variables that works and changes one part of it.
class ProxyFilesTest : public ProxyEnvTest {
 protected:
  void SetUp() override {
    // The base must run first: it saves the old values and clears the variables that are filled in
    // below.
    ProxyEnvTest::SetUp();
    auto dir = testmongo::MakeTempDir("ombrel-proxy-files");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    auto certs = testmongo::GenerateTestCerts();
    ASSERT_TRUE(certs.ok());
    certs_ = *certs;
    write("ca.pem", certs_.ca.cert_pem);
    write("other.pem", certs_.other_ca.cert_pem);
    // Holds a valid CA certificate, but behind a key, to show that the first block alone decides.
    write("key-first.pem", certs_.ca.key_pem + certs_.ca.cert_pem);
    // Framed as a certificate, so it passes the check of the block type, but the body cannot be
    // parsed, so nothing is added to the store.
    write("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    write("client.pem", certs_.client.cert_pem);
    write("client.key", certs_.client.key_pem);
    write("other.key", certs_.other_client.key_pem);
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", path("client.pem"));
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", path("client.key"));
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", path("ca.pem"));
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "");
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ProxyEnvTest::TearDown();
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  void write(const char* name, const std::string& text) { ASSERT_TRUE(testmongo::WriteFile(path(name), text).ok()); }
  // Reads the environment anew on each call, so a test can change a variable and build again.
  // Success comes back as an empty Error.
  Error build() {
    Options o;
    o.Enabled = true;
    auto d = NewSecureSocksProxyContextDialer(&o);
    return d.ok() ? Error() : d.error();
  }

  std::string dir_;
  testmongo::TestCerts certs_;
};

TEST_F(ProxyFilesTest, RootCaFiles) {
  struct Case {
    std::string roots;
    std::string want;  // empty: success
  };
  // The third case has two spaces between valid paths, and the empty piece between them is what
  // fails. The two "root ca is invalid" cases differ: one file has a certificate after its key,
  // the other has none.
  const Case cases[] = {
      {path("ca.pem"), ""},
      {path("ca.pem") + " " + path("other.pem"), ""},
      {path("ca.pem") + "  " + path("other.pem"), "open : "},
      {path("missing.pem"), "open " + path("missing.pem") + ": No such file or directory"},
      {path("key-first.pem"), "root ca is invalid"},
      {path("client.key"), "root ca is invalid"},
      {path("broken.pem"), "failed to append CA certificate " + path("broken.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roots);
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", c.roots);
    Error err = build();
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      // Only the beginning is compared, because the case with the empty path leaves out the
      // system's reason.
      EXPECT_THAT(err.message(), ::testing::StartsWith(c.want));
    }
  }
}

// The steps build on each other through the environment. The right key is put back before the
// certificate is spoiled, so the last failure can only come from the certificate.
TEST_F(ProxyFilesTest, ClientKeyPair) {
  EXPECT_TRUE(build().ok());
  set("CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", path("other.key"));
  EXPECT_EQ(build().message(), "tls: private key does not match public key");
  set("CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", path("nope.key"));
  EXPECT_THAT(build().message(), ::testing::StartsWith("open " + path("nope.key")));
  set("CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", path("client.key"));
  set("CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", path("client.key"));
  // A key file in place of the certificate is readable but has no certificate block, so the search
  // for the leaf finds nothing.
  EXPECT_EQ(build().message(), "tls: failed to find any PEM data in certificate input");
}

TEST_F(ProxyFilesTest, EmptyProxyAddressFailsOnlyWhenDialing) {
  Options o;
  o.Enabled = true;
  auto d = NewSecureSocksProxyContextDialer(&o);
  ASSERT_TRUE(d.ok()) << d.error().message();
  // The two seconds are not used up: the address without a port is refused before any socket is
  // opened.
  auto conn = (*d)->DialContext("127.0.0.1", 27017, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  ASSERT_FALSE(conn.ok());
  // The proxy address is empty in both places where the message shows it, before "->" and after
  // "dial tcp".
  EXPECT_THAT(conn.error().message(), HasSubstr("socks connect tcp ->127.0.0.1:27017: dial tcp : missing port"));
}

// A SOCKS5 server that asks for username/password authentication (method 2)
// and records what the client offered and sent, then relays CONNECT to
// loopback targets. It stands in for dante only where dante cannot show the
// bytes: dante checks user names against the system's accounts.
class RecordingSocksServer {
 public:
  RecordingSocksServer() {
    // The port is left at 0, so the system picks a free one and getsockname reads it back. The
    // thread starts last, when the socket is listening and port_ is known.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RecordingSocksServer() {
    // Shutting down the listening socket makes a blocked accept4 return, which lets the join
    // finish. Once the acceptor has ended, no further workers can be added.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, as workers may still be adding lines.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  // Collects exactly n bytes, and fails when the peer closes or an error comes first. For n = 0 it
  // succeeds without reading, which the empty password in serve needs.
  static bool readN(int fd, uint8_t* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::recv(fd, buf + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(std::move(line));
  }
  void acceptLoop() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The descriptor and its worker are stored under one lock, so a descriptor in the list does
      // not lack its thread.
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // Plays the proxy's side of the exchange step by step and gives up at the first short read. What
  // the client sent is recorded before the next answer goes out, so the log follows the order of
  // the protocol.
  void serve(int fd) {
    uint8_t head[2];
    if (!readN(fd, head, 2)) return;
    // The second byte of the greeting is the number of methods, and that many bytes follow.
    std::vector<uint8_t> methods(head[1]);
    if (!readN(fd, methods.data(), methods.size())) return;
    std::string offered = "methods";
    for (uint8_t m : methods) offered += " " + std::to_string(m);
    record(offered);
    // Picks method 2 without looking at the offer, so the client has to go through the user name
    // exchange.
    uint8_t choose[2] = {5, 2};
    ::send(fd, choose, 2, MSG_NOSIGNAL);
    // The version and the user name's length arrive together; the password has a length byte of
    // its own after the name.
    uint8_t ver_ulen[2];
    if (!readN(fd, ver_ulen, 2)) return;
    std::string user(ver_ulen[1], '\0');
    if (!readN(fd, reinterpret_cast<uint8_t*>(user.data()), user.size())) return;
    uint8_t plen;
    if (!readN(fd, &plen, 1)) return;
    std::string pass(plen, '\0');
    if (!readN(fd, reinterpret_cast<uint8_t*>(pass.data()), pass.size())) return;
    record("auth version " + std::to_string(ver_ulen[0]) + " user " + user + " password [" + pass + "]");
    // The second byte, 0, means that the credentials are accepted, whatever they were.
    uint8_t ok[2] = {1, 0};
    ::send(fd, ok, 2, MSG_NOSIGNAL);
    uint8_t req[4];
    // Only address type 1, a literal IPv4 address, is served; the target is then 4 bytes of
    // address and 2 of port.
    if (!readN(fd, req, 4) || req[3] != 1) return;
    uint8_t target[6];
    if (!readN(fd, target, 6)) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, target, 4);
    // The port is already in network byte order, as sin_port wants it, so it is copied without
    // conversion.
    std::memcpy(&to.sin_port, target + 4, 2);
    // Recorded before the connection is tried, so the line is there even if the target refuses.
    record("connect " + std::to_string(ntohs(to.sin_port)));
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(up);
      return;
    }
    uint8_t reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    ::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
    relay(fd, up);
    ::close(up);
  }
  void relay(int a, int b) {
    char buf[16384];
    while (!stop_) {
      // The 200 ms limit lets the loop notice stop_ while both sides are silent. A hang-up also
      // sets revents; recv then returns 0 and ends the relay for both directions.
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 200) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (::send(i == 0 ? b : a, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the acceptor and the workers read it without the lock.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards the descriptors, the workers and the log.
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<std::string> log_;
};

TEST_F(ProxyEnvTest, UsernameAuthenticationCarriesTheDataSourceUid) {
  auto server = TestServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  // The proxy is started with this server's port, so the SOCKS bytes that have passed the TLS
  // layer end up in its log.
  RecordingSocksServer socks;
  auto proxy = TestSocksProxy::Start(socks.port());
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  setAll(**proxy);
  Settings s;
  s.Connection = (*server)->address() + "/?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000";
  s.SecureSocksProxyEnabled = true;
  s.DatasourceUID = "ds-uid-42";
  auto client = NewMongoClient(s);
  ASSERT_TRUE(client.ok()) << client.error().message();
  Error ping = (*client)->Ping(Context::Background());
  ASSERT_TRUE(ping.ok()) << ping.message();
  std::vector<std::string> log = socks.Log();
  // The driver may open more than one connection, so more lines than the three of the first
  // exchange are allowed.
  ASSERT_GE(log.size(), 3u);
  // The client offers both methods, since the greeting with credentials is {5, 2, 0, 2}.
  EXPECT_EQ(log[0], "methods 0 2");
  // The data source's UID serves as the user name, and the password is empty, sent as length 0.
  EXPECT_EQ(log[1], "auth version 1 user ds-uid-42 password []");
  EXPECT_EQ(log[2], "connect " + std::to_string((*server)->port()));
}

// Through the real proxy to the real server.
class ThroughProxyTest : public ProxyEnvTest {
 protected:
  void SetUp() override {
    // The environment is only cleared here; each test calls setAll itself, so it can choose what
    // the client sees.
    ProxyEnvTest::SetUp();
    auto s = TestServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Insert("db", "c", {R"({"_id": 1, "via": "proxy"})"}).ok());
    auto p = TestSocksProxy::Start();
    ASSERT_TRUE(p.ok()) << p.error().message();
    proxy_ = std::move(*p);
    // The limits of three seconds keep the tests that expect a failure short, where the driver's
    // own defaults would make them wait longer.
    settings_.Connection = server_->address() + "/db?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000";
    settings_.SecureSocksProxyEnabled = true;
    settings_.DatasourceUID = "ds-uid-1";
  }

  std::unique_ptr<TestServer> server_;
  std::unique_ptr<TestSocksProxy> proxy_;
  Settings settings_;
};

TEST_F(ThroughProxyTest, HealthAndQueryGoThroughTheProxy) {
  setAll(*proxy_);
  auto client = NewMongoClient(settings_);
  ASSERT_TRUE(client.ok()) << client.error().message();
  Error ping = (*client)->Ping(Context::Background());
  ASSERT_TRUE(ping.ok()) << ping.message() << "\n" << proxy_->SocksLog();
  bson_t filter = BSON_INITIALIZER;
  auto docs = (*client)->Find(Context::Background(), "db", "c", filter, nullptr);
  ASSERT_TRUE(docs.ok()) << docs.error().message();
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].ToJson(), R"({ "_id" : 1, "via" : "proxy" })");
  // A good answer alone would not show the route, since the server can also be reached directly.
  // The log entry, written with a dot before the port, shows that the proxy made the connection.
  EXPECT_THAT(proxy_->SocksLog(), HasSubstr("127.0.0.1." + std::to_string(server_->port())));

  // With the proxy gone, a fresh client of the same settings cannot reach the server.
  proxy_->Stop();
  // A new client is needed because the old one may still hold open connections. Creating it
  // succeeds, as that only loads settings and files; the missing proxy is noticed when Ping
  // connects.
  auto cut = NewMongoClient(settings_);
  ASSERT_TRUE(cut.ok());
  Error err = (*cut)->Ping(Context::Background());
  ASSERT_FALSE(err.ok());
}

TEST_F(ThroughProxyTest, OffInTheEnvironmentMeansDirect) {
  setAll(*proxy_);
  ::unsetenv("CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED");
  // With the proxy stopped, a ping that works can only have gone straight to the server, even
  // though the settings ask for the proxy.
  proxy_->Stop();  // a direct connection does not need it
  auto client = NewMongoClient(settings_);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE((*client)->Ping(Context::Background()).ok());
}

TEST_F(ThroughProxyTest, ProxyVerifiesBothSides) {
  struct Case {
    const char* name;
    std::string roots;
    std::string server_name;
    bool other_client;
    const char* want;
  };
  // The first two cases fail in our check of the proxy's certificate, so the exact cause is known.
  // In the third the proxy refuses us, and under TLS 1.3 that may show only after our side of the
  // handshake is done, so just the dialer's prefix is expected.
  const Case cases[] = {
      {"roots that did not sign the proxy", proxy_->other_ca_path(), testmongo::kServerName, false, "tls: failed to verify certificate"},
      {"server name not in the proxy certificate", proxy_->ca_path(), "elsewhere.example", false, "tls: failed to verify certificate"},
      {"client certificate the proxy does not trust", proxy_->ca_path(), testmongo::kServerName, true, "socks connect tcp "},
  };
  ASSERT_TRUE(testmongo::WriteFile(proxy_->dir() + "/other-client.pem", proxy_->certs().other_client.cert_pem).ok());
  ASSERT_TRUE(testmongo::WriteFile(proxy_->dir() + "/other-client.key", proxy_->certs().other_client.key_pem).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, so that the changes of the one before do not carry over.
    setAll(*proxy_);
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", c.roots);
    set("CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", c.server_name);
    if (c.other_client) {
      set("CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", proxy_->dir() + "/other-client.pem");
      set("CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", proxy_->dir() + "/other-client.key");
    }
    auto client = NewMongoClient(settings_);
    // The files themselves are valid, so the client can be created; the mismatch comes out only in
    // the handshake.
    ASSERT_TRUE(client.ok()) << client.error().message();
    Error err = (*client)->Ping(Context::Background());
    ASSERT_FALSE(err.ok());
    // The ping names the cause for the user; the proxy's own error is its cause.
    std::string chain;
    // The callback answers false for each error, so no match ends the walk early and the messages
    // of the whole chain are collected.
    err.Any([&](const Error& e) {
      chain += e.message() + " | ";
      return false;
    });
    EXPECT_THAT(chain, HasSubstr(c.want));
  }
}

TEST_F(ThroughProxyTest, ProxySetupErrorsFailClientCreation) {
  setAll(*proxy_);
  set("CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", proxy_->ca_path() + "  " + proxy_->ca_path());
  auto r = NewMongoClient(settings_);
  ASSERT_FALSE(r.ok());
  // The first path loads; the empty piece between the two spaces is what cannot be opened.
  EXPECT_EQ(r.error().message(), "open : No such file or directory");
  ::unsetenv("CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME");
  // The root CA list is still faulty, yet the missing variable is reported, because all variables
  // are checked before any file is opened.
  r = NewMongoClient(settings_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "missing server name");
}

// Two TLS sessions are nested here: the outer one to the proxy takes its certificates from the
// environment, the inner one to the server takes them from the settings. The server asks for a
// client certificate too, so both pairs must reach the right layer.
TEST_F(ThroughProxyTest, TlsToTheServerInsideTheTunnel) {
  testmongo::ServerOptions options;
  options.tls = testmongo::TlsMode::kMutual;
  auto tls_server = TestServer::Start(options);
  ASSERT_TRUE(tls_server.ok()) << tls_server.error().message();
  setAll(*proxy_);
  Settings s = settings_;
  s.Connection = (*tls_server)->tls_address() + "/?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000";
  s.TLSAuthWithCACert = true;
  s.TLSCACert = (*tls_server)->certs().ca.cert_pem;
  s.TLSAuth = true;
  s.TLSClientCert = (*tls_server)->certs().client.cert_pem;
  s.TLSClientKey = (*tls_server)->certs().client.key_pem;
  auto client = NewMongoClient(s);
  ASSERT_TRUE(client.ok()) << client.error().message();
  Error ping = (*client)->Ping(Context::Background());
  EXPECT_TRUE(ping.ok()) << ping.message();
  // The port in the proxy's log is the server's TLS port, so the inner session really ran through
  // the tunnel.
  EXPECT_THAT(proxy_->SocksLog(), HasSubstr("127.0.0.1." + std::to_string((*tls_server)->tls_port())));
}

}  // namespace
}  // namespace ombrel::mongo
