// Many concurrent calls through the data source entry's handlers (router,
// instance manager, adapters, server-metrics interceptors) on a real gRPC
// server, while settings change mid-flight and metrics are collected. (Not in
// the ThreadSanitizer run: see CMakeLists.txt.)
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rpc/adapters.h"
#include "rpc/grpc_metrics.h"
#include "process/manage.h"
#include "process/plugin_servers.h"

namespace ombrel::runtime {
namespace {

// Answers each query with status 200. The counting of instances is done by the factory in the
// test, not here.
class CountingInstance final : public Instance, public QueryDataHandler {
 public:
  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    QueryDataResponse resp;
    for (const auto& q : req.Queries) resp.Responses[q.RefID].Status = Status{200};
    return resp;
  }
};

// Reads the number that follows the label set in the metrics text. A missing series gives 0, as
// before the first successful call.
double handledOk(const std::string& text) {
  const std::string prefix =
      R"(grpc_server_handled_total{grpc_code="OK",grpc_method="QueryData",grpc_service="pluginv2.Data",grpc_type="unary"} )";
  size_t at = text.find(prefix);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + prefix.size()));
}

TEST(AdaptersConcurrency, ConcurrentCallsWhileSettingsChange) {
  // Atomic because the factory can run on several server threads at once.
  std::atomic<int> built{0};
  ServeOpts opts = datasource::NewDataSourceServeOpts(
      [&](const DataSourceInstanceSettings&) -> Result<InstancePtr> {
        built.fetch_add(1);
        return InstancePtr(std::make_shared<CountingInstance>());
      },
      {});
  EnableHandlingTimeHistogram();
  PluginServers servers = NewPluginServers(opts);
  auto build = NewServerBuild(defaultGRPCMiddlewares(opts));
  build->builder.RegisterService(servers.data.get());
  build->builder.RegisterService(servers.diagnostics.get());
  build->InstallInterceptors();
  auto server = build->builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto channel = server->InProcessChannel(grpc::ChannelArguments());

  auto metrics = [&] {
    auto stub = pluginv2::Diagnostics::NewStub(channel);
    pluginv2::CollectMetricsResponse resp;
    grpc::ClientContext ctx;
    EXPECT_TRUE(stub->CollectMetrics(&ctx, pluginv2::CollectMetricsRequest(), &resp).ok());
    return resp.metrics().prometheus();
  };
  // The final check looks at the growth since this reading, whatever the counter held before.
  const double before = handledOk(metrics());

  constexpr int kThreads = 6;
  constexpr int kCalls = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto stub = pluginv2::Data::NewStub(channel);
      for (int i = 0; i < kCalls; ++i) {
        pluginv2::QueryDataRequest req;
        auto* ds = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
        // Ids run over 0, 1 and 2 while the saved time runs over 0 to 3, and each block of ten
        // calls meets all three ids, which gives 12 different pairs.
        ds->set_id(i % 3);
        ds->set_lastupdatedms(i / 10);  // settings saved again every ten calls
        req.add_queries()->set_refid("A");
        pluginv2::QueryDataResponse resp;
        grpc::ClientContext ctx;
        // Odd threads send a tenant (t1, t3, t5) and even ones none, so both kinds of call mix.
        if (t % 2 == 1) ctx.AddMetadata("tenantid", "t" + std::to_string(t));
        grpc::Status st = stub->QueryData(&ctx, req, &resp);
        // The status is tested first: a failed call has no entry "A" to look up.
        if (!st.ok() || resp.responses().at("A").status() != 200) failures.fetch_add(1);
      }
    });
  }
  // Collects metrics while the counters are being changed by the calls.
  std::thread collector([&] {
    for (int i = 0; i < 10; ++i) (void)metrics();
  });
  // The threads use the test's locals by reference, so they must end before the checks and before
  // those locals go away.
  for (auto& th : threads) th.join();
  collector.join();

  EXPECT_EQ(failures.load(), 0);
  // 6 threads with 40 calls each add 240. The collector's own calls carry another method label and
  // do not count here.
  EXPECT_EQ(handledOk(metrics()), before + kThreads * kCalls) << "every call counted once";
  // A lower bound, since the threads are not in step and may bring an older saved time after a
  // newer one.
  EXPECT_GE(built.load(), 3 * 4) << "one instance per key and saved settings at least";
  server->Shutdown();
}

}  // namespace
}  // namespace ombrel::runtime
