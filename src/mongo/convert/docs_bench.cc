// Result documents to frames, against the floor of a bare walk over every
// member of every document. The documents are already in memory as raw
// BSON: 1,000,000 documents of 8 members (double, int, text, date, bool,
// ObjectId, and a nested document of 2 members).
//
// BM_BareWalk       visits every member (and the nested members) and reads
//                   its value: what any conversion must at least do.
// BM_FindProps      column discovery alone.
// BM_ToFrames       discovery, column order and the filled frame (one walk).
// BM_ToFramesTwoWalks  the same in two walks (discovery, then filling), as a
//                   query with date detection takes it.
// BM_ToFramesArrow  the same, then the frame as an Arrow IPC file.
#include <benchmark/benchmark.h>

#include "encode/arrow.h"
#include "mongo/convert/frames.h"
#include "mongo/convert/reference_testing.h"

namespace ombrel::mongo {
namespace {

constexpr size_t kDocs = 1000000;

const Docs& Documents() {
  static const Docs docs = [] {
    Docs d;
    bson_oid_t oid;
    bson_t doc = BSON_INITIALIZER;
    const char* hosts[] = {"alpha", "bravo", "charlie-long-host-name", "delta"};
    for (size_t i = 0; i < kDocs; ++i) {
      bson_reinit(&doc);
      BSON_APPEND_DOUBLE(&doc, "value", static_cast<double>(i) * 0.25);
      BSON_APPEND_INT32(&doc, "count", static_cast<int32_t>(i % 1000));
      BSON_APPEND_UTF8(&doc, "host", hosts[i % 4]);
      BSON_APPEND_DATE_TIME(&doc, "ts", 1700000000000 + static_cast<int64_t>(i) * 1000);
      BSON_APPEND_BOOL(&doc, "ok", i % 3 == 0);
      bson_oid_init(&oid, nullptr);
      BSON_APPEND_OID(&doc, "ref", &oid);
      bson_t sub;
      BSON_APPEND_DOCUMENT_BEGIN(&doc, "meta", &sub);
      BSON_APPEND_INT32(&sub, "level", static_cast<int32_t>(i % 7));
      BSON_APPEND_UTF8(&sub, "zone", i % 2 ? "eu" : "us");
      bson_append_document_end(&doc, &sub);
      d.Append(&doc);
    }
    bson_destroy(&doc);
    return d;
  }();
  return docs;
}

uint64_t walk(bson_iter_t& it) {
  uint64_t acc = 0;
  while (bson_iter_next(&it)) {
    acc += bson_iter_key_len(&it);
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_DOUBLE: acc += static_cast<uint64_t>(bson_iter_double(&it)); break;
      case BSON_TYPE_INT32: acc += static_cast<uint64_t>(bson_iter_int32(&it)); break;
      case BSON_TYPE_UTF8: {
        uint32_t n = 0;
        acc += static_cast<unsigned char>(*bson_iter_utf8(&it, &n)) + n;
        break;
      }
      case BSON_TYPE_DATE_TIME: acc += static_cast<uint64_t>(bson_iter_date_time(&it)); break;
      case BSON_TYPE_BOOL: acc += bson_iter_bool(&it); break;
      case BSON_TYPE_OID: acc += bson_iter_oid(&it)->bytes[11]; break;
      case BSON_TYPE_DOCUMENT: {
        bson_iter_t sub;
        if (bson_iter_recurse(&it, &sub)) acc += walk(sub);
        break;
      }
      default: break;
    }
  }
  return acc;
}

void BM_BareWalk(benchmark::State& state) {
  const Docs& docs = Documents();
  for (auto _ : state) {
    uint64_t acc = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      bson_t b = docs[i].View();
      bson_iter_t it;
      if (bson_iter_init(&it, &b)) acc += walk(it);
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

void BM_FindProps(benchmark::State& state) {
  const Docs& docs = Documents();
  for (auto _ : state) {
    std::vector<PropInfo> props = findProps(docs);
    benchmark::DoNotOptimize(props.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

// What a query does with its documents: one builder fed as they arrive.
Frames convert(const Docs& docs) {
  FrameBuilder builder(nullptr);
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!builder.Add(docs[i]).ok()) return {};
  }
  return builder.Finish(nullptr, "", "db.c.find()");
}

// The reference conversion in two walks (discovery, then filling), for
// comparison.
Frames convertInTwoWalks(const Docs& docs) {
  std::vector<PropInfo> props = findProps(docs);
  byName(props);
  Result<Frames> frames = toFrames(docs, props, nullptr, "", "db.c.find()", nullptr);
  return std::move(frames).value();
}

void BM_ToFrames(benchmark::State& state) {
  const Docs& docs = Documents();
  for (auto _ : state) {
    Frames frames = convert(docs);
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

void BM_ToFramesTwoWalks(benchmark::State& state) {
  const Docs& docs = Documents();
  for (auto _ : state) {
    Frames frames = convertInTwoWalks(docs);
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

void BM_ToFramesArrow(benchmark::State& state) {
  const Docs& docs = Documents();
  size_t bytes = 0;
  for (auto _ : state) {
    Frames frames = convert(docs);
    Result<std::string> arrow = MarshalArrow(frames[0]);
    if (!arrow.ok()) {
      state.SkipWithError(arrow.error().message().c_str());
      break;
    }
    bytes = arrow->size();
    benchmark::DoNotOptimize(arrow->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
  state.counters["arrow_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindProps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToFramesTwoWalks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToFramesArrow)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel::mongo

BENCHMARK_MAIN();
