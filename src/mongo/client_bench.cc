// Result collection: documents read from a cursor are copied into one
// contiguous buffer. BM_DocsAppend measures that copy alone; BM_Find measures
// a whole find of 10,000 documents against the local test server (mostly the
// server's and the driver's time).
#include <benchmark/benchmark.h>

#include "mongo/client.h"
#include "test_server.h"

namespace ombrel::mongo {
namespace {

constexpr int kDocs = 10000;

// The caller owns the returned document and frees it with bson_destroy. Apart from host, the
// values follow i: 3 gives time 1700000000003, value 1.5 and ok false. The fields are fixed in
// width or constant, so documents encode to the same size.
bson_t* sampleDoc(int i) {
  return BCON_NEW("_id", BCON_INT32(i), "time", BCON_DATE_TIME(1700000000000 + i), "host", BCON_UTF8("server-01"),
                  "value", BCON_DOUBLE(i * 0.5), "count", BCON_INT64(i), "ok", BCON_BOOL(i % 2 == 0));
}

void BM_DocsAppend(benchmark::State& state) {
  struct DocPtr {
    bson_t* doc;
  };
  std::vector<DocPtr> docs;
  // Building the documents ahead of the timed loop leaves only the appends, and the growth of the
  // buffer, to be measured.
  for (int i = 0; i < kDocs; ++i) docs.push_back({sampleDoc(i)});
  for (auto _ : state) {
    Docs out;
    for (const DocPtr& d : docs) out.Append(d.doc);
    // Using the size keeps the compiler from discarding the appends as unused work.
    benchmark::DoNotOptimize(out.byte_size());
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
  for (DocPtr& d : docs) bson_destroy(d.doc);
}
BENCHMARK(BM_DocsAppend);

void BM_Find(benchmark::State& state) {
  auto server = testmongo::TestServer::Start();
  if (!server.ok()) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  std::vector<std::string> json;
  for (int i = 0; i < kDocs; ++i) {
    bson_t* d = sampleDoc(i);
    // The canonical form keeps int32 and int64 apart. The string belongs to libbson's allocator,
    // so bson_free releases it once emplace_back has copied it.
    char* s = bson_as_canonical_extended_json(d, nullptr);
    json.emplace_back(s);
    bson_free(s);
    bson_destroy(d);
  }
  if (Error err = (*server)->Insert("bench", "docs", json); !err.ok()) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  Settings settings;
  settings.Connection = (*server)->address() + "/bench";
  auto client = NewMongoClient(settings);
  if (!client.ok()) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  bson_t filter = BSON_INITIALIZER;
  for (auto _ : state) {
    auto docs = (*client)->Find(Context::Background(), "bench", "docs", filter, nullptr);
    // A short result counts as a failure, so an incomplete find cannot pass for a fast one.
    if (!docs.ok() || docs->size() != kDocs) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
// Wall time is reported because CPU time would miss the waiting for the server.
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ombrel::mongo

BENCHMARK_MAIN();
