#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "instance/router.h"

namespace ombrel {
namespace {

struct Inst : Instance, CheckHealthHandler {
  explicit Inst(int64_t id, int64_t updated) : id(id), updated(updated) {}
  Result<CheckHealthResult> CheckHealth(const Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::Ok, std::to_string(id) + "@" + std::to_string(updated), ""};
  }
  int64_t id, updated;
};

PluginContext ContextFor(int64_t id, int64_t updatedMs) {
  auto s = std::make_shared<DataSourceInstanceSettings>();
  s->ID = id;
  s->Updated = Instant::FromUnixMillis(updatedMs);
  PluginContext pc;
  pc.DataSourceInstanceSettings = s;
  return pc;
}

// Many tasks over several keys; the settings change between phases while
// other keys are still being served. Every (key, update) is built exactly once
// and every answer comes from the instance of the request's own settings.
TEST(InstanceConcurrency, OneBuildPerKeyAndUpdate) {
  std::mutex mu;
  std::map<std::pair<int64_t, int64_t>, int> builds;
  auto router = NewManager([&](const DataSourceInstanceSettings& s) -> Result<InstancePtr> {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t updated = s.Updated.UnixMillisFloor();
    {
      std::lock_guard g(mu);
      ++builds[{s.ID, updated}];
    }
    return InstancePtr(std::make_shared<Inst>(s.ID, updated));
  });

  constexpr int kThreads = 8, kPhases = 3, kIters = 50, kKeys = 4;
  std::barrier sync(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int phase = 1; phase <= kPhases; ++phase) {
        sync.arrive_and_wait();
        for (int i = 0; i < kIters; ++i) {
          const int64_t id = (t + i) % kKeys;
          CheckHealthRequest req;
          req.PluginContext = ContextFor(id, phase * 1000);
          auto res = router->CheckHealth(Context::Background(), req);
          if (!res.ok() || res->Message != std::to_string(id) + "@" + std::to_string(phase * 1000)) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(builds.size(), static_cast<size_t>(kKeys * kPhases));
  for (const auto& [key, n] : builds) EXPECT_EQ(n, 1) << key.first << "@" << key.second;
}

// A slow build for one key does not hold up requests for another key.
TEST(InstanceConcurrency, KeysDoNotWaitForEachOther) {
  std::promise<void> otherDone;
  std::shared_future<void> otherDoneF = otherDone.get_future().share();
  std::atomic<bool> sawOther{false};
  auto router = NewManager([&](const DataSourceInstanceSettings& s) -> Result<InstancePtr> {
    if (s.ID == 1) {
      // Blocks until the request for key 2 has finished; if key 2 waited for
      // this build, the wait times out and the test fails.
      sawOther = otherDoneF.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    return InstancePtr(std::make_shared<Inst>(s.ID, 0));
  });
  std::thread slow([&] {
    CheckHealthRequest req;
    req.PluginContext = ContextFor(1, 1);
    (void)router->CheckHealth(Context::Background(), req);
  });
  // Also a second request for key 1, which must wait for the slow build and
  // then get the same instance.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::future<InstancePtr> sameKey = std::async(std::launch::async, [&] {
    return router->Get(Context::Background(), ContextFor(1, 1)).value();
  });
  CheckHealthRequest req2;
  req2.PluginContext = ContextFor(2, 1);
  EXPECT_EQ(router->CheckHealth(Context::Background(), req2)->Message, "2@0");
  otherDone.set_value();
  slow.join();
  EXPECT_TRUE(sawOther.load());
  InstancePtr a = sameKey.get();
  EXPECT_EQ(a, router->Get(Context::Background(), ContextFor(1, 1)).value());
}

}  // namespace
}  // namespace ombrel
