// Standalone mode end to end: the real executable, copied under a name of its
// own into a temporary plugin directory (so that removing "other copies" can
// only ever find this test's processes), started by hand with -standalone
// -debug and as the host starts it, against the real MongoDB-wire server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "proto/backend.grpc.pb.h"
#include "reader_harness.h"
#include "test_host.h"
#include "test_server.h"

namespace ombrel::testmongo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::milliseconds;
using testhost::PluginProcess;

constexpr char kPluginId[] = "corvane-ombrel-datasource";

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A temporary plugin directory holding a copy of the executable under a name
// of its own and (unless told otherwise) a plugin.json naming it.
class PluginDir {
 public:
  explicit PluginDir(bool withManifest = true) {
    static std::atomic<int> counter{0};
    std::string name = "ombrel-sa-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    char tmpl[] = "/tmp/ombrel-standalone-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    exe_ = dir_ / name;
    std::error_code ec;
    fs::create_hard_link(OMBREL_PLUGIN_EXE, exe_, ec);
    if (ec) fs::copy_file(OMBREL_PLUGIN_EXE, exe_);
    if (withManifest) writeFile(dir_ / "plugin.json", json{{"id", kPluginId}, {"executable", name}}.dump());
  }
  ~PluginDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  std::string exe() const { return exe_.string(); }
  std::string name() const { return exe_.filename().string(); }

 private:
  fs::path dir_;
  fs::path exe_;
};

int fileMode(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Starts a standalone copy by hand (-standalone -debug, working directory
// dir) and waits until it serves.
void startStandalone(PluginProcess& p, const PluginDir& d) {
  ASSERT_EQ(p.Start(d.exe(), {{"PATH", "/usr/bin:/bin"}}, {"-standalone", "-debug"}, d.dir().string()), "");
  ASSERT_TRUE(p.WaitForMessage("Standalone plugin server").has_value()) << p.StderrText();
}

// A channel to a TCP address as a host dials it (":PORT" is this machine).
std::shared_ptr<grpc::Channel> dial(const std::string& address) {
  std::string target = !address.empty() && address[0] == ':' ? "localhost" + address : address;
  return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
}

pluginv2::PluginContext pluginContext(const TestServer& server) {
  pluginv2::PluginContext p;
  p.set_orgid(1);
  p.set_pluginid(kPluginId);
  auto* ds = p.mutable_datasourceinstancesettings();
  ds->set_id(3);
  ds->set_uid("uid-3");
  ds->set_jsondata(json{{"connection", server.address() + "/plant?serverSelectionTimeoutMS=3000"}}.dump());
  ds->set_lastupdatedms(1000);
  return p;
}

// CheckHealth and one QueryData through channel; the frames are read by pyarrow.
void expectServes(const std::shared_ptr<grpc::Channel>& channel, const TestServer& server) {
  pluginv2::CheckHealthRequest health;
  *health.mutable_plugincontext() = pluginContext(server);
  pluginv2::CheckHealthResponse healthResp;
  auto ctx = testhost::ContextWithTimeout(milliseconds(20000));
  // The copy announces itself (log line, files) just before it listens.
  ctx->set_wait_for_ready(true);
  grpc::Status st = pluginv2::Diagnostics::NewStub(channel)->CheckHealth(ctx.get(), health, &healthResp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(healthResp.status(), pluginv2::CheckHealthResponse::OK) << healthResp.message();

  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext(server);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(json{{"query", "plant.machines.find({}).sort({_id: 1})"}}.dump());
  pluginv2::QueryDataResponse resp;
  auto qctx = testhost::ContextWithTimeout(milliseconds(20000));
  st = pluginv2::Data::NewStub(channel)->QueryData(qctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const auto& r = resp.responses().at("A");
  EXPECT_EQ(r.error(), "");
  ASSERT_EQ(r.frames_size(), 1);
  json frames = testing::ReadWithReader(testing::ArrowReader::kPyArrow, {{"A", r.frames(0)}});
  const json& frame = frames["A"];
  ASSERT_EQ(frame["fields"].size(), 1u) << frames.dump();
  EXPECT_EQ(frame["fields"][0]["name"], "name");
  EXPECT_EQ(frame["columns"][0], json::array({"press", "lathe"})) << frames.dump();
}

class StandaloneE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // "localhost:PORT" is resolved by the system's resolver: c-ares, gRPC's
    // default, leaves an allocation per look-up that the leak checker reports.
    ::setenv("GRPC_DNS_RESOLVER", "native", 0);
    auto server = TestServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = server->release();
    ASSERT_TRUE(server_->Insert("plant", "machines", {R"({"_id": 1, "name": "press"})", R"({"_id": 2, "name": "lathe"})"})
                    .ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline TestServer* server_ = nullptr;
};

TEST_F(StandaloneE2E, DebugCopyServesOverTcpAndTheHostStartedCopyPointsAtIt) {
  PluginDir d;
  PluginProcess standalone;
  startStandalone(standalone, d);

  // Both files, owner-only, naming this copy and a free port.
  std::string address = readFile(d.dir() / "standalone.txt");
  ASSERT_EQ(address.rfind(':', 0), 0u) << address;
  EXPECT_EQ(readFile(d.dir() / "pid.txt"), std::to_string(standalone.pid()));
  EXPECT_EQ(fileMode(d.dir() / "standalone.txt"), 0600);
  EXPECT_EQ(fileMode(d.dir() / "pid.txt"), 0600);
  expectServes(dial(address), *server_);

  // The host starts the plugin: it finds the live copy and only points at it.
  PluginProcess located;
  ASSERT_EQ(located.Start(d.exe(), testhost::HostEnvironment()), "");
  auto hs = located.WaitHandshake();
  ASSERT_TRUE(hs.has_value()) << located.StdoutText() << located.StderrText();
  EXPECT_EQ(located.handshake_line(), "1|2|tcp|" + address + "|grpc");
  expectServes(located.Connect(), *server_);
  // Then one line every 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (located.StdoutText().find("] using address: " + address + "\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_NE(located.StdoutText().find("] using address: " + address + "\n"), std::string::npos)
      << located.StdoutText();
  located.Signal(SIGKILL);
  located.WaitExit();

  // SIGTERM ends the standalone copy cleanly and removes its files.
  standalone.Signal(SIGTERM);
  EXPECT_EQ(standalone.WaitExit(), 0) << standalone.StderrText();
  EXPECT_FALSE(fs::exists(d.dir() / "standalone.txt"));
  EXPECT_FALSE(fs::exists(d.dir() / "pid.txt"));
  EXPECT_TRUE(standalone.WaitForMessage("Cleaning up standalone address and pid files").has_value());
}

TEST_F(StandaloneE2E, ADeadRecordedCopyMeansNormalServing) {
  PluginDir d;
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  writeFile(d.dir() / "standalone.txt", ":1\n");
  writeFile(d.dir() / "pid.txt", std::to_string(dead) + "\n");

  PluginProcess p;
  ASSERT_EQ(p.Start(d.exe(), testhost::HostEnvironment()), "");
  auto hs = p.WaitHandshake();
  ASSERT_TRUE(hs.has_value()) << p.StderrText();
  EXPECT_EQ(hs->network, "unix");
  expectServes(p.Connect(), *server_);
  testhost::Shutdown(p.Connect());
  EXPECT_EQ(p.WaitExit(), 0);
}

TEST_F(StandaloneE2E, StartFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool manifest;
    std::map<std::string, std::string> files;
    int status;
    std::string stderrText;  // expected within standard error
  };
  const Case cases[] = {
      {"pid file with letters", {}, true, {{"standalone.txt", ":1"}, {"pid.txt", "abc"}}, 1,
       R"("could not parse pid: parsing \"abc\": invalid syntax")"},
      {"standalone without an address", {"-standalone"}, true, {}, 1, R"("standalone address must be specified")"},
      {"unknown flag", {"-nosuch"}, true, {}, 2, "flag provided but not defined: -nosuch\nUsage of "},
      {"flag value that is no boolean", {"--standalone=yes"}, true, {}, 2,
       "invalid boolean value \"yes\" for -standalone: parse error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginDir d(c.manifest);
    for (const auto& [file, text] : c.files) writeFile(d.dir() / file, text);
    // The working directory holds no plugin.json either.
    PluginProcess p;
    ASSERT_EQ(p.Start(d.exe(), testhost::HostEnvironment(), c.args, "/"), "");
    EXPECT_EQ(p.WaitExit(), c.status);
    EXPECT_NE(p.StderrText().find(c.stderrText), std::string::npos) << p.StderrText();
    EXPECT_EQ(p.StdoutText(), "");
  }

  // Debugger mode without a plugin.json in any of the four places, in order;
  // started from a "pkg" directory, whose parent stands for the working
  // directory.
  PluginDir d(false);
  fs::create_directory(d.dir() / "pkg");
  PluginProcess p;
  ASSERT_EQ(p.Start(d.exe(), {}, {"-standalone", "-debug"}, (d.dir() / "pkg").string()), "");
  EXPECT_EQ(p.WaitExit(), 1);
  std::string want = "can not find plugin.json in: [" + (d.dir() / "plugin.json").string() + " " +
                     (d.dir().parent_path() / "dist/plugin.json").string() + " " +
                     (d.dir() / "dist/plugin.json").string() + " " + (d.dir() / "plugin.json").string() + "]";
  EXPECT_NE(p.StderrText().find(want), std::string::npos) << p.StderrText();
}

// A signal that arrives while the copy is still starting (its files just
// written, the server not yet listening) ends it cleanly, files removed.
TEST_F(StandaloneE2E, ASignalDuringTheStartStillCleansUp) {
  PluginDir d;
  PluginProcess p;
  ASSERT_EQ(p.Start(d.exe(), {{"PATH", "/usr/bin:/bin"}}, {"-standalone", "-debug"}, d.dir().string()), "");
  ASSERT_TRUE(p.WaitForMessage("Creating standalone address and pid files").has_value()) << p.StderrText();
  p.Signal(SIGINT);
  EXPECT_EQ(p.WaitExit(), 0) << p.StderrText();
  EXPECT_FALSE(fs::exists(d.dir() / "standalone.txt"));
  EXPECT_FALSE(fs::exists(d.dir() / "pid.txt"));
}

TEST_F(StandaloneE2E, ANewDebugCopyEndsTheOldOneAndNothingElse) {
  PluginDir d;
  PluginProcess first;
  startStandalone(first, d);
  // A process whose command line merely mentions the executable's name.
  PluginProcess bystander;
  ASSERT_EQ(bystander.Start("/usr/bin/python3", {{"PATH", "/usr/bin:/bin"}},
                            {"-c", "import time; time.sleep(60)", d.name()}),
            "");

  PluginProcess second;
  startStandalone(second, d);
  EXPECT_EQ(first.WaitExit(), 128 + SIGKILL);
  EXPECT_NE(second.StderrText().find("Killing process: " + std::to_string(first.pid())), std::string::npos)
      << second.StderrText();
  EXPECT_TRUE(bystander.running());
  EXPECT_EQ(readFile(d.dir() / "pid.txt"), std::to_string(second.pid()));

  second.Signal(SIGINT);
  EXPECT_EQ(second.WaitExit(), 0) << second.StderrText();
  EXPECT_TRUE(bystander.running());
  bystander.Signal(SIGKILL);
  bystander.WaitExit();
}

}  // namespace
}  // namespace ombrel::testmongo
