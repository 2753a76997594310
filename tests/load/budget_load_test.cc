// Many large results at once within the operator's memory budget: 32
// QueryData calls at the same time, each a find of 300,000 documents, sent
// by the test host to the real executable against mongo-java-server, with
// the memory of results in flight capped. Every call ends with its whole
// frame or with the clear error that names the setting, the process lives,
// its peak resident memory stays under the budget plus a fixed overhead (the
// process itself, the driver's cursor batches, gRPC's buffers), and a query
// sent afterwards succeeds. OMBREL_BUDGET_CALLS, OMBREL_BUDGET_ROWS and
// OMBREL_BUDGET_MIB change the load and the budget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "encode/arrow_reader.h"
#include "proto/backend.grpc.pb.h"
#include "test_host.h"
#include "test_server.h"

namespace ombrel::testmongo {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
// What the process holds beside the results: its idle size, the driver's
// cursor batches and gRPC's buffers of the calls in flight.
constexpr size_t kOverhead = 256 * kMiB;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

// A /proc/<pid>/status value in bytes ("VmRSS", "VmHWM").
size_t statusBytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

TEST(ResultMemoryLoad, ConcurrentLargeResultsStayWithinTheBudget) {
  const int calls = envInt("OMBREL_BUDGET_CALLS", 32);
  const int rows = envInt("OMBREL_BUDGET_ROWS", 300000);
  const size_t kBudget = static_cast<size_t>(envInt("OMBREL_BUDGET_MIB", 256)) * kMiB;
  ServerOptions options;
  options.kind = ServerKind::kMongoJavaServer;
  auto server = TestServer::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::vector<std::string> docs;
  for (int n = 0; n < rows; ++n) {
    docs.push_back(R"({"n": )" + std::to_string(n) + R"(, "s": "text-)" + std::to_string(n) + R"(", "x": )" +
                   std::to_string(n * 0.5) + "}");
    if (docs.size() == 50000 || n + 1 == rows) {
      Error err = (*server)->InsertMany("load", "big", docs);
      ASSERT_TRUE(err.ok()) << err.message();
      docs.clear();
    }
  }

  testhost::PluginProcess plugin;
  auto env = testhost::HostEnvironment();
  env["CV_PLUGIN_MAX_RESULT_MEMORY_BYTES"] = std::to_string(kBudget);
  env["CV_PLUGIN_MAX_CONCURRENT_QUERIES"] = std::to_string(calls);
  ASSERT_EQ(plugin.Start(OMBREL_PLUGIN_EXE, env), "");
  ASSERT_TRUE(plugin.WaitHandshake().has_value()) << plugin.StderrText();
  auto channel = plugin.Connect(256 * 1024 * 1024);
  const size_t idle = statusBytes(plugin.pid(), "VmRSS");

  auto request = [&](const std::string& text) {
    pluginv2::QueryDataRequest req;
    auto* p = req.mutable_plugincontext();
    p->set_orgid(1);
    p->set_pluginid("corvane-ombrel-datasource");
    auto* ds = p->mutable_datasourceinstancesettings();
    ds->set_id(1);
    ds->set_uid("load");
    // mongo-java-server answers a new connection's hello on an event loop
    // that may be busy sending another connection's 300,000 documents for
    // longer than the driver's default 10 s; a real server answers at once.
    const std::string connection =
        (*server)->address() + "/load?connectTimeoutMS=120000&serverSelectionTimeoutMS=120000";
    ds->set_jsondata(nlohmann::json{{"connection", connection}}.dump());
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(nlohmann::json{{"query", text}}.dump());
    return req;
  };

  std::mutex mu;
  int whole = 0;
  int refused = 0;
  std::vector<std::string> other;
  std::vector<std::thread> threads;
  for (int i = 0; i < calls; ++i) {
    threads.emplace_back([&] {
      auto stub = pluginv2::Data::NewStub(channel);
      pluginv2::QueryDataResponse resp;
      auto ctx = testhost::ContextWithTimeout(std::chrono::minutes(5));
      grpc::Status st = stub->QueryData(ctx.get(), request("load.big.find({}, {\"_id\": 0})"), &resp);
      std::lock_guard<std::mutex> lock(mu);
      if (!st.ok()) {
        other.push_back("status: " + st.error_message());
        return;
      }
      const auto& a = resp.responses().at("A");
      if (!a.error().empty()) {
        if (a.error().find("CV_PLUGIN_MAX_RESULT_MEMORY_BYTES") != std::string::npos) {
          ++refused;
        } else {
          other.push_back("error: " + a.error());
        }
        return;
      }
      Result<Frame> f = a.frames_size() == 1 ? UnmarshalArrow(a.frames(0)) : Error::New("not one frame");
      if (f.ok() && f->Rows() == static_cast<size_t>(rows)) {
        ++whole;
      } else {
        other.push_back(f.ok() ? "rows: " + std::to_string(f->Rows()) : f.error().message());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const size_t peak = statusBytes(plugin.pid(), "VmHWM");
  std::printf("%d calls of %d rows: %d whole, %d refused; plugin resident memory idle %zu MiB, peak %zu MiB; "
              "budget %zu MiB + overhead %zu MiB\n",
              calls, rows, whole, refused, idle / kMiB, peak / kMiB, kBudget / kMiB, kOverhead / kMiB);
  EXPECT_TRUE(other.empty()) << other.front();
  EXPECT_EQ(whole + refused, calls);
  EXPECT_GT(whole, 0);
  ASSERT_TRUE(plugin.running()) << plugin.StderrText();
  EXPECT_LE(peak, kBudget + kOverhead);

  // Afterwards a query succeeds.
  pluginv2::QueryDataResponse resp;
  auto ctx = testhost::ContextWithTimeout(std::chrono::seconds(60));
  grpc::Status st = pluginv2::Data::NewStub(channel)->QueryData(
      ctx.get(), request(R"(load.big.find({"n": {"$lt": 10}}))"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.responses().at("A").error(), "");
  testhost::Shutdown(channel);
  EXPECT_EQ(plugin.WaitExit(), 0);
}

}  // namespace
}  // namespace ombrel::testmongo
