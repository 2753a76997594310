/*
 * Checks reuse, replacement and routing with small fake instances in place of real data sources.
 * RouterTest counts factory calls, which tells a cached answer from a fresh build, and the manager
 * test counts Dispose calls. Steps inside a test depend on their order, because the cache and the
 * counters carry over from one call to the next. The last test drives the lock table alone.
 */
#include "instance/router.h"

#include <gtest/gtest.h>

#include "base/check.h"

namespace ombrel {
namespace {

// An instance that answers health checks only, like the MongoDB data source.
struct HealthOnly : Instance, CheckHealthHandler {
  // The URL comes back as the health message, which shows the settings an instance was built from.
  explicit HealthOnly(std::string url) : url(std::move(url)) {}
  Result<CheckHealthResult> CheckHealth(const Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::Ok, url, ""};
  }
  std::string url;
};

struct Disposable : Instance, InstanceDisposer {
  void Dispose() override { ++disposed; }
  int disposed = 0;
};

// The URL varies independently of the update time, so a test can change one and hold the other.
PluginContext ContextFor(int64_t id, int64_t updatedMs, std::string url = "u") {
  auto s = std::make_shared<DataSourceInstanceSettings>();
  s->ID = id;
  s->URL = std::move(url);
  s->Updated = Instant::FromUnixMillis(updatedMs);
  PluginContext pc;
  pc.DataSourceInstanceSettings = s;
  return pc;
}

class RouterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> router = NewManager([this](const DataSourceInstanceSettings& s) -> Result<InstancePtr> {
    // Counted before the failure branch, so failed builds count too.
    ++calls;
    if (s.URL == "fail") return Error::New("error reading settings: bad");
    return InstancePtr(std::make_shared<HealthOnly>(s.URL));
  });
  int calls = 0;
  Context ctx = Context::Background();
};

TEST_F(RouterTest, KeysAndUpdates) {
  CheckHealthRequest req;
  req.PluginContext = ContextFor(1, 1000);
  auto first = router->Get(ctx, req.PluginContext);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(router->Get(ctx, ContextFor(1, 1000, "changed-url")).value(), *first) << "same update time reuses";
  EXPECT_EQ(calls, 1);
  EXPECT_NE(router->Get(ctx, ContextFor(2, 1000)).value(), *first);
  EXPECT_EQ(calls, 2);
  // The update time goes back from 1000 to 500. The provider compares for equality, not order, so
  // this is the third build.
  auto older = router->Get(ctx, ContextFor(1, 500));
  EXPECT_NE(older.value(), *first) << "an older update time replaces too";
  EXPECT_EQ(calls, 3);
  // Same id under two tenants and without tenant: three instances.
  auto t1 = router->Get(ctx.WithTenantID("a"), ContextFor(1, 500));
  auto t2 = router->Get(ctx.WithTenantID("b"), ContextFor(1, 500));
  // The tenant requests use the keys "a#1" and "b#1", which differ from the integer key 1, so each
  // builds: 3 + 2 = 5.
  EXPECT_EQ(calls, 5);
  EXPECT_NE(t1.value(), t2.value());
  EXPECT_NE(t1.value(), older.value());
}

TEST_F(RouterTest, OutcomeTable) {
  CheckHealthRequest health;
  auto noSettings = router->CheckHealth(ctx, health);
  ASSERT_TRUE(noSettings.ok()) << "a failed look-up is a health result, not an error";
  EXPECT_EQ(noSettings->Status, HealthStatus::Error);
  EXPECT_EQ(noSettings->Message, "data source instance settings cannot be nil");

  QueryDataRequest q;
  // The same failed look-up that CheckHealth reports as a result comes back from QueryData as an
  // error.
  EXPECT_EQ(router->QueryData(ctx, q).error().message(), "data source instance settings cannot be nil");

  health.PluginContext = ContextFor(3, 1, "fail");
  auto failed = router->CheckHealth(ctx, health);
  EXPECT_EQ(failed->Message, "error reading settings: bad");
  q.PluginContext = health.PluginContext;
  EXPECT_EQ(router->QueryData(ctx, q).error().message(), "error reading settings: bad");
  // CheckHealth and QueryData each ran the factory for key 3; had the first failure been cached,
  // the count would be 1.
  EXPECT_EQ(calls, 2) << "a failed factory caches nothing";

  health.PluginContext = ContextFor(4, 1, "ok-url");
  EXPECT_EQ(router->CheckHealth(ctx, health)->Message, "ok-url");
  q.PluginContext = health.PluginContext;
  // HealthOnly does not derive from QueryDataHandler, so the router finds the instance but no
  // handler on it.
  Error unimpl = router->QueryData(ctx, q).error();
  EXPECT_EQ(unimpl.message(), "unimplemented");
  EXPECT_EQ(unimpl.rpc_code(), kRpcUnimplemented);
  CallResourceRequest r;
  r.PluginContext = health.PluginContext;
  callResourceResponseSenderFunc sender([](const CallResourceResponse&) { return Error(); });
  EXPECT_EQ(router->CallResource(ctx, r, sender).rpc_code(), kRpcUnimplemented);
  SubscribeStreamRequest sub;
  sub.PluginContext = health.PluginContext;
  EXPECT_EQ(router->SubscribeStream(ctx, sub).error().message(), "unimplemented");
}

TEST(InstanceManagerTest, DisposesReplacedInstanceOnce) {
  std::vector<std::shared_ptr<Disposable>> made;
  auto im = NewInstanceManager(NewInstanceProvider([&](const DataSourceInstanceSettings&) -> Result<InstancePtr> {
    made.push_back(std::make_shared<Disposable>());
    return InstancePtr(made.back());
  }));
  Context ctx;
  ASSERT_TRUE(im->Get(ctx, ContextFor(1, 1)).ok());
  ASSERT_TRUE(im->Get(ctx, ContextFor(1, 2)).ok());
  ASSERT_TRUE(im->Get(ctx, ContextFor(1, 2)).ok());
  // Three requests make two instances: update time 1 builds, 2 replaces it, and the second request
  // with 2 reuses.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->disposed, 1);
  EXPECT_EQ(made[1]->disposed, 0);

  InstancePtr seen;
  EXPECT_TRUE(im->Do(ctx, ContextFor(1, 2), [&](const InstancePtr& i) { seen = i; }).ok());
  // The entry for update time 2 is still current, so Do hands over the cached instance without a
  // third build.
  EXPECT_EQ(seen, made[1]);
  // The inner catch checks the message and throws again, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          (void)im->Do(ctx, ContextFor(1, 2), nullptr);
        } catch (const ProgrammingError& e) {
          EXPECT_STREQ(e.what(), "fn cannot be nil");
          throw;
        }
      },
      ProgrammingError);
}

TEST(LockerTest, UnlockWithoutLockIsAProgrammingError) {
  locker l;
  try {
    // Unlock looks the key up without creating it, so on an empty table it stops before touching a
    // mutex.
    l.Unlock(InstanceKey(std::string("t#1")));
    // Reached when Unlock returns normally, which would otherwise let the test pass unnoticed.
    FAIL();
  } catch (const ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "lock for key 't#1' not initialized");
  }
}

}  // namespace
}  // namespace ombrel
