// Cost of the serving road outside the data source: wire conversion both ways
// and one QueryData call through the adapters, server-metrics interceptors,
// router and instance manager on an in-process gRPC channel.
#include <benchmark/benchmark.h>

#include "frame/field.h"
#include "frame/frame.h"
#include "rpc/convert.h"
#include "rpc/grpc_metrics.h"
#include "process/manage.h"
#include "process/plugin_servers.h"
#include "rpc/query_data_proto_testing.h"
#include "tracing/otlp.h"

namespace ombrel::runtime {
namespace {

// The ref ids differ (Q0, Q1, ...) so that no two queries share an entry in a response keyed by
// ref id. Each query covers one hour, 3600000 ms.
pluginv2::QueryDataRequest wireRequest(int queries) {
  pluginv2::QueryDataRequest req;
  auto* ds = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_jsondata(R"({"connection":"mongodb://localhost"})");
  (*ds->mutable_decryptedsecurejsondata())["password"] = "pw";
  req.mutable_plugincontext()->set_pluginid("corvane-ombrel-datasource");
  for (int i = 0; i < queries; ++i) {
    auto* q = req.add_queries();
    q->set_refid("Q" + std::to_string(i));
    q->set_json(R"q({"queryText":"db.orders.find({})","queryType":"table"})q");
    q->mutable_timerange()->set_fromepochms(1700000000000);
    q->mutable_timerange()->set_toepochms(1700003600000);
  }
  return req;
}

void BM_QueryDataRequestFromProto(benchmark::State& state) {
  pluginv2::QueryDataRequest wire = wireRequest(static_cast<int>(state.range(0)));
  // DoNotOptimize keeps the unused result alive; without it the compiler could drop the conversion
  // being measured.
  for (auto _ : state) benchmark::DoNotOptimize(QueryDataRequestFromProto(wire));
  // Items are queries, not requests, so the rates of the runs with 1 and 100 queries can be
  // compared.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueryDataRequestFromProto)->Arg(1)->Arg(100);

// One response with one frame of `rows` rows (int64 and float64 columns).
void BM_QueryDataResponseToProto(benchmark::State& state) {
  const int64_t rows = state.range(0);
  std::vector<int64_t> ints(static_cast<size_t>(rows), 7);
  std::vector<double> floats(static_cast<size_t>(rows), 1.5);
  Frame frame = NewFrame("f", NewField("i", std::nullopt, ints), NewField("d", std::nullopt, floats));
  for (auto _ : state) {
    // The response is built anew in each pass, so the time includes putting the frame into it.
    QueryDataResponse resp;
    resp.Responses["A"].Frames = {frame};
    auto wire = QueryDataResponseToProto(resp);
    benchmark::DoNotOptimize(wire);
  }
  // A row is 8 bytes of int64 and 8 of double, so 1000 rows count as 16000 bytes. This is cell
  // data, not the size on the wire.
  state.SetBytesProcessed(state.iterations() * rows * 16);
}
BENCHMARK(BM_QueryDataResponseToProto)->Arg(1000)->Arg(100000);

// Answers with a bare status and no frames, which leaves the cost of the layers around it as what
// is measured.
class EchoInstance final : public Instance, public QueryDataHandler {
 public:
  Result<QueryDataResponse> QueryData(const Context&, const QueryDataRequest& req) override {
    QueryDataResponse resp;
    for (const auto& q : req.Queries) resp.Responses[q.RefID].Status = Status{200};
    return resp;
  }
};

// Takes batches of spans and drops them: tracing's own cost, without a
// collector's network round trips.
class DiscardExporter final : public tracing::SpanExporter {
 public:
  // An empty Error reports success, so the batch counts as delivered.
  Error Export(const std::vector<tracing::SpanData>&, std::chrono::steady_clock::time_point) override {
    return Error();
  }
};

// tracing=1: every call is traced (continuing a W3C trace from the metadata)
// into a batch processor.
void BM_QueryDataCallInProcess(benchmark::State& state) {
  const bool traced = state.range(0) != 0;
  std::shared_ptr<tracing::TracerProvider> provider;
  if (traced) {
    provider = tracing::NewSdkTracerProvider(
        std::make_shared<tracing::BatchSpanProcessor>(std::make_shared<DiscardExporter>(), tracing::BatchOptions{}));
    // The provider is process-wide and has to be in place before the first call. It is taken out
    // again at the end so that a later untraced run does not see it.
    tracing::SetTracerProvider(provider);
  }
  ServeOpts opts = datasource::NewDataSourceServeOpts(
      [](const DataSourceInstanceSettings&) -> Result<InstancePtr> { return InstancePtr(std::make_shared<EchoInstance>()); },
      {});
  EnableHandlingTimeHistogram();
  PluginServers servers = NewPluginServers(opts);
  auto build = NewServerBuild(defaultGRPCMiddlewares(opts));
  build->builder.RegisterService(servers.data.get());
  // Interceptors go into the builder, so this has to come before BuildAndStart.
  build->InstallInterceptors();
  auto server = build->builder.BuildAndStart();
  auto stub = pluginv2::Data::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  pluginv2::QueryDataRequest req = wireRequest(1);
  for (auto _ : state) {
    // A ClientContext serves a single call and cannot be reused, hence a new one in each pass.
    grpc::ClientContext ctx;
    if (traced) ctx.AddMetadata("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    pluginv2::QueryDataResponse resp;
    if (!stub->QueryData(&ctx, req, &resp).ok()) state.SkipWithError("call failed");
  }
  server->Shutdown();
  // The server is stopped first, so no call is still making spans when the provider shuts down.
  if (traced) {
    (void)provider->Shutdown(std::chrono::seconds(5));
    tracing::SetTracerProvider(nullptr);
  }
}
// Real time is used because the handler's work runs on the server's threads, which the CPU time of
// the benchmark thread would leave out.
BENCHMARK(BM_QueryDataCallInProcess)->ArgName("tracing")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace ombrel::runtime

BENCHMARK_MAIN();
