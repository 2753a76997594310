// The packaged plugin in a bare root: a chroot holding only the executable,
// the glibc libraries it names (found by ldd, the loader included), the /etc
// files that name resolution reads, and the kernel's /proc (mounted read-only:
// start-up detection reads the executable's own path from /proc/self/exe, as
// on every machine a host runs on). No gRPC, OpenSSL, MongoDB driver or C++
// runtime is there, so anything the static link missed fails here.
//
// The test host starts it with the cookie and with a client certificate
// (automatic mutual TLS, so the generated server certificate and the TLS
// server are exercised), checks the health of data sources on the real test
// server over loopback (by name, through the root's /etc/hosts): plain, TLS
// with a CA and a client certificate, and SCRAM credentials; runs a QueryData
// whose frames pyarrow reads; and shuts it down, which must end it with
// status 0.
//
// "mongodb+srv://" connection strings are resolved inside the root too: its
// resolv.conf names a DNS server (dnsmasq) on a loopback address of the
// suite's own, serving the SRV and TXT records of test names under
// "ombrel.test" that point at the test servers.
//
// The executable is the one named by OMBREL_PLUGIN_EXE (scripts/test.sh sets
// it to the packaged one); without it, or without the privilege to chroot,
// the suite is skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "proto/backend.grpc.pb.h"
#include "reader_harness.h"
#include "test_host.h"
#include "test_process.h"
#include "test_server.h"

namespace ombrel::testmongo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kPluginId[] = "corvane-ombrel-datasource";
constexpr char kOk[] = "Plugin health check successful";
constexpr char kBadLogin[] = "The username and/or password cannot be verified.";

void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// "address:port" with the host part named "localhost", resolved inside the root.
std::string byName(int port) { return "localhost:" + std::to_string(port); }
std::string fast(const std::string& address) {
  return address + "/?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000";
}

// The bare root. The plugin's socket directory has one path that means the
// same directory inside the root and outside it: <root>/sock is, outside, a
// link to <root><root>/sock, which is where that same path leads inside.
class BareRoot {
 public:
  // Empty on success, else what went wrong.
  std::string Build(const std::string& executable) {
    auto dir = MakeTempDir("ombrel-chroot");
    if (!dir.ok()) return dir.error().message();
    root_ = *dir;
    ::chmod(root_.c_str(), 0755);
    fs::create_directories(root_ + "/plugin");
    fs::copy_file(executable, root_ + "/plugin/ombrel-datasource");

    // The libraries ldd names, each at its own path inside the root.
    FILE* ldd = ::popen(("ldd '" + executable + "' 2>&1").c_str(), "r");
    if (ldd == nullptr) return "ldd did not run";
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, ldd)) out.append(buf, n);
    if (::pclose(ldd) != 0) return "ldd failed: " + out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
      std::string path;
      if (w.size() >= 3 && w[1] == "=>" && w[2][0] == '/') path = w[2];
      if (!w.empty() && w[0][0] == '/') path = w[0];
      if (path.empty()) continue;  // the vDSO
      libraries_.push_back(fs::path(path).filename());
      fs::create_directories(root_ + fs::path(path).parent_path().string());
      fs::copy_file(fs::canonical(path), root_ + path);
    }

    writeFile(root_ + "/etc/nsswitch.conf", "hosts: files dns\n");
    writeFile(root_ + "/etc/hosts", "127.0.0.1 localhost\n");
    // glibc's resolver asks port 53 only: the DNS server gets a loopback
    // address of this run's own (127.53.x.y from the process id).
    const unsigned pid = static_cast<unsigned>(::getpid());
    dnsAddress_ = "127.53." + std::to_string((pid >> 8) & 255) + "." + std::to_string(2 + pid % 250);
    writeFile(root_ + "/etc/resolv.conf", "nameserver " + dnsAddress_ + "\noptions timeout:1 attempts:2\n");

    fs::create_directories(root_ + "/proc");
    if (::mount("proc", (root_ + "/proc").c_str(), "proc", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      return std::string("mount proc: ") + std::strerror(errno);
    }
    procMounted_ = true;

    fs::create_directories(root_ + root_ + "/sock");
    fs::create_directory_symlink(root_ + root_ + "/sock", root_ + "/sock");
    // The launcher the test host starts: the plugin, confined to the root.
    launcher_ = root_ + ".launch";
    writeFile(launcher_, "#!/bin/sh\nexec /usr/sbin/chroot '" + root_ + "' /plugin/ombrel-datasource\n",
              fs::perms(0755));
    return "";
  }

  ~BareRoot() {
    std::error_code ec;
    if (!launcher_.empty()) fs::remove(launcher_, ec);
    // Never walk into a /proc that is still mounted.
    if (procMounted_ && ::umount2((root_ + "/proc").c_str(), MNT_DETACH) != 0) return;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  const std::string& launcher() const { return launcher_; }
  std::string socketDir() const { return root_ + "/sock"; }
  const std::vector<std::string>& libraries() const { return libraries_; }
  // The address of the DNS server that the root's resolv.conf names.
  const std::string& dnsAddress() const { return dnsAddress_; }

 private:
  std::string root_;
  std::string dnsAddress_;
  std::string launcher_;
  std::vector<std::string> libraries_;
  bool procMounted_ = false;
};

// dnsmasq serving only the given records (its arguments, such as
// "--srv-host=..."), on address port 53, answering "no such name" for
// everything else under ombrel.test and nothing beyond.
class TestDns {
 public:
  ~TestDns() {
    process_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Empty on success, else what went wrong.
  std::string Start(const std::string& address, const std::vector<std::string>& records) {
    const char* dnsmasq = "/usr/sbin/dnsmasq";
    if (::access(dnsmasq, X_OK) != 0) return "no /usr/sbin/dnsmasq (scripts/setup.sh installs dnsmasq-base)";
    auto dir = MakeTempDir("ombrel-dns");
    if (!dir.ok()) return dir.error().message();
    dir_ = *dir;
    std::vector<std::string> args = {dnsmasq,          "--conf-file=/dev/null",   "--keep-in-foreground",
                                     "--log-facility=-", "--no-resolv",             "--no-hosts",
                                     "--bind-interfaces", "--listen-address=" + address, "--port=53",
                                     "--pid-file=",       "--local=/ombrel.test/"};
    args.insert(args.end(), records.begin(), records.end());
    if (Error err = process_.Start(args, dir_, dir_ + "/dnsmasq.log"); !err.ok()) return err.message();
    // Ready once it accepts TCP on port 53 (it opens UDP before).
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return "";
      if (!process_.Running()) break;
      ::usleep(20000);
    }
    return "dnsmasq did not start: " + ReadWholeFile(dir_ + "/dnsmasq.log");
  }

 private:
  ChildProcess process_;
  std::string dir_;
};

class ChrootE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* exe = std::getenv("OMBREL_PLUGIN_EXE");
    if (exe == nullptr || *exe == '\0') {
      skip_ = "OMBREL_PLUGIN_EXE names no packaged executable";
      return;
    }
    if (::geteuid() != 0) {
      skip_ = "chroot needs root";
      return;
    }
    root_ = new BareRoot();
    std::string err = root_->Build(exe);
    ASSERT_EQ(err, "");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // The environment of the host, with the socket directory inside the root.
  static std::map<std::string, std::string> hostEnvironment() {
    auto env = testhost::HostEnvironment();
    env["TMPDIR"] = root_->socketDir();
    return env;
  }

  // CheckHealth of the data source id with these settings.
  static pluginv2::CheckHealthResponse checkHealth(const std::shared_ptr<grpc::Channel>& channel, int64_t id,
                                                   const json& settings,
                                                   const std::map<std::string, std::string>& secure) {
    pluginv2::CheckHealthRequest req;
    auto* ds = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
    ds->set_id(id);
    ds->set_jsondata(settings.dump());
    ds->set_lastupdatedms(1000);
    for (const auto& [k, v] : secure) (*ds->mutable_decryptedsecurejsondata())[k] = v;
    req.mutable_plugincontext()->set_pluginid(kPluginId);
    pluginv2::CheckHealthResponse resp;
    auto ctx = testhost::ContextWithTimeout(std::chrono::milliseconds(30000));
    grpc::Status st = pluginv2::Diagnostics::NewStub(channel)->CheckHealth(ctx.get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  static inline std::string skip_;
  static inline BareRoot* root_ = nullptr;
};

// Only glibc is left to load: the root holds nothing else, and the plugin runs.
TEST_F(ChrootE2E, NeedsOnlyGlibcAndRefusesToRunWithoutTheCookie) {
  for (const std::string& lib : root_->libraries()) {
    SCOPED_TRACE(lib);
    bool glibc = false;
    for (const char* name : {"libc.so", "libm.so", "ld-linux", "libresolv.so", "libpthread.so", "libdl.so", "librt.so",
                             "libmvec.so"}) {
      glibc = glibc || lib.rfind(name, 0) == 0;
    }
    EXPECT_TRUE(glibc);
  }
  testhost::PluginProcess plugin;
  auto env = hostEnvironment();
  env.erase(testhost::kCookieKey);
  ASSERT_EQ(plugin.Start(root_->launcher(), env), "");
  EXPECT_EQ(plugin.WaitExit(), 1);
  EXPECT_EQ(plugin.StdoutText(), "");
  EXPECT_THAT(plugin.StderrText(),
              ::testing::EndsWith("This binary is a plugin. These are not meant to be executed directly.\n"
                                  "Please execute the program that consumes these plugins, which will\n"
                                  "load any plugins automatically\n"));
}

TEST_F(ChrootE2E, HealthQueryAndShutdown) {
  auto plain = TestServer::Start();
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  ServerOptions tlsOptions;
  tlsOptions.tls = TlsMode::kMutual;
  auto tls = TestServer::Start(tlsOptions);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  // A password outside ASCII: SCRAM-SHA-256 prepares it (SASLprep, ICU's
  // tables inside the executable) before hashing.
  ServerOptions scramOptions;
  scramOptions.user = "reader";
  scramOptions.password = "s\xc3\xa9same-\xc3\xb6" "ffne-dich";
  auto scram = TestServer::Start(scramOptions);
  ASSERT_TRUE(scram.ok()) << scram.error().message();
  ASSERT_TRUE((*plain)->Insert("shop", "orders",
                               {R"({"_id": 1, "item": "apple", "qty": 5, "ts": {"$date": "2024-05-01T10:00:00Z"}})",
                                R"({"_id": 2, "item": "pear", "qty": 2, "ts": {"$date": "2024-05-01T11:00:00Z"}})"})
                  .ok());

  testhost::ClientIdentity identity = testhost::ClientIdentity::Generate();
  ASSERT_EQ(identity.error, "");
  auto env = hostEnvironment();
  env["PLUGIN_CLIENT_CERT"] = identity.cert_pem;
  testhost::PluginProcess plugin;
  ASSERT_EQ(plugin.Start(root_->launcher(), env), "");
  auto handshake = plugin.WaitHandshake();
  ASSERT_TRUE(handshake.has_value()) << plugin.StderrText();
  EXPECT_NE(handshake->server_cert, "");
  auto channel = plugin.ConnectTls(&identity);

  // Health checks, one data source each.
  struct Case {
    const char* name;
    json settings;
    std::map<std::string, std::string> secure;
    std::string message;
  };
  const TestCerts& certs = (*tls)->certs();
  const std::string scramAddress = byName((*scram)->port());
  const Case cases[] = {
      {"plain", {{"connection", fast(byName((*plain)->port()))}}, {}, kOk},
      {"TLS with a CA and a client certificate",
       {{"connection", fast(byName((*tls)->tls_port()))},
        {"tlsAuthWithCACert", true},
        {"tlsAuth", true},
        {"serverName", kServerName}},
       {{"tlsCACert", certs.ca.cert_pem}, {"tlsClientCert", certs.client.cert_pem}, {"tlsClientKey", certs.client.key_pem}},
       kOk},
      {"SCRAM-SHA-256",
       {{"connection", fast(scramAddress) + "&authSource=admin&authMechanism=SCRAM-SHA-256"}, {"user", "reader"}},
       {{"password", scramOptions.password}},
       kOk},
      {"SCRAM-SHA-256, wrong password",
       {{"connection", fast(scramAddress) + "&authSource=admin&authMechanism=SCRAM-SHA-256"}, {"user", "reader"}},
       {{"password", "sesame"}},
       kBadLogin},
      {"SCRAM-SHA-1",
       {{"connection", fast(scramAddress) + "&authSource=admin&authMechanism=SCRAM-SHA-1"}, {"user", "reader"}},
       {{"password", scramOptions.password}},
       kOk},
  };
  auto diagnostics = pluginv2::Diagnostics::NewStub(channel);
  int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pluginv2::CheckHealthRequest req;
    auto* ds = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
    ds->set_id(id++);
    ds->set_jsondata(c.settings.dump());
    ds->set_lastupdatedms(1000);
    for (const auto& [k, v] : c.secure) (*ds->mutable_decryptedsecurejsondata())[k] = v;
    req.mutable_plugincontext()->set_pluginid(kPluginId);
    pluginv2::CheckHealthResponse resp;
    auto ctx = testhost::ContextWithTimeout(std::chrono::milliseconds(30000));
    grpc::Status st = diagnostics->CheckHealth(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.message(), c.message) << plugin.StderrText();
  }

  // A query, its frame read by pyarrow.
  pluginv2::QueryDataRequest req;
  auto* p = req.mutable_plugincontext();
  p->set_pluginid(kPluginId);
  auto* ds = p->mutable_datasourceinstancesettings();
  ds->set_id(100);
  ds->set_jsondata(json{{"connection", byName((*plain)->port()) + "/shop?serverSelectionTimeoutMS=3000"}}.dump());
  ds->set_lastupdatedms(1000);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_querytype("query");
  q->set_json(json{{"query", R"(shop.orders.find({}, {"item": 1, "qty": 1}).sort({"qty": -1}))"}}.dump());
  q->mutable_timerange()->set_fromepochms(1714555800000);
  q->mutable_timerange()->set_toepochms(1714563000000);
  pluginv2::QueryDataResponse resp;
  auto data = pluginv2::Data::NewStub(channel);
  auto ctx = testhost::ContextWithTimeout(std::chrono::milliseconds(30000));
  grpc::Status st = data->QueryData(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.responses().count("A"), 1u);
  const auto& r = resp.responses().at("A");
  EXPECT_EQ(r.error(), "");
  ASSERT_EQ(r.frames_size(), 1);
  json decoded = testing::ReadWithReader(testing::ArrowReader::kPyArrow, {{"A", r.frames(0)}});
  const json& frame = decoded["A"];
  ASSERT_TRUE(frame.contains("fields")) << decoded.dump();
  std::vector<std::string> names;
  for (const auto& f : frame["fields"]) names.push_back(f["name"].get<std::string>() + ":" + f["type"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"_id:float64", "item:utf8", "qty:float64"}));
  EXPECT_EQ(frame["rows"], 2);
  EXPECT_EQ(frame["columns"][1], json::array({"apple", "pear"}));

  ASSERT_TRUE(testhost::Shutdown(channel).ok());
  EXPECT_EQ(plugin.WaitExit(), 0) << plugin.StderrText();
  EXPECT_FALSE(fs::exists(handshake->address)) << "the socket is removed";
  EXPECT_EQ(plugin.StderrText().find(scramOptions.password), std::string::npos) << "the password is never logged";
}

// "mongodb+srv://" names resolved by the DNS server that the root's
// resolv.conf names: the SRV records give the hosts, the TXT record options,
// and TLS is on. Names without records, or whose records lead to a closed
// port, fail naming the host, never a secret.
TEST_F(ChrootE2E, SrvConnectionStrings) {
  ServerOptions tlsOptions;
  tlsOptions.tls = TlsMode::kMutual;
  tlsOptions.user = "reader";
  tlsOptions.password = "srv-secret-pw";
  auto tls = TestServer::Start(tlsOptions);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  ASSERT_TRUE((*tls)->Insert("shop", "orders", {R"({"_id": 1, "item": "apple"})", R"({"_id": 2, "item": "pear"})"}).ok());
  auto closed = FreeLoopbackPort();
  ASSERT_TRUE(closed.ok());
  const std::string tlsPort = std::to_string((*tls)->tls_port());
  const std::string closedPort = std::to_string(*closed);
  TestDns dns;
  ASSERT_EQ(dns.Start(root_->dnsAddress(),
                      {"--host-record=db.ombrel.test,127.0.0.1",
                       "--srv-host=_mongodb._tcp.cluster.ombrel.test,db.ombrel.test," + tlsPort,
                       "--txt-record=cluster.ombrel.test,authSource=admin",
                       // The same server without the TXT record: the user is looked for in "shop".
                       "--srv-host=_mongodb._tcp.notxt.ombrel.test,db.ombrel.test," + tlsPort,
                       "--srv-host=_mongodb._tcp.closed.ombrel.test,db.ombrel.test," + closedPort}),
            "");

  testhost::PluginProcess plugin;
  ASSERT_EQ(plugin.Start(root_->launcher(), hostEnvironment()), "");
  ASSERT_TRUE(plugin.WaitHandshake().has_value()) << plugin.StderrText();
  auto channel = plugin.Connect();

  const TestCerts& certs = (*tls)->certs();
  const std::string password = tlsOptions.password;
  const std::map<std::string, std::string> secure = {{"password", password},
                                                     {"tlsCACert", certs.ca.cert_pem},
                                                     {"tlsClientCert", certs.client.cert_pem},
                                                     {"tlsClientKey", certs.client.key_pem}};
  auto settings = [&](const std::string& name, const std::string& user) {
    json j = {{"connection", "mongodb+srv://" + name + "/shop?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000"},
              {"tlsAuthWithCACert", true},
              {"tlsAuth", true},
              {"serverName", kServerName}};
    if (!user.empty()) j["user"] = user;
    return j;
  };
  struct Case {
    const char* name;
    json settings;
    std::string message;
  };
  const Case cases[] = {
      {"SRV and TXT records of a TLS server", settings("cluster.ombrel.test", "reader"), kOk},
      {"no TXT record naming the authentication database",
       settings("notxt.ombrel.test", "reader"),
       "The username and/or password cannot be verified."},
      {"no records",
       settings("nosrv.ombrel.test", "reader"),
       "The host name nosrv.ombrel.test cannot be resolved. Double check the host name and/or DNS records."},
      {"records of a closed port",
       settings("closed.ombrel.test", "reader"),
       "The server db.ombrel.test:" + closedPort +
           " cannot be reached. Double check the host and port, and that the server is running."},
  };
  int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = checkHealth(channel, id++, c.settings, secure);
    EXPECT_EQ(resp.status(), c.message == kOk ? pluginv2::CheckHealthResponse::OK : pluginv2::CheckHealthResponse::ERROR);
    EXPECT_EQ(resp.message(), c.message) << plugin.StderrText();
  }

  // A query through the SRV name, its frame read by pyarrow.
  pluginv2::QueryDataRequest req;
  auto* p = req.mutable_plugincontext();
  p->set_pluginid(kPluginId);
  auto* ds = p->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_jsondata(cases[0].settings.dump());
  ds->set_lastupdatedms(1000);
  for (const auto& [k, v] : secure) (*ds->mutable_decryptedsecurejsondata())[k] = v;
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_querytype("query");
  q->set_json(json{{"query", R"(shop.orders.find({}, {"item": 1}).sort({"_id": 1}))"}}.dump());
  pluginv2::QueryDataResponse resp;
  auto ctx = testhost::ContextWithTimeout(std::chrono::milliseconds(30000));
  grpc::Status st = pluginv2::Data::NewStub(channel)->QueryData(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.responses().count("A"), 1u);
  const auto& r = resp.responses().at("A");
  EXPECT_EQ(r.error(), "");
  ASSERT_EQ(r.frames_size(), 1);
  json decoded = testing::ReadWithReader(testing::ArrowReader::kPyArrow, {{"A", r.frames(0)}});
  EXPECT_EQ(decoded["A"]["columns"][1], json::array({"apple", "pear"})) << decoded.dump();

  ASSERT_TRUE(testhost::Shutdown(channel).ok());
  EXPECT_EQ(plugin.WaitExit(), 0) << plugin.StderrText();
  EXPECT_EQ(plugin.StderrText().find(password), std::string::npos) << "the password is never logged";
}

}  // namespace
}  // namespace ombrel::testmongo
