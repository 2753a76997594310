// ombrel-query end to end: the real tool starts the real plugin executable as
// the host does (or connects to a real standalone copy) and queries the real
// MongoDB-wire test server; what it prints is checked on pipes and, where the
// output depends on it, on a pseudo-terminal. The four output formats of one
// set of queries are read back by independent readers (pyarrow, Python's json
// and csv modules) and must agree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "test_host.h"
#include "test_relay.h"
#include "test_server.h"
#include "tool_process.h"

namespace ombrel::querytooltest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testmongo::TestRelay;
using testmongo::TestServer;

constexpr char kTool[] = OMBREL_QUERY_EXE;

const char* Plugin() { return testhost::PluginExecutable(OMBREL_PLUGIN_EXE); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Pred>
bool Eventually(Pred pred, milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// The environment a person's shell gives the tool: PATH, a zone, and the
// sanitizer settings of the build under test.
std::map<std::string, std::string> ShellEnvironment() {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  env["TZ"] = "UTC";
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "OMBREL_TOOLS", "HOME"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  return env;
}

// Standard streams on pipes.
RunOptions Piped() {
  RunOptions o;
  o.env = ShellEnvironment();
  return o;
}

// Standard output (and standard error when both) on a terminal of that width.
RunOptions OnTerminal(bool both, unsigned short columns = 100) {
  RunOptions o = Piped();
  o.tty_out = true;
  o.tty_err = both;
  o.columns = columns;
  return o;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// The text between the first open and the close after it; empty if none.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return "";
  const size_t end = text.find(close, start + open.size());
  if (end == std::string::npos) return "";
  return text.substr(start + open.size(), end - start - open.size());
}

std::string PythonPath() {
  const char* tools = std::getenv("OMBREL_TOOLS");
  const char* home = std::getenv("HOME");
  const std::string dir = tools && *tools ? tools : std::string(home ? home : "") + "/.cache/ombrel";
  return dir + "/venv/bin/python";
}

// A temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ombrel-query-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The plant data set: machines as nested documents (a date, an ObjectId, an
// array, a text too long for a terminal's cell, and a power reading that does
// not fit its column), and sensor readings as two series named by __metric.
void Seed(TestServer& server) {
  const std::string longNote(70, 'n');
  Error err = server.Insert(
      "plant", "machines",
      {R"({"_id": {"$oid": "663200000000000000000001"}, "name": "boiler", "active": true,)"
       R"( "installed": {"$date": "2019-03-14T08:00:00Z"}, "location": {"hall": "A", "line": 1},)"
       R"( "tags": ["steam", "critical"], "power_kw": 120.5, "notes": ")" + longNote + R"("})",
       R"({"_id": {"$oid": "663200000000000000000002"}, "name": "press", "active": false,)"
       R"( "installed": {"$date": "2021-07-01T06:30:00.250Z"}, "location": {"hall": "B", "line": 3},)"
       R"( "tags": ["hydraulic"], "power_kw": 75})",
       R"({"_id": {"$oid": "663200000000000000000003"}, "name": "chiller", "active": true,)"
       R"( "installed": {"$date": "2023-01-20T12:00:00Z"}, "location": {"hall": "A", "line": 2},)"
       R"( "tags": [], "power_kw": "n/a"})"});
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<std::string> readings;
  const double temps[] = {71.5, 72.0, 73.25, 72.75, 74.0, 73.5};
  const double pressures[] = {1.9, 2.0, 2.1, 2.05, 2.2, 2.15};
  for (int k = 0; k < 6; ++k) {
    char when[32];
    std::snprintf(when, sizeof when, "2024-05-01T10:%02d:00Z", k * 5);
    readings.push_back(std::string(R"({"time": {"$date": ")") + when + R"("}, "__metric": "boiler.temp", "value": )" +
                       std::to_string(temps[k]) + "}");
    readings.push_back(std::string(R"({"time": {"$date": ")") + when +
                       R"("}, "__metric": "boiler.pressure", "value": )" + std::to_string(pressures[k]) + "}");
  }
  err = server.Insert("plant", "readings", readings);
  ASSERT_TRUE(err.ok()) << err.message();
}

class QueryToolE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = TestServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = server->release();
    Seed(*server_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static std::string Uri() { return "mongodb://" + server_->address() + "/plant?serverSelectionTimeoutMS=5000"; }

  // The tool on pipes, with the test server as data source.
  static ToolResult Run(std::vector<std::string> args, RunOptions options = Piped()) {
    args.insert(args.begin(), {"--plugin", Plugin(), "--uri", Uri()});
    return RunTool(kTool, args, options);
  }

  static TestServer* server_;
};

TestServer* QueryToolE2E::server_ = nullptr;

// Every command once, with what a person reads from it.
TEST_F(QueryToolE2E, EveryCommand) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"health"}, {"OK: Plugin health check successful\n"}},
      {{"databases"}, {"== A: 1 frame, status 200", "name\n*string\n", "\nplant\n"}},
      {{"collections"}, {"== A: 1 frame, status 200", "\nmachines\n", "\nreadings\n"}},
      {{"collections", "plant", "--format", "json"}, {R"({"results":{"A":{"status":200,"frames":[{"schema":)", "\"machines\""}},
      {{"metrics"}, {"# TYPE process_open_fds gauge", "grpc_server_started_total{grpc_method=\"CollectMetrics\""}},
      {{"query", R"(plant.machines.find({"active": false}, {"name": 1, "_id": 0}))"},
       {"== A: 1 frame, status 200\n   plant.machines.find", "-- frame \"\": 1 row, 1 field\nname\n*string\n-------\npress\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolResult r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& want : c.out) EXPECT_THAT(r.out, HasSubstr(want));
  }
}

// The same queries as a table, CSV, JSON and Arrow agree cell by cell, read
// back by pyarrow and Python's csv and json modules; the time range reaches
// the plugin; notices are shown.
TEST_F(QueryToolE2E, FormatsAgree) {
  TempDir dir;
  {
    std::ofstream queries(dir / "queries.json");
    queries << json::array({
                               R"(plant.machines.find({}).sort({"name": 1}))",
                               R"(plant.readings.find({"time": {"$gte": $__timeFrom, "$lt": $__timeTo}}, {"_id": 0}))"
                               R"(.sort({"time": 1}))",
                               R"(plant.readings.aggregate([{"$group": {"_id": "$__metric", "total": {"$sum": "$value"}}}]))"
                               R"(.sort({"total": 1}))",
                           })
                   .dump();
  }
  const std::vector<std::string> common = {"query", "-f", dir / "queries.json", "--from", "2024-05-01T10:10:00Z",
                                           "--to", "2024-05-01T10:30:00Z"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  ToolResult table = Run(common);
  ASSERT_EQ(table.status, 0) << table.err;
  ToolResult csv = Run(with({"--format", "csv", "--out", dir / "csv"}));
  ASSERT_EQ(csv.status, 0) << csv.err;
  ToolResult js = Run(with({"--format", "json", "--out", dir / "json"}));
  ASSERT_EQ(js.status, 0) << js.err;
  ToolResult arrow = Run(with({"--format", "arrow", "--out", dir / "arrow"}));
  ASSERT_EQ(arrow.status, 0) << arrow.err;
  std::ofstream(dir / "table.txt") << table.out;

  ToolResult check = RunTool(PythonPath(),
                             {std::string(OMBREL_SOURCE_DIR) + "/tests/query_tool/check_outputs.py", dir / "arrow",
                              dir / "json/response.json", dir / "csv", dir / "table.txt"},
                             Piped());
  ASSERT_EQ(check.status, 0) << check.err;
  json verdict = json::parse(check.out, nullptr, false);
  ASSERT_TRUE(verdict.is_object()) << check.out;
  // A: the machines; B: one frame per series; C: the totals.
  EXPECT_EQ(verdict["frames"], 4) << check.out;
  EXPECT_EQ(verdict["diffs"], json::array()) << verdict["diffs"].dump(2) << "\n" << table.out;

  // The time range: the macros expanded to it, and four readings per series.
  EXPECT_THAT(table.out, HasSubstr(R"({"$gte": {"$date": "2024-05-01T10:10:00Z"}, "$lt": {"$date": "2024-05-01T10:30:00Z"}})"));
  EXPECT_THAT(table.out, HasSubstr("-- frame \"\": 4 rows, 2 fields\ntime                                 value\n"
                                   "                      __metric=boiler.temp\n"));
  // Full values off a terminal, and the notice under its frame.
  EXPECT_THAT(table.out, HasSubstr(std::string(70, 'n')));
  const std::string notice = R"(warning: 1 value in column "power_kw" does not fit its type)";
  EXPECT_THAT(table.out, HasSubstr(notice));
  // In the file formats the notices go to standard error, with the files written.
  EXPECT_THAT(csv.err, AllOf(HasSubstr("A: frame 0: " + notice), HasSubstr("wrote " + dir / "csv/A-0.csv (3 rows)")));
  EXPECT_THAT(arrow.err, HasSubstr("wrote " + dir / "arrow/B-1.arrow (4 rows)"));
}

// On a terminal: long values are cut with an ellipsis, wide frames wrapped to
// its width; off it nothing is (checked above); the widths can be forced.
TEST_F(QueryToolE2E, TableFitsTheTerminal) {
  const std::vector<std::string> args = {"query", R"(plant.machines.find({"name": "boiler"}))"};
  ToolResult r = Run(args, OnTerminal(false, 60));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.terminal, HasSubstr(std::string(39, 'n') + "\xe2\x80\xa6"));
  EXPECT_THAT(r.terminal, Not(HasSubstr(std::string(40, 'n'))));
  EXPECT_THAT(r.terminal, HasSubstr("(fields 1-"));
  for (const std::string& line : Lines(r.terminal)) {
    if (line.find("\xe2\x80\xa6") == std::string::npos && line.find("nnnn") == std::string::npos) {
      EXPECT_LE(line.size(), 60u) << line;
    }
  }
  ToolResult forced = Run({"query", R"(plant.machines.find({"name": "boiler"}))", "--width", "0", "--max-cell", "0"},
                          OnTerminal(false, 60));
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_THAT(forced.terminal, AllOf(HasSubstr(std::string(70, 'n')), Not(HasSubstr("(fields 1-"))));
}

// Each way of failing has its exit status and says why on standard error.
TEST_F(QueryToolE2E, FailuresAndExitStatus) {
  TempDir dir;
  std::ofstream(dir / "two.txt") << "plant.machines.find({name: })\nplant.machines.find({}, {\"name\": 1})\n";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out;
  };
  const Case cases[] = {
      {"a query that does not parse", {"query", "plant.machines.find({name: })"}, 1,
       "A: error (status 500): error parsing find args - Got parse error at \"}\", position 10",
       "== A: error, status 500 (the message is on standard error)\n   plant.machines.find({name: })\n"},
      {"one failing query of two", {"query", "-f", dir / "two.txt"}, 1, "A: error (status 500)",
       "== B: 1 frame, status 200"},
      {"no such command", {"select"}, 2, "unknown command \"select\"", ""},
      {"no query", {"query"}, 2, "query: give the query TEXT or -f FILE", ""},
      {"a missing settings file", {"health", "--settings", dir / "absent.json"}, 2, "cannot open", ""},
      {"a time the tool cannot read", {"query", "db.x.find({})", "--from", "yesterday"}, 2,
       "--from: time \"yesterday\"", ""},
      {"no such plugin", {"health", "--plugin", dir / "absent"}, 3, "No such file or directory", ""},
      {"a plugin that refuses to start", {"health", "--plugin", "/bin/false"}, 3,
       "it exited with status 1 without a handshake line", ""},
      {"nothing serving at the address", {"health", "--addr", "127.0.0.1:1", "--timeout", "5s"}, 3,
       "CheckHealth failed: UNAVAILABLE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last --plugin given wins over Run's own.
    std::vector<std::string> args = c.args;
    std::vector<std::string> full = {"--uri", Uri()};
    bool ownPlugin = std::find(args.begin(), args.end(), "--plugin") != args.end() ||
                     std::find(args.begin(), args.end(), "--addr") != args.end();
    if (!ownPlugin) full.insert(full.begin(), {"--plugin", Plugin()});
    full.insert(full.end(), args.begin(), args.end());
    ToolResult r = RunTool(kTool, full, Piped());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.out, HasSubstr(c.out));
  }
}

// A wrong password, from the connection string, a settings file, the
// environment or the prompt, reaches neither the terminal nor the output, nor the plugin's log
// lines that --verbose shows; the right one works.
TEST(QueryToolSecrets, PasswordIsNeverPrinted) {
  testmongo::ServerOptions options;
  options.user = "tester";
  options.password = "s3cret";
  auto server = TestServer::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string wrong = "Wr0ngPassw0rd";
  const std::string host = (*server)->address() + "/plant?authSource=admin&serverSelectionTimeoutMS=3000";
  const std::string badLogin = "health: ERROR: The username and/or password cannot be verified.";
  TempDir dir;
  std::ofstream(dir / "settings.json")
      << json{{"jsonData", {{"connection", "mongodb://" + host}, {"user", "tester"}}},
              {"secureJsonData", {{"password", wrong}}}}
             .dump();
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string typed;  // at the password prompt
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"in the connection string", {"--uri", "mongodb://tester:" + wrong + "@" + host, "health"}, {}, "", 1, badLogin},
      {"in the connection string, a query, verbose",
       {"--uri", "mongodb://tester:" + wrong + "@" + host, "-v", "query", "plant.machines.find({})"}, {}, "", 1,
       "A: error (status "},
      {"in the settings file's secure JSON", {"--settings", dir / "settings.json", "-v", "health"}, {}, "", 1,
       badLogin},
      {"from the environment", {"--uri", "mongodb://" + host, "--user", "tester", "health"},
       {{"OMBREL_PASSWORD", wrong}}, "", 1, badLogin},
      {"typed at the prompt", {"--uri", "mongodb://" + host, "--user", "tester", "--ask-password", "-v", "health"},
       {}, wrong + "\n", 1, badLogin},
      {"the right one, typed", {"--uri", "mongodb://" + host, "--user", "tester", "--ask-password", "health"}, {},
       "s3cret\n", 0, "OK: Plugin health check successful"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions run = c.typed.empty() ? Piped() : OnTerminal(true);
    for (const auto& [k, v] : c.env) run.env[k] = v;
    std::vector<std::string> args = {"--plugin", Plugin()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolProcess p;
    if (!c.typed.empty()) {
      ASSERT_EQ(p.Start(kTool, args, run), "");
      ASSERT_TRUE(p.WaitForTerminal("Password for tester: ", milliseconds(20000))) << p.Terminal();
      p.Type(c.typed);
    } else {
      ASSERT_EQ(p.Start(kTool, args, run), "");
    }
    auto status = p.Wait(milliseconds(60000));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << p.Err() << p.Terminal();
    for (const std::string& seen : {p.Out(), p.Err(), p.Terminal()}) EXPECT_THAT(seen, Not(HasSubstr(wrong)));
    EXPECT_THAT(p.Out() + p.Err() + p.Terminal(), HasSubstr(c.says));
  }
}

// A copy of the plugin under a name of its own in a plugin directory of its
// own, started by hand as a developer does (-standalone -debug): it serves
// plain gRPC on TCP and writes its address to standalone.txt.
class StandaloneCopy {
 public:
  void Start() {
    static std::atomic<int> counter{0};
    const std::string name = "ombrel-qt-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::error_code ec;
    fs::create_hard_link(Plugin(), dir_.path() / name, ec);
    if (ec) fs::copy_file(Plugin(), dir_.path() / name);
    std::ofstream(dir_ / "plugin.json") << json{{"id", "corvane-ombrel-datasource"}, {"executable", name}}.dump();
    exe_ = dir_ / name;
    ASSERT_EQ(process_.Start(exe_, {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}}, {"-standalone", "-debug"},
                             dir_.path().string()),
              "");
    ASSERT_TRUE(process_.WaitForMessage("Standalone plugin server").has_value()) << process_.StderrText();
    address_ = ReadFile(dir_.path() / "standalone.txt");
    ASSERT_FALSE(address_.empty());
  }
  const std::string& address() const { return address_; }
  // The executable beside standalone.txt: started as the host starts it, it
  // points at this copy instead of serving.
  const std::string& exe() const { return exe_; }
  testhost::PluginProcess& process() { return process_; }

 private:
  TempDir dir_;
  std::string exe_;
  testhost::PluginProcess process_;
  std::string address_;
};

// Ctrl-C while a query waits on the server: the tool cancels the call, the
// plugin closes the connection its cursor was using, and the tool ends within
// a second with status 130. Against a standalone copy, which lives on, the
// closed connection shows the cancellation reached the plugin through the
// protocol; a plugin the tool started goes down with it.
TEST_F(QueryToolE2E, CtrlCCancelsTheRunningQuery) {
  auto relay = TestRelay::Start(server_->port());
  ASSERT_TRUE(relay.ok()) << relay.error().message();
  StandaloneCopy standalone;
  ASSERT_NO_FATAL_FAILURE(standalone.Start());
  const std::string uri = "mongodb://" + (*relay)->address() + "/plant";
  for (bool started : {true, false}) {
    SCOPED_TRACE(started ? "a plugin the tool started" : "a standalone copy");
    (*relay)->Hold({"find"});
    const int heldBefore = (*relay)->HeldRequests();
    std::vector<std::string> args = {"--uri", uri, "query", "plant.machines.find({})", "-v"};
    if (started) {
      args.insert(args.begin(), {"--plugin", Plugin()});
    } else {
      args.insert(args.begin(), {"--addr", standalone.address()});
    }
    ToolProcess p;
    ASSERT_EQ(p.Start(kTool, args, OnTerminal(true)), "");
    ASSERT_TRUE(Eventually([&] { return (*relay)->HeldRequests() > heldBefore; }, milliseconds(20000)))
        << p.Terminal();
    // The progress line shows, with its spinner and elapsed time.
    ASSERT_TRUE(p.WaitForTerminal("running query A  ", milliseconds(5000))) << p.Terminal();
    const auto typedAt = std::chrono::steady_clock::now();
    p.Type("\x03");
    auto status = p.Wait(milliseconds(5000));
    const auto took = std::chrono::steady_clock::now() - typedAt;
    ASSERT_TRUE(status.has_value()) << p.Terminal();
    EXPECT_EQ(*status, 130) << p.Terminal();
    EXPECT_LT(took, milliseconds(1000));
    RecordProperty(started ? "exit_after_ctrl_c_ms_started" : "exit_after_ctrl_c_ms_standalone",
                   static_cast<int>(std::chrono::duration_cast<milliseconds>(took).count()));
    EXPECT_THAT(p.Terminal(), HasSubstr("interrupted: QueryData was cancelled"));
    EXPECT_TRUE(Eventually([&] { return (*relay)->OpenConnections() == 0; }, milliseconds(1000)))
        << (*relay)->OpenConnections() << " connections to the server still open";
    if (started) {
      // The plugin it started is gone, and its socket with it.
      const std::string term = p.Terminal();
      const std::string pid = Between(term, "(pid ", ", mutual TLS)");
      ASSERT_FALSE(pid.empty()) << term;
      EXPECT_TRUE(Eventually([&] { return ::kill(std::stoi(pid), 0) != 0; }, milliseconds(2000)));
      const std::string socket = Between(term, "handshake: 1|2|unix|", "|grpc|");
      ASSERT_FALSE(socket.empty()) << term;
      EXPECT_FALSE(fs::exists(socket));
    } else {
      EXPECT_TRUE(standalone.process().running());
    }
    (*relay)->Hold({});
  }
  // The standalone copy serves on after the cancellation, by address and
  // through a copy of the plugin that the tool starts, which points at it.
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"--addr", standalone.address()}, std::vector<std::string>{"--plugin", standalone.exe(), "-v"}}) {
    SCOPED_TRACE(how[0]);
    std::vector<std::string> args = how;
    args.insert(args.end(), {"--uri", uri, "query", "plant.machines.find({})"});
    ToolResult r = RunTool(kTool, args, Piped());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("-- frame \"\": 3 rows"));
    if (how[0] == "--plugin") {
      EXPECT_THAT(r.err, HasSubstr("standalone copy at " + standalone.address()));
    }
  }
}

}  // namespace
}  // namespace ombrel::querytooltest
