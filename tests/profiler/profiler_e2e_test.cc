// The profiling endpoint of the real executable, started as the host starts
// it: its HTTP paths over real connections, a CPU profile taken under load
// and read by Debian's google-pprof, the loopback-only listener, a taken port,
// and which variables switch it on.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "proto/backend.grpc.pb.h"
#include "test_host.h"

namespace ombrel::testhost {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kPluginId = "corvane-ombrel-datasource";

// A listening socket on 127.0.0.1 at a port the system picks; port 0 if none.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// A port that was free a moment ago.
std::string freePort() { return std::to_string(Listener().port); }

// Connects to address:port; the errno of the failure, 0 on success.
int connectTo(in_addr address, const std::string& port, int* fdOut = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = address;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  int err = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  if (err == 0 && fdOut != nullptr) {
    *fdOut = fd;
  } else {
    close(fd);
  }
  return err;
}

in_addr loopback() {
  in_addr a{};
  a.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// One HTTP/1.0 request to 127.0.0.1:port; the server closes after answering.
HttpAnswer httpRequest(const std::string& port, const std::string& method, const std::string& target,
                       const std::string& body = "") {
  HttpAnswer answer;
  int fd = -1;
  if (connectTo(loopback(), port, &fd) != 0) return answer;
  std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\n";
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t split = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || split == std::string::npos) return answer;
  answer.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  answer.head = raw.substr(0, split);
  answer.body = raw.substr(split + 4);
  return answer;
}

// Runs a shell command; its standard output (and error, when merged by the
// command) and exit status.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Whether the executable carries a symbol table (the packaged build is
// stripped: its profiles show addresses only).
bool hasSymbolTable(const std::string& exe) {
  auto [code, out] = run("readelf -S '" + exe + "' 2>/dev/null");
  return code == 0 && out.find(".symtab") != std::string::npos;
}

class ProfilerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ombrel-profiler-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    tmp_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  // Starts the plugin with the host's environment plus extra, and waits for
  // its handshake.
  void Start(const std::map<std::string, std::string>& extra, const std::vector<std::string>& args = {}) {
    std::map<std::string, std::string> env = HostEnvironment();
    env["TMPDIR"] = tmp_ + "/plugin";
    std::filesystem::create_directory(env["TMPDIR"]);
    for (const auto& [k, v] : extra) env[k] = v;
    ASSERT_EQ(plugin_.Start(OMBREL_PLUGIN_EXE, env, args), "");
    ASSERT_TRUE(plugin_.WaitHandshake().has_value()) << plugin_.StderrText();
  }

  // Starts the plugin with profiling on at a free port and waits until the
  // port takes connections.
  void StartProfiled(const std::vector<std::string>& args = {}) {
    port_ = freePort();
    Start({{"CV_PLUGIN_PROFILING_ENABLED", "true"}, {"CV_PLUGIN_PROFILING_PORT", port_}}, args);
    auto info = plugin_.WaitForRecord(
        [](const json& r) { return r.value("@message", "") == "Profiler" && r.value("@level", "") == "info"; });
    ASSERT_TRUE(info.has_value()) << plugin_.StderrText();
    ASSERT_EQ((*info)["port"], port_);
    // The server binds in a thread of its own, after the log line.
    for (int attempt = 0; connectTo(loopback(), port_) != 0; ++attempt) {
      ASSERT_LT(attempt, 200) << "the profiler never listened; stderr:\n" << plugin_.StderrText();
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  std::string tmp_;
  std::string port_;
  PluginProcess plugin_;
};

TEST_F(ProfilerE2E, ServesItsPaths) {
  ASSERT_NO_FATAL_FAILURE(StartProfiled({"profiler-e2e", "two words"}));
  const std::string cmdline = std::string(OMBREL_PLUGIN_EXE) + '\0' + "profiler-e2e" + '\0' + "two words";
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;
    std::string body;  // the whole body, or a part of it when partial
    bool partial;
  };
  const Case cases[] = {
      {"GET", "/debug/pprof/", 200, "text/html", "<a href=\"profile?seconds=30\">profile</a>", true},
      {"GET", "/debug/pprof/cmdline", 200, "text/plain", cmdline, false},
      {"GET", "/debug/pprof/symbol", 200, "text/plain", "num_symbols: 1\n", false},
      {"POST", "/debug/pprof/symbol", 200, "text/plain", "num_symbols: 1\n", false},
      {"GET", "/debug/pprof/trace?seconds=1", 501, "text/plain", "execution traces are not available", true},
      {"GET", "/debug/pprof/heap", 501, "text/plain", "not available", true},
      {"GET", "/debug/pprof/goroutine", 501, "text/plain", "not available", true},
      {"GET", "/debug/pprof/nothing", 404, "text/plain", "Unknown profile\n", false},
      {"GET", "/metrics", 404, "text/plain", "404 page not found\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpAnswer a = httpRequest(port_, c.method, c.target, c.method == std::string("POST") ? "0x1+0x2" : "");
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_THAT(a.head, HasSubstr(std::string("Content-Type: ") + c.contentType));
    if (c.partial) {
      EXPECT_THAT(a.body, HasSubstr(c.body));
    } else {
      EXPECT_EQ(a.body, c.body);
    }
  }
  EXPECT_TRUE(plugin_.running());
}

TEST_F(ProfilerE2E, NotReachableBeyondLoopback) {
  ASSERT_NO_FATAL_FAILURE(StartProfiled());
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::vector<in_addr> others;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    in_addr a = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) != 127) others.push_back(a);
  }
  freeifaddrs(list);
  if (others.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides the loopback interface";
  for (in_addr a : others) {
    SCOPED_TRACE(inet_ntoa(a));
    EXPECT_EQ(connectTo(a, port_), ECONNREFUSED);
  }
  EXPECT_EQ(connectTo(loopback(), port_), 0);
}

TEST_F(ProfilerE2E, CpuProfileUnderLoadReadByGooglePprof) {
  ASSERT_NO_FATAL_FAILURE(StartProfiled());
  const std::string exe = OMBREL_PLUGIN_EXE;

  // Load on the plugin's own code while the profiles are taken: queries that
  // its parser reads up to a mistake near their end.
  auto channel = plugin_.Connect();
  std::atomic<bool> stop{false};
  auto load = [&] {
    auto data = pluginv2::Data::NewStub(channel);
    pluginv2::PluginContext context;
    context.set_orgid(1);
    context.set_pluginid(kPluginId);
    context.mutable_datasourceinstancesettings()->set_id(7);
    context.mutable_datasourceinstancesettings()->set_uid("profiled");
    context.mutable_datasourceinstancesettings()->set_jsondata(
        json{{"connection", "mongodb://127.0.0.1:1/db?serverSelectionTimeoutMS=100"}}.dump());
    while (!stop) {
      pluginv2::QueryDataRequest req;
      *req.mutable_plugincontext() = context;
      for (int q = 0; q < 20; ++q) {
        auto* dq = req.add_queries();
        dq->set_refid(std::to_string(q));
        dq->set_json(json{{"query", "db.readings.aggregate([{\"$match\": {\"a\": [1, 2, {\"b\": \"c\"}]}}, {\"$sort\": "
                                    "{\"t\": 1}}, {\"$project\": {\"a\": 1, \"b\": ,}}])"}}
                         .dump());
      }
      pluginv2::QueryDataResponse resp;
      auto ctx = ContextWithTimeout();
      (void)data->QueryData(ctx.get(), req, &resp);
    }
  };
  std::thread loaders[] = {std::thread(load), std::thread(load)};

  HttpAnswer profile = httpRequest(port_, "GET", "/debug/pprof/profile?seconds=2");
  const std::string file = tmp_ + "/cpu.prof";
  std::ofstream(file, std::ios::binary) << profile.body;
  // pprof fetches the profile, the program name and the symbols itself.
  auto [urlCode, urlText] = run("PPROF_TMPDIR='" + tmp_ + "' google-pprof --text --seconds=2 http://127.0.0.1:" +
                                port_ + "/debug/pprof/profile 2>&1");
  stop = true;
  for (auto& t : loaders) t.join();

  EXPECT_EQ(profile.status, 200) << profile.head << profile.body;
  EXPECT_THAT(profile.head, HasSubstr("Content-Type: application/octet-stream"));
  auto [fileCode, fileText] = run("google-pprof --text '" + exe + "' '" + file + "' 2>&1");
  EXPECT_EQ(fileCode, 0) << fileText;
  EXPECT_THAT(fileText, HasSubstr("Total: "));
  EXPECT_EQ(urlCode, 0) << urlText;
  EXPECT_THAT(urlText, HasSubstr("Total: "));
  if (hasSymbolTable(exe)) {
    EXPECT_THAT(fileText, HasSubstr("ombrel::")) << fileText;
    EXPECT_THAT(urlText, HasSubstr("ombrel::")) << urlText;
  }
  // The profiles' private files are gone (the plugin's socket stays).
  for (const auto& entry : std::filesystem::directory_iterator(tmp_ + "/plugin")) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::StartsWith("ombrel-cpu-")));
  }
}

TEST_F(ProfilerE2E, TakenPortLogsTheErrorAndThePluginKeepsServing) {
  Listener taken;
  ASSERT_NE(taken.port, 0);
  const std::string port = std::to_string(taken.port);
  Start({{"CV_PLUGIN_PROFILING_ENABLED", "true"}, {"CV_PLUGIN_PROFILING_PORT", port}});
  auto error = plugin_.WaitForMessage("Error Running profiler");
  ASSERT_TRUE(error.has_value()) << plugin_.StderrText();
  EXPECT_EQ((*error)["@level"], "error");
  EXPECT_THAT((*error)["error"].get<std::string>(), HasSubstr("127.0.0.1:" + port));
  EXPECT_THAT((*error)["error"].get<std::string>(), HasSubstr("Address already in use"));
  EXPECT_EQ(CheckServing(plugin_.Connect(), "plugin"), "SERVING");
  EXPECT_TRUE(plugin_.running());
}

TEST_F(ProfilerE2E, WhichVariablesSwitchItOn) {
  // Held while the cases run: two distinct ports, which the plugin finds
  // taken (it logs so); only its Profiler lines are looked at here.
  Listener firstTaken, secondTaken;
  const std::string first = std::to_string(firstTaken.port), second = std::to_string(secondTaken.port);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool enabled;
    std::string port;
  };
  const Case cases[] = {
      {"another plugin selected wins over enabled",
       {{"CV_PLUGINS_PROFILER", "other-datasource"}, {"CV_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       ""},
      // The Profiler line names the default port; whether 6060 is free on
      // this machine does not matter here.
      {"no port variable", {{"CV_PLUGIN_PROFILING_ENABLED", "true"}}, true, "6060"},
      {"this plugin selected, the first port variable wins",
       {{"CV_PLUGINS_PROFILER", kPluginId}, {"CV_PLUGINS_PROFILER_PORT", first}, {"CV_PLUGIN_PROFILING_PORT", second}},
       true,
       first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginProcess plugin;
    std::map<std::string, std::string> env = HostEnvironment();
    for (const auto& [k, v] : c.env) env[k] = v;
    ASSERT_EQ(plugin.Start(OMBREL_PLUGIN_EXE, env), "");
    // Logged after the profiler's lines, on the same stream.
    ASSERT_TRUE(plugin.WaitForMessage("Serving plugin").has_value()) << plugin.StderrText();
    std::vector<json> lines;
    for (const json& r : plugin.StderrRecords()) {
      if (r.value("@message", "") == "Profiler") lines.push_back(r);
    }
    ASSERT_EQ(lines.size(), c.enabled ? 2u : 1u) << plugin.StderrText();
    EXPECT_EQ(lines[0]["@level"], "debug");
    EXPECT_EQ(lines[0]["enabled"], c.enabled);
    if (c.enabled) {
      EXPECT_EQ(lines[1]["@level"], "info");
      EXPECT_EQ(lines[1]["port"], c.port);
    }
  }
}

}  // namespace
}  // namespace ombrel::testhost
