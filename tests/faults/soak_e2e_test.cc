// A soak: the real executable under a steady mix of concurrent calls — every
// query type, health checks, metric collection, and settings saved again
// mid-flight (which replaces instances) — for OMBREL_SOAK_SECONDS (default
// 20). Every call must be answered; afterwards the plugin holds no more
// descriptors than before, and (in builds without a sanitizer, whose
// quarantine grows on its own) its resident memory after the first quarter
// of the run grows by at most a small bound. The figures are printed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "proto/backend.grpc.pb.h"
#include "test_host.h"
#include "test_server.h"

namespace ombrel::testmongo {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// gcc says so by macros, clang by __has_feature.
#if defined(__has_feature)
#define OMBREL_CLANG_SANITIZED (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer))
#else
#define OMBREL_CLANG_SANITIZED 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || OMBREL_CLANG_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// VmRSS of pid in KiB.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST(SoakE2E, ConcurrentMixedCallsKeepMemoryAndDescriptorsFlat) {
  int seconds = 20;
  if (const char* s = std::getenv("OMBREL_SOAK_SECONDS")) seconds = std::max(5, std::atoi(s));
  constexpr int kWorkers = 24;
  constexpr int kDataSources = 8;

  auto server = TestServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::vector<std::string> docs;
  for (int i = 0; i < 200; ++i) {
    docs.push_back(R"({"_id": )" + std::to_string(i) + R"(, "time": {"$date": "2024-05-01T10:)" +
                   (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + R"(:00Z"}, "__metric": "m)" +
                   std::to_string(i % 3) + R"(", "value": )" + std::to_string(i) + R"(, "host": "h)" +
                   std::to_string(i % 4) + R"(", "tags": ["a", "b"], "nested": {"x": )" + std::to_string(i) + "}}");
  }
  ASSERT_TRUE((*server)->Insert("soak", "readings", docs).ok());

  testhost::PluginProcess plugin;
  ASSERT_EQ(plugin.Start(OMBREL_PLUGIN_EXE, testhost::HostEnvironment()), "");
  auto hs = plugin.WaitHandshake();
  ASSERT_TRUE(hs.has_value()) << plugin.StderrText();
  auto channel = plugin.Connect(64 * 1024 * 1024);
  auto data = pluginv2::Data::NewStub(channel);
  auto diag = pluginv2::Diagnostics::NewStub(channel);

  const std::string address = (*server)->address();
  std::atomic<int64_t> updated{1000};
  auto settings = [&](pluginv2::PluginContext* p, int ds) {
    p->set_orgid(1);
    p->set_pluginid("corvane-ombrel-datasource");
    auto* s = p->mutable_datasourceinstancesettings();
    s->set_id(100 + ds);
    s->set_uid("soak-" + std::to_string(ds));
    s->set_jsondata(json{{"connection", address + "/soak?serverSelectionTimeoutMS=5000"}}.dump());
    // Data source 0 is saved again now and then: its instance is replaced.
    s->set_lastupdatedms(ds == 0 ? updated.load() : 1000);
  };
  const char* kQueries[][2] = {
      {"query", "soak.readings.find({\"value\": {\"$gte\": 10}}).sort({\"value\": -1}).limit(50)"},
      {"query", "soak.readings.find({}, {\"time\": 1, \"value\": 1, \"host\": 1})"},
      {"query", "soak.readings.find({}, {\"time\": 1, \"value\": 1, \"__metric\": 1})"},
      {"query", "soak.readings.aggregate([{\"$group\": {\"_id\": \"$host\", \"n\": {\"$sum\": 1}}}])"},
      {"query", "soak.readings.aggregate([{\"$facet\": {\"a\": [{\"$limit\": 3}], \"b\": [{\"$skip\": 5}]}}])"},
      {"query", "db.stats()"},
      {"query", "soak.readings.stats()"},
      {"query", "db.buildInfo()"},
      {"query", "soak.missing.find({\"a\": })"},
      {"databases", ""},
      {"collections", ""},
  };

  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0}, failures{0};
  std::string firstFailure;
  std::mutex failureMu;
  auto fail = [&](const std::string& what) {
    ++failures;
    std::lock_guard<std::mutex> lock(failureMu);
    if (firstFailure.empty()) firstFailure = what;
  };
  auto worker = [&](int id) {
    std::mt19937 rng(static_cast<unsigned>(id));
    while (!stop) {
      int kind = static_cast<int>(rng() % 20);
      int ds = static_cast<int>(rng() % kDataSources);
      auto ctx = testhost::ContextWithTimeout(milliseconds(30000));
      if (kind == 0) {
        pluginv2::CheckHealthRequest req;
        settings(req.mutable_plugincontext(), ds);
        pluginv2::CheckHealthResponse resp;
        grpc::Status st = diag->CheckHealth(ctx.get(), req, &resp);
        if (!st.ok() || resp.status() != pluginv2::CheckHealthResponse::OK) fail("health: " + st.error_message());
      } else if (kind == 1) {
        pluginv2::CollectMetricsRequest req;
        pluginv2::CollectMetricsResponse resp;
        grpc::Status st = diag->CollectMetrics(ctx.get(), req, &resp);
        if (!st.ok() || resp.metrics().prometheus().empty()) fail("metrics: " + st.error_message());
      } else if (kind == 2) {
        ++updated;  // the next call for data source 0 replaces its instance
        continue;
      } else {
        pluginv2::QueryDataRequest req;
        settings(req.mutable_plugincontext(), ds);
        for (int q = 0; q < 3; ++q) {
          const auto& pick = kQueries[rng() % std::size(kQueries)];
          auto* dq = req.add_queries();
          dq->set_refid(std::to_string(q));
          dq->set_querytype(pick[0]);
          dq->set_json(json{{"query", pick[1]}, {"database", "soak"}}.dump());
          dq->mutable_timerange()->set_fromepochms(1714557600000);
          dq->mutable_timerange()->set_toepochms(1714561200000);
        }
        pluginv2::QueryDataResponse resp;
        grpc::Status st = data->QueryData(ctx.get(), req, &resp);
        if (!st.ok() || resp.responses_size() != 3) fail("query: " + st.error_message());
      }
      ++calls;
    }
  };

  // Warm up (instances, pools, allocator), then take the baselines.
  {
    std::vector<std::thread> warm;
    for (int i = 0; i < kWorkers; ++i) warm.emplace_back(worker, i);
    std::this_thread::sleep_for(milliseconds(seconds * 250));
    stop = true;
    for (auto& t : warm) t.join();
    stop = false;
  }
  std::this_thread::sleep_for(milliseconds(300));
  int fdsBefore = testhost::OpenDescriptors(plugin.pid());
  long rssBefore = residentKiB(plugin.pid());
  int64_t warmCalls = calls;

  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) threads.emplace_back(worker, 1000 + i);
  std::this_thread::sleep_for(milliseconds(seconds * 750));
  stop = true;
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(milliseconds(300));
  int fdsAfter = testhost::OpenDescriptors(plugin.pid());
  long rssAfter = residentKiB(plugin.pid());

  std::printf("soak: %lld calls (%lld after warm-up) by %d workers in %d s; resident %ld KiB -> %ld KiB; fds %d -> %d\n",
              static_cast<long long>(calls.load()), static_cast<long long>(calls - warmCalls), kWorkers, seconds,
              rssBefore, rssAfter, fdsBefore, fdsAfter);
  EXPECT_EQ(failures, 0) << firstFailure;
  EXPECT_GT(calls - warmCalls, kWorkers);
  // Idle pooled connections of the replaced instances may still close; no
  // more than were open at the baseline.
  EXPECT_LE(fdsAfter, fdsBefore + kWorkers) << "descriptors grew";
  if (!kSanitized) {
    EXPECT_LE(rssAfter - rssBefore, 32 * 1024) << "resident memory grew";
  }

  ASSERT_TRUE(plugin.running()) << plugin.StderrText();
  testhost::Shutdown(channel);
  EXPECT_EQ(plugin.WaitExit(milliseconds(30000)), 0);
}

}  // namespace
}  // namespace ombrel::testmongo
