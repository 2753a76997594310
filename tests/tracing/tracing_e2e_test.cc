// Tracing end to end: the real executable, started by the test host with the
// collector variables, exports its spans to a real OTLP/gRPC collector
// (tests/tracing/collector.py, on the opentelemetry-proto package) while it
// serves queries against the real MongoDB-wire test server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "proto/backend.grpc.pb.h"
#include "test_host.h"
#include "test_server.h"

namespace ombrel::testmongo {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using testhost::PluginProcess;

// Sent as the plugin ID of the call context, and expected back as service.name of the exported
// resource.
constexpr char kPluginId[] = "corvane-ombrel-datasource";
// The host's side of the trace: 32 hex digits of trace ID and, below, 16 of span ID, the lengths
// W3C trace context sets. Both header formats used here are built from them, and the exported
// spans must carry them unchanged.
constexpr char kTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParentId[] = "00f067aa0ba902b7";

// An OMBREL_TOOLS that is set but empty counts as unset and falls through to the cache directory
// under HOME, or under /root without HOME.
std::string tools() {
  if (const char* t = std::getenv("OMBREL_TOOLS"); t != nullptr && *t != '\0') return t;
  return std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root") + "/.cache/ombrel";
}

// The collector process and the spans it printed.
class Collector {
 public:
  // Starts the collector and polls its standard output for the port it announces, 200 times at 50
  // ms, so about 10 seconds before giving up. False also covers a process that could not be
  // started.
  bool Start() {
    std::string python = tools() + "/otlp-venv/bin/python";
    if (!proc_.Start(python, {{"PATH", "/usr/bin:/bin"}}, {OMBREL_SOURCE_DIR "/tests/tracing/collector.py"}).empty()) {
      return false;
    }
    for (int i = 0; i < 200; ++i) {
      std::string out = proc_.StdoutText();
      // The newline must have arrived too: output is read while it is being written, and
      // "LISTENING 43" could be the first half of "LISTENING 4317\n".
      if (size_t at = out.find("LISTENING "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
        // "LISTENING " is 10 characters long; stoi then stops at the end of the line.
        port_ = std::stoi(out.substr(at + 10));
        return true;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  // Meaningful only after Start returned true; until then the port is 0.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Stderr() { return proc_.StderrText(); }

  // Parses the whole output afresh on each call, so a later call returns the earlier spans again
  // plus the new ones. Lines that don't open with a brace, such as the LISTENING line, are
  // skipped.
  std::vector<json> Spans() {
    std::vector<json> spans;
    std::istringstream in(proc_.StdoutText());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '{') spans.push_back(json::parse(line));
    }
    return spans;
  }
  // Waits until a span named name arrived; returns every span by then.
  std::vector<json> WaitFor(const std::string& name, milliseconds timeout = milliseconds(15000)) {
    // A timeout is not reported as such: the caller gets whatever arrived, and its own look-up
    // then fails with the list at hand to print. The output is read before the clock is checked,
    // so even a zero timeout looks once.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<json> spans = Spans();
      for (const json& s : spans) {
        if (s["name"] == name) return spans;
      }
      if (std::chrono::steady_clock::now() > deadline) return spans;
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

 private:
  PluginProcess proc_;
  int port_ = 0;
};

// The first span of that name, or nullptr. The pointer refers into spans, so the vector must
// outlive it unchanged.
const json* find(const std::vector<json>& spans, const std::string& name) {
  for (const json& s : spans) {
    if (s["name"] == name) return &s;
  }
  return nullptr;
}

// The database server is shared by the whole suite, while each test gets a plugin process of its
// own, because the tracing variables are read from the environment it starts with. A test calls
// start, then query or health, then shutdown, and only then reads the collector's spans.
class TracingE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = TestServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    // Ownership passes to the raw static pointer; TearDownTestSuite deletes it.
    server_ = server->release();
    ASSERT_TRUE(server_->Insert("plant", "machines", {R"({"_id": 1, "name": "press"})"}).ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Entries of extra replace those of the host environment with the same name. The handshake has
  // to come before Connect, as it announces the address to dial.
  void start(std::map<std::string, std::string> extra) {
    auto env = testhost::HostEnvironment();
    for (auto& [k, v] : extra) env[k] = v;
    ASSERT_EQ(plugin_.Start(OMBREL_PLUGIN_EXE, env), "");
    ASSERT_TRUE(plugin_.WaitHandshake().has_value()) << plugin_.StderrText();
    channel_ = plugin_.Connect();
  }

  pluginv2::PluginContext pluginContext() {
    pluginv2::PluginContext p;
    p.set_orgid(1);
    p.set_pluginid(kPluginId);
    auto* ds = p.mutable_datasourceinstancesettings();
    ds->set_id(5);
    ds->set_uid("uid-5");
    // Server selection gives up after 3 seconds, well within the 20-second call deadlines below,
    // so an unreachable database shows up as an error in the answer and not as an expired call.
    ds->set_jsondata(json{{"connection", server_->address() + "/plant?serverSelectionTimeoutMS=3000"}}.dump());
    ds->set_lastupdatedms(1000);
    return p;
  }

  // One find through QueryData, with the given call metadata.
  void query(const std::map<std::string, std::string>& metadata) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pluginContext();
    auto* q = req.add_queries();
    q->set_refid("A");
    // The filter holds the value "press" so that a test can check that it appears in no span.
    q->set_json(json{{"query", R"(plant.machines.find({name: "press"}))"}}.dump());
    pluginv2::QueryDataResponse resp;
    auto ctx = testhost::ContextWithTimeout(milliseconds(20000));
    for (const auto& [k, v] : metadata) ctx->AddMetadata(k, v);
    grpc::Status st = pluginv2::Data::NewStub(channel_)->QueryData(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.responses().at("A").error(), "");
    EXPECT_EQ(resp.responses().at("A").frames_size(), 1);
  }

  void health(const std::map<std::string, std::string>& metadata) {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = pluginContext();
    pluginv2::CheckHealthResponse resp;
    auto ctx = testhost::ContextWithTimeout(milliseconds(20000));
    for (const auto& [k, v] : metadata) ctx->AddMetadata(k, v);
    grpc::Status st = pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK) << resp.message();
  }

  // Exit status 0 is part of the check: the plugin must end by itself when asked, not by a signal.
  void shutdown() {
    testhost::Shutdown(channel_);
    EXPECT_EQ(plugin_.WaitExit(), 0) << plugin_.StderrText();
  }

  static inline TestServer* server_ = nullptr;
  PluginProcess plugin_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(TracingE2E, CallsContinueTheHostsTraceAndReachTheCollectorByShutdown) {
  Collector collector;
  ASSERT_TRUE(collector.Start()) << collector.Stderr();
  start({{"CV_INSTANCE_OTLP_ADDRESS", collector.address()}, {"CV_PLUGIN_VERSION", "9.9.9"}});
  // W3C form: version 00, trace ID, parent span ID, and flags 01, which mark the trace as sampled.
  const std::string traceparent = std::string("00-") + kTraceId + "-" + kParentId + "-01";
  query({{"traceparent", traceparent}});
  health({{"traceparent", traceparent}});
  // The batch delay is longer than this test: the spans still buffered are
  // exported when the host shuts the plugin down.
  shutdown();
  // CheckHealth was the later call, so its span is the one to wait for; the list returned also
  // holds the query's spans that came in by then.
  std::vector<json> spans = collector.WaitFor("pluginv2.Diagnostics/CheckHealth");

  const json* q = find(spans, "pluginv2.Data/QueryData");
  ASSERT_NE(q, nullptr) << json(spans).dump(1);
  EXPECT_EQ((*q)["kind"], 2);  // server
  EXPECT_EQ((*q)["trace_id"], kTraceId);
  EXPECT_EQ((*q)["parent_span_id"], kParentId);
  EXPECT_EQ((*q)["attributes"]["rpc.system"], "grpc");
  EXPECT_EQ((*q)["attributes"]["rpc.service"], "pluginv2.Data");
  EXPECT_EQ((*q)["attributes"]["rpc.method"], "QueryData");
  EXPECT_EQ((*q)["attributes"]["rpc.grpc.status_code"], 0);
  EXPECT_EQ((*q)["attributes"]["net.sock.family"], "unix") << q->dump();
  EXPECT_EQ((*q)["resource"]["service.name"], kPluginId);
  EXPECT_EQ((*q)["resource"]["service.version"], "9.9.9");
  EXPECT_EQ((*q)["scope"], "ombrel");

  // The query's phases are children of its server span.
  for (const char* phase : {"query.parse", "mongodb.find", "documents.to_frames", "arrow.encode"}) {
    SCOPED_TRACE(phase);
    const json* child = find(spans, phase);
    ASSERT_NE(child, nullptr) << json(spans).dump(1);
    EXPECT_EQ((*child)["trace_id"], kTraceId);
    EXPECT_EQ((*child)["parent_span_id"], (*q)["span_id"]);
    EXPECT_EQ((*child)["kind"], 1);  // internal
    EXPECT_GE((*child)["start"], (*q)["start"]);
    EXPECT_LE((*child)["end"], (*q)["end"]);
  }
  // Not null: the loop above has already asserted this span.
  const json* find_ = find(spans, "mongodb.find");
  EXPECT_EQ((*find_)["attributes"]["db.name"], "plant");
  EXPECT_EQ((*find_)["attributes"]["db.mongodb.collection"], "machines");
  // The collection holds one document and the filter matches it.
  EXPECT_EQ((*find_)["attributes"]["db.mongodb.documents"], 1);
  // Names only: the filter's values never reach a span.
  EXPECT_EQ(json(spans).dump().find("press"), std::string::npos);

  const json* h = find(spans, "pluginv2.Diagnostics/CheckHealth");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ((*h)["trace_id"], kTraceId);
  EXPECT_EQ((*h)["parent_span_id"], kParentId);
  // Both calls name the same remote parent, yet each must open a span of its own.
  EXPECT_NE((*h)["span_id"], (*q)["span_id"]);
}

TEST_F(TracingE2E, JaegerPropagationAndANewTraceWithoutHeaders) {
  Collector collector;
  ASSERT_TRUE(collector.Start()) << collector.Stderr();
  start({{"CV_INSTANCE_OTLP_ADDRESS", collector.address()}, {"CV_INSTANCE_OTLP_PROPAGATION", "w3c,jaeger"}});
  // Jaeger form: trace ID, span ID, the unused parent field 0, and flags 1 for sampled. No
  // traceparent goes along, so the IDs expected below can only come from this header.
  query({{"uber-trace-id", std::string(kTraceId) + ":" + kParentId + ":0:1"}});
  health({});
  shutdown();
  std::vector<json> spans = collector.WaitFor("pluginv2.Diagnostics/CheckHealth");
  const json* q = find(spans, "pluginv2.Data/QueryData");
  ASSERT_NE(q, nullptr) << json(spans).dump(1);
  EXPECT_EQ((*q)["trace_id"], kTraceId);
  EXPECT_EQ((*q)["parent_span_id"], kParentId);
  const json* h = find(spans, "pluginv2.Diagnostics/CheckHealth");
  ASSERT_NE(h, nullptr);
  EXPECT_NE((*h)["trace_id"], kTraceId);
  // No parent and a different trace ID: a call without trace headers starts a root span.
  EXPECT_EQ((*h)["parent_span_id"], "");
}

TEST_F(TracingE2E, ACollectorThatIsDownChangesNothingForQueries) {
  auto port = FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  start({{"CV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:" + std::to_string(*port)}});
  // Each query checks for itself that it got one frame and no error.
  for (int i = 0; i < 3; ++i) query({});
  auto begun = std::chrono::steady_clock::now();
  shutdown();
  // Shut-down waits at most its 5-second flush deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(8));
}

TEST_F(TracingE2E, SetUpFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int exitStatus;  // -1: serves
    json record;     // members of one record on standard error
  };
  // The same unsupported "b3" gives three outcomes: it ends the start only when the address is
  // non-empty. With an empty address the plugin serves and its record still names the list; with
  // no address variable the record shows an empty one.
  const Case cases[] = {
      {"unknown propagator",
       {{"CV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"}, {"CV_INSTANCE_OTLP_PROPAGATION", "w3c,b3"}},
       1,
       {{"@level", "error"},
        {"@message", R"(setup tracer: new propagator format: unsupported OpenTelemetry propagator: "b3")"}}},
      {"empty address: off", {{"CV_INSTANCE_OTLP_ADDRESS", ""}, {"CV_INSTANCE_OTLP_PROPAGATION", "b3"}}, -1,
       {{"@message", "Tracing"}, {"enabled", false}, {"propagation", "b3"}}},
      {"no address: off, the list is not read", {{"CV_INSTANCE_OTLP_PROPAGATION", "b3"}}, -1,
       {{"@message", "Tracing"}, {"enabled", false}, {"propagation", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = testhost::HostEnvironment();
    for (auto& [k, v] : c.env) env[k] = v;
    PluginProcess p;
    ASSERT_EQ(p.Start(OMBREL_PLUGIN_EXE, env), "");
    // Either way the process has ended before its records are read below, and a case that serves
    // must also shut down with status 0.
    if (c.exitStatus >= 0) {
      EXPECT_EQ(p.WaitExit(), c.exitStatus);
    } else {
      ASSERT_TRUE(p.WaitHandshake().has_value()) << p.StderrText();
      testhost::Shutdown(p.Connect());
      EXPECT_EQ(p.WaitExit(), 0);
    }
    bool found = false;
    for (const json& r : p.StderrRecords()) {
      bool all = true;
      // A record matches when it holds each expected member with an equal value; further members
      // are ignored. All must be found in one record, not spread over several. The contains check
      // comes first because reading a missing key of a const json is not allowed.
      for (const auto& [k, v] : c.record.items()) all = all && r.contains(k) && r[k] == v;
      found = found || all;
    }
    EXPECT_TRUE(found) << c.record.dump() << "\n" << p.StderrText();
  }
}

}  // namespace
}  // namespace ombrel::testmongo
