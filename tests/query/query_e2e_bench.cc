// End-to-end query benchmark: N documents of 8 fields (double, int32, string,
// date, bool, ObjectId, a nested document of 2 fields) in a local test
// server, queried as one find through the plugin process by the test host
// (QueryData over gRPC, frames back as Arrow), against the C driver simply
// draining the same find's cursor in this process.
//
// N is $OMBREL_E2E_BENCH_DOCS (default 20000, small enough for the quick run
// of the test script; the figures worth reporting use 100000 to 1000000).
// $OMBREL_E2E_BENCH_SERVER=memory uses mongo-java-server (fast, but it
// answers in one reply, which the driver refuses above about 380,000 such
// documents) instead of FerretDB (slow, but it batches). Each run starts a
// fresh plugin, with $OMBREL_E2E_BENCH_PLUGIN_ENV (one NAME=VALUE) added to
// its environment for experiments (an allocator setting, say);
// $OMBREL_E2E_BENCH_PLUGIN names another build of the benchmark plugin (an
// older commit's, for figures before and after). Counters: docs/s, the Arrow bytes of one response, the
// plugin's resident memory when idle (after its handshake) and at its peak
// (VmHWM), and the peak above idle per Arrow byte.
#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "proto/backend.grpc.pb.h"
#include "test_host.h"
#include "test_server.h"

namespace ombrel::testmongo {
namespace {

int64_t docCount() {
  const char* n = std::getenv("OMBREL_E2E_BENCH_DOCS");
  return n != nullptr && *n != '\0' ? std::atoll(n) : 20000;
}

ServerKind serverKind() {
  const char* s = std::getenv("OMBREL_E2E_BENCH_SERVER");
  return s != nullptr && std::string(s) == "memory" ? ServerKind::kMongoJavaServer : ServerKind::kFerretDB;
}

std::string docJson(int64_t i) {
  char oid[25];
  std::snprintf(oid, sizeof oid, "%024llx", static_cast<unsigned long long>(i + 1));
  return std::string(R"({"_id": {"$oid": ")") + oid + R"("}, "value": )" + std::to_string(i * 0.25 + 0.125) +
         R"(, "count": {"$numberInt": ")" + std::to_string(i % 100000) + R"("}, "host": "server-)" +
         std::to_string(i % 64) + R"(", "ts": {"$date": {"$numberLong": ")" + std::to_string(1700000000000 + i * 1000) +
         R"("}}, "ok": )" + (i % 3 == 0 ? "true" : "false") + R"(, "loc": {"rack": "r)" + std::to_string(i % 8) +
         R"(", "slot": )" + std::to_string(i % 42) + "}}";
}

// The seeded server, shared by both benchmarks.
struct Fixture {
  std::unique_ptr<TestServer> server;
  std::string error;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    ServerOptions options;
    options.kind = serverKind();
    auto server = TestServer::Start(options);
    if (!server.ok()) {
      fx->error = server.error().message();
      return fx;
    }
    fx->server = std::move(*server);
    const int64_t n = docCount();
    constexpr int64_t kChunk = 20000;
    for (int64_t begin = 0; begin < n; begin += kChunk) {
      std::vector<std::string> docs;
      for (int64_t i = begin; i < std::min(n, begin + kChunk); ++i) docs.push_back(docJson(i));
      if (Error err = fx->server->InsertMany("bench", "docs", docs); !err.ok()) {
        fx->error = err.message();
        return fx;
      }
    }
    return fx;
  }();
  return *f;
}

// A "VmHWM" (peak) or "VmRSS" (now) figure of the process, in bytes.
int64_t rssBytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1) * 1024;
  }
  return 0;
}

void BM_QueryThroughPlugin(benchmark::State& state) {
  Fixture& fx = fixture();
  if (!fx.error.empty()) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  testhost::PluginProcess plugin;
  auto env = testhost::HostEnvironment();
  if (const char* extra = std::getenv("OMBREL_E2E_BENCH_PLUGIN_ENV")) {
    std::string kv = extra;
    if (size_t eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  const char* exe = std::getenv("OMBREL_E2E_BENCH_PLUGIN");
  if (std::string err = plugin.Start(exe != nullptr && *exe != '\0' ? exe : OMBREL_BENCH_PLUGIN_EXE, env);
      !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  auto hs = plugin.WaitHandshake();
  if (!hs) {
    state.SkipWithError("no handshake");
    return;
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel("unix:" + hs->address, grpc::InsecureChannelCredentials(), args);
  auto data = pluginv2::Data::NewStub(channel);

  pluginv2::QueryDataRequest req;
  auto* p = req.mutable_plugincontext();
  p->set_pluginid("corvane-ombrel-datasource");
  auto* ds = p->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("bench");
  ds->set_jsondata(nlohmann::json{{"connection", fx.server->address() + "/bench"}}.dump());
  ds->set_lastupdatedms(1);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_querytype("query");
  q->set_json(R"j({"query": "bench.docs.find()"})j");

  const int64_t idle = rssBytes(plugin.pid(), "VmRSS");
  int64_t arrowBytes = 0;
  for (auto _ : state) {
    pluginv2::QueryDataResponse resp;
    auto ctx = testhost::ContextWithTimeout(std::chrono::minutes(10));
    grpc::Status st = data->QueryData(ctx.get(), req, &resp);
    if (!st.ok() || !resp.responses().at("A").error().empty()) {
      state.SkipWithError((st.error_message() + resp.responses().at("A").error()).c_str());
      break;
    }
    arrowBytes = 0;
    for (const auto& f : resp.responses().at("A").frames()) arrowBytes += static_cast<int64_t>(f.size());
  }
  const int64_t rss = rssBytes(plugin.pid(), "VmHWM");
  testhost::Shutdown(channel);
  (void)plugin.WaitExit();
  state.SetItemsProcessed(state.iterations() * docCount());
  state.counters["arrow_MiB"] = static_cast<double>(arrowBytes) / (1 << 20);
  state.counters["plugin_peak_rss_MiB"] = static_cast<double>(rss) / (1 << 20);
  state.counters["plugin_idle_rss_MiB"] = static_cast<double>(idle) / (1 << 20);
  state.counters["above_idle_per_arrow_byte"] =
      arrowBytes > 0 ? static_cast<double>(rss - idle) / static_cast<double>(arrowBytes) : 0;
}

void BM_DriverDrainsTheCursor(benchmark::State& state) {
  Fixture& fx = fixture();
  if (!fx.error.empty()) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  mongoc_init();
  mongoc_log_set_handler(nullptr, nullptr);
  std::string uri = "mongodb://" + fx.server->address() + "/bench";
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "bench", "docs");
  int64_t seen = 0;
  for (auto _ : state) {
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
    const bson_t* doc;
    seen = 0;
    while (mongoc_cursor_next(cursor, &doc)) ++seen;
    mongoc_cursor_destroy(cursor);
    bson_destroy(&filter);
  }
  if (seen != docCount()) state.SkipWithError("the cursor did not give every document");
  state.SetItemsProcessed(state.iterations() * docCount());
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
}

// The driver first: both then read from a server whose caches are warm.
BENCHMARK(BM_DriverDrainsTheCursor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_QueryThroughPlugin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace ombrel::testmongo

BENCHMARK_MAIN();
