// Load benchmark: the real executable, started by the test host as the
// dashboard host starts it, serving 8 data sources (8 instances of the plugin,
// each with settings of its own and a database of its own on one
// mongo-java-server) to 1, 4 and 16 concurrent callers, each looping one
// small query over one shared channel (the host keeps one connection per
// plugin). Caller i uses data source i % 8.
//
// Cases:
// - Empty: QueryData without queries. The plugin routes the call to its
//   instance and answers at once; this is the ceiling of this load client and
//   of the gRPC path, against which the other cases are read.
// - Find1: a find returning one document of that collection (by _id).
// - Find100: a find returning the 100 documents of a collection (6 fields,
//   one of them a nested document of 2: 7 columns).
// - Group10k: a $group aggregate over 10,000 documents returning 10 rows.
//
// Before and after in one run: with OMBREL_LOAD_BASELINE=PATH a second
// plugin (another build's executable, e.g. a copy of main's) serves the same
// data sources beside this build's, and every case runs against both: the
// benchmark argument names the plugin (0: this build's, 1: the baseline), and
// the later of the two runs of a case gets cpu_vs_other (its plugin CPU per
// query divided by the other plugin's).
//
// Counters (per case and caller count):
// - items_per_second: queries per second of all callers together;
//   x_vs_1_caller: that divided by the same case's figure with one caller.
// - p50_ms, p99_ms, p99_over_p50: latency of one QueryData call as a caller
//   sees it.
// - plugin_cpu_us_per_query, server_cpu_us_per_query,
//   client_cpu_us_per_query: CPU time (user + system) of the plugin process
//   (/proc/PID/stat), of the java server's process and of this process,
//   divided by the queries; *_cores: the same CPU time divided by the wall
//   time, i.e. how many of the machine's cores each one kept busy.
//
// The full run (bash scripts/bench.sh build, or build/bench/load_bench; 3
// seconds per case) gives the figures; --benchmark_min_time=0.001 (bench.sh
// --quick) runs each case briefly, seeding included.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "encode/arrow_reader.h"
#include "proto/backend.grpc.pb.h"
#include "test_host.h"
#include "test_server.h"

namespace ombrel::testmongo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDataSources = 8;
constexpr int kFindDocs = 100;
constexpr int kGroupDocs = 10000;
constexpr int kGroups = 10;

enum class Case { kEmpty, kFind1, kFind, kGroup };

std::string queryJson(Case c, int ds) {
  const std::string db = "load" + std::to_string(ds);
  switch (c) {
    case Case::kEmpty:
      return "";
    case Case::kFind1:
      return nlohmann::json{{"query", db + R"(.items.find({"_id": 7}))"}}.dump();
    case Case::kFind:
      return nlohmann::json{{"query", db + ".items.find()"}}.dump();
    case Case::kGroup:
      return nlohmann::json{{"query", db + R"(.events.aggregate([{"$group": {"_id": "$host", "n": {"$sum": 1}, )"
                                           R"("avg": {"$avg": "$value"}, "max": {"$max": "$ms"}}}]))"}}
          .dump();
  }
  return "";
}

std::string itemJson(int i) {
  return R"({"_id": )" + std::to_string(i) + R"(, "name": "item-)" + std::to_string(i) + R"(", "value": )" +
         std::to_string(i * 0.25 + 0.125) + R"(, "count": {"$numberLong": ")" + std::to_string(i * 7) +
         R"("}, "ok": )" + (i % 3 == 0 ? "true" : "false") + R"(, "loc": {"rack": "r)" + std::to_string(i % 8) +
         R"(", "slot": )" + std::to_string(i % 42) + "}}";
}

std::string eventJson(int i) {
  return R"({"_id": )" + std::to_string(i) + R"(, "host": "h)" + std::to_string(i % kGroups) + R"(", "value": )" +
         std::to_string((i * 37) % 1000 * 0.5) + R"(, "ms": )" + std::to_string(i % 977) + "}";
}

// utime + stime of process pid in seconds, -1 when it cannot be read.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields after it start past ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) is the first after the name; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The seeded server and the running plugin, shared by every case and caller.
struct Plugin {
  testhost::PluginProcess process;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pluginv2::Data::Stub> data;
};

struct Fixture {
  std::unique_ptr<TestServer> server;
  // [0]: this build's executable; [1]: the baseline's, when one is given.
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::string error;

  pluginv2::QueryDataRequest request(Case c, int ds) const {
    pluginv2::QueryDataRequest req;
    auto* p = req.mutable_plugincontext();
    p->set_orgid(1);
    p->set_pluginid("corvane-ombrel-datasource");
    auto* s = p->mutable_datasourceinstancesettings();
    s->set_id(100 + ds);
    s->set_uid("load-" + std::to_string(ds));
    s->set_name("load " + std::to_string(ds));
    s->set_jsondata(
        nlohmann::json{{"connection", server->address() + "/load" + std::to_string(ds) + "?appname=load" +
                                          std::to_string(ds)}}
            .dump());
    s->set_lastupdatedms(1);
    if (c != Case::kEmpty) {
      auto* q = req.add_queries();
      q->set_refid("A");
      q->set_querytype("query");
      q->set_json(queryJson(c, ds));
      q->mutable_timerange()->set_fromepochms(1700000000000);
      q->mutable_timerange()->set_toepochms(1700003600000);
    }
    return req;
  }

  // One call; empty on success, else what went wrong. With rows >= 0 the
  // single frame is decoded and must have that many rows.
  std::string call(const Plugin& plugin, const pluginv2::QueryDataRequest& req, int rows = -1) const {
    pluginv2::QueryDataResponse resp;
    auto ctx = testhost::ContextWithTimeout(std::chrono::seconds(30));
    grpc::Status st = plugin.data->QueryData(ctx.get(), req, &resp);
    if (!st.ok()) return "QueryData: " + st.error_message();
    for (const auto& [refId, r] : resp.responses()) {
      if (!r.error().empty()) return refId + ": " + r.error();
      if (rows < 0) continue;
      if (r.frames_size() != 1) return refId + ": " + std::to_string(r.frames_size()) + " frames";
      auto frame = UnmarshalArrow(r.frames(0));
      if (!frame.ok()) return refId + ": " + frame.error().message();
      if (frame->Rows() != static_cast<size_t>(rows)) {
        return refId + ": " + std::to_string(frame->Rows()) + " rows, not " + std::to_string(rows);
      }
    }
    return "";
  }
};

// Set once the fixture is made (main shuts its plugin down).
Fixture* made = nullptr;

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    made = fx;
    ServerOptions options;
    options.kind = ServerKind::kMongoJavaServer;
    auto server = TestServer::Start(options);
    if (!server.ok()) {
      fx->error = server.error().message();
      return fx;
    }
    fx->server = std::move(*server);
    std::vector<std::string> items, events;
    for (int i = 0; i < kFindDocs; ++i) items.push_back(itemJson(i));
    for (int i = 0; i < kGroupDocs; ++i) events.push_back(eventJson(i));
    for (int ds = 0; ds < kDataSources; ++ds) {
      const std::string db = "load" + std::to_string(ds);
      for (Error err : {fx->server->InsertMany(db, "items", items), fx->server->InsertMany(db, "events", events)}) {
        if (!err.ok()) {
          fx->error = err.message();
          return fx;
        }
      }
    }
    std::vector<std::string> executables = {OMBREL_PLUGIN_EXE};
    if (const char* baseline = std::getenv("OMBREL_LOAD_BASELINE"); baseline != nullptr && *baseline != 0) {
      executables.push_back(baseline);
    }
    for (const std::string& exe : executables) {
      auto plugin = std::make_unique<Plugin>();
      if (std::string err = plugin->process.Start(exe, testhost::HostEnvironment()); !err.empty()) {
        fx->error = exe + ": " + err;
        return fx;
      }
      if (!plugin->process.WaitHandshake()) {
        fx->error = exe + ": no handshake: " + plugin->process.StderrText();
        return fx;
      }
      plugin->channel = plugin->process.Connect(16 * 1024 * 1024);
      plugin->data = pluginv2::Data::NewStub(plugin->channel);
      fx->plugins.push_back(std::move(plugin));
    }
    // Every instance made, its connection pool filled and the JIT of the
    // server warmed on every query before anything is measured.
    for (int round = 0; round < 20; ++round) {
      for (const auto& plugin : fx->plugins) {
        for (int ds = 0; ds < kDataSources; ++ds) {
          for (auto [c, rows] : {std::pair{Case::kFind1, 1}, std::pair{Case::kFind, kFindDocs},
                                 std::pair{Case::kGroup, kGroups}}) {
            if (std::string err = fx->call(*plugin, fx->request(c, ds), round == 0 ? rows : -1); !err.empty()) {
              fx->error = "warm-up: " + err;
              return fx;
            }
          }
        }
      }
    }
    return fx;
  }();
  return *f;
}

// Latencies of the running case, written by every caller (a slot each,
// claimed with one atomic increment) and read by caller 0 once all are done.
struct Samples {
  std::vector<int64_t> ns = std::vector<int64_t>(1 << 21);
  std::atomic<size_t> next{0};
  void add(int64_t v) {
    size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i < ns.size()) ns[i] = v;
  }
};
Samples samples;

double percentileMs(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

std::mutex singleCallerMu;
std::map<std::pair<Case, int>, double> singleCallerQps;       // (case, plugin) -> queries/s
std::map<std::tuple<Case, int, int>, double> cpuPerQuery;      // (case, callers, plugin) -> s

void runCase(benchmark::State& state, Case c) {
  Fixture& fx = fixture();
  if (!fx.error.empty()) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  const int which = static_cast<int>(state.range(0));
  if (static_cast<size_t>(which) >= fx.plugins.size()) {
    state.SkipWithError("no baseline plugin (OMBREL_LOAD_BASELINE)");
    return;
  }
  const Plugin& plugin = *fx.plugins[static_cast<size_t>(which)];
  const int ds = state.thread_index() % kDataSources;
  const pluginv2::QueryDataRequest req = fx.request(c, ds);
  const bool lead = state.thread_index() == 0;

  double plugin0 = 0, server0 = 0, client0 = 0;
  Clock::time_point wall0;
  if (lead) {
    // Before the start barrier: no caller runs yet.
    samples.next.store(0);
    plugin0 = processCpuSeconds(plugin.process.pid());
    server0 = processCpuSeconds(fx.server->pid());
    client0 = selfCpuSeconds();
    wall0 = Clock::now();
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string err = fx.call(plugin, req);
    samples.add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!lead) return;
  // After the stop barrier: every caller has finished its loop.
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const double pluginCpu = processCpuSeconds(plugin.process.pid()) - plugin0;
  const double server = processCpuSeconds(fx.server->pid()) - server0;
  const double client = selfCpuSeconds() - client0;
  const size_t n = std::min(samples.next.load(), samples.ns.size());
  std::vector<int64_t> lat(samples.ns.begin(), samples.ns.begin() + static_cast<ptrdiff_t>(n));
  const double queries = static_cast<double>(samples.next.load());
  if (queries == 0) return;
  const double qps = queries / wall;
  const double p50 = percentileMs(lat, 0.50);
  const double p99 = percentileMs(lat, 0.99);
  state.counters["queries"] = queries;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["p99_over_p50"] = p50 > 0 ? p99 / p50 : 0;
  state.counters["plugin_cpu_us_per_query"] = pluginCpu * 1e6 / queries;
  state.counters["server_cpu_us_per_query"] = server * 1e6 / queries;
  state.counters["client_cpu_us_per_query"] = client * 1e6 / queries;
  state.counters["plugin_cores"] = pluginCpu / wall;
  state.counters["server_cores"] = server / wall;
  state.counters["client_cores"] = client / wall;
  std::lock_guard<std::mutex> lock(singleCallerMu);
  if (state.threads() == 1) singleCallerQps[{c, which}] = qps;
  if (auto it = singleCallerQps.find({c, which}); it != singleCallerQps.end() && it->second > 0) {
    state.counters["x_vs_1_caller"] = qps / it->second;
  }
  cpuPerQuery[{c, state.threads(), which}] = pluginCpu / queries;
  if (auto other = cpuPerQuery.find({c, state.threads(), 1 - which}); other != cpuPerQuery.end() && other->second > 0) {
    state.counters["cpu_vs_other"] = pluginCpu / queries / other->second;
  }
}

void BM_Empty(benchmark::State& state) { runCase(state, Case::kEmpty); }
void BM_Find1(benchmark::State& state) { runCase(state, Case::kFind1); }
void BM_Find100(benchmark::State& state) { runCase(state, Case::kFind); }
void BM_Group10k(benchmark::State& state) { runCase(state, Case::kGroup); }

// The plugin argument: 0 only, or 0 and 1 with a baseline.
void plugins(benchmark::internal::Benchmark* b) {
  const char* baseline = std::getenv("OMBREL_LOAD_BASELINE");
  const int count = baseline != nullptr && *baseline != 0 ? 2 : 1;
  b->ArgName("plugin");
  for (int which = 0; which < count; ++which) b->Arg(which);
  b->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Empty)->Apply(plugins);
BENCHMARK(BM_Find1)->Apply(plugins);
BENCHMARK(BM_Find100)->Apply(plugins);
BENCHMARK(BM_Group10k)->Apply(plugins);

}  // namespace
}  // namespace ombrel::testmongo

int main(int argc, char** argv) {
  // Three seconds per case unless the command line says otherwise (the quick
  // run passes --benchmark_min_time=0.001): enough calls for a steady p99.
  std::vector<char*> args(argv, argv + argc);
  bool minTimeGiven = false;
  bool listOnly = false;
  for (char* a : args) {
    minTimeGiven = minTimeGiven || std::string_view(a).starts_with("--benchmark_min_time");
    listOnly = listOnly || std::string_view(a).starts_with("--benchmark_list_tests");
  }
  std::string minTime = "--benchmark_min_time=3";
  if (!minTimeGiven) args.insert(args.begin() + 1, minTime.data());
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The server and the plugin start here, on the main thread: a child's
  // parent-death signal follows the thread that started it, and the callers'
  // threads end after every run.
  if (!listOnly) (void)ombrel::testmongo::fixture();
  benchmark::RunSpecifiedBenchmarks();
  if (auto* fx = ombrel::testmongo::made; fx != nullptr) {
    for (auto& plugin : fx->plugins) {
      ombrel::testhost::Shutdown(plugin->channel);
      (void)plugin->process.WaitExit();
    }
  }
  benchmark::Shutdown();
  return 0;
}
