// Result documents to frames, against the floor of a bare walk over every
// member of every document. The documents are already in memory as raw
// BSON: 100, 10,000 or 1,000,000 documents (the argument) of 7 members
// (double, int, text, date, bool, ObjectId, and a nested document of 2
// members).
//
// BM_BareWalk       visits every member (and the nested members) and reads
//                   its value with libbson's iterator: what any conversion
//                   must at least do.
// BM_BareWalkOwnReader  the same walk with BsonReader.
// BM_FindProps      column discovery alone.
// BM_ToFrames       discovery, column order and the filled frame (one walk).
// BM_ToFramesTwoWalks  the same in two walks (discovery, then filling), as a
//                   query with date detection takes it.
// BM_ToFramesArrow  the same, then the frame as an Arrow IPC file.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>

#include "encode/arrow.h"
#include "mongo/bson_reader.h"
#include "mongo/convert/frames.h"
#include "mongo/convert/reference_testing.h"

namespace ombrel::mongo {
namespace {

// The n documents, built once per n.
const Docs& Documents(size_t n) {
  static std::map<size_t, std::unique_ptr<Docs>> built;
  std::unique_ptr<Docs>& docs = built[n];
  if (docs) return *docs;
  docs = [n] {
    auto d = std::make_unique<Docs>();
    bson_oid_t oid;
    bson_t doc = BSON_INITIALIZER;
    const char* hosts[] = {"alpha", "bravo", "charlie-long-host-name", "delta"};
    for (size_t i = 0; i < n; ++i) {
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
      d->Append(&doc);
    }
    bson_destroy(&doc);
    return d;
  }();
  return *docs;
}

size_t DocCount(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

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
  const Docs& docs = Documents(DocCount(state));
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

// walk, with BsonReader.
uint64_t walkOwn(BsonReader& r) {
  uint64_t acc = 0;
  while (r.Next()) {
    acc += r.key_size();
    switch (r.type()) {
      case BSON_TYPE_DOUBLE: acc += static_cast<uint64_t>(r.DoubleUnsafe()); break;
      case BSON_TYPE_INT32: acc += static_cast<uint64_t>(r.Int32Unsafe()); break;
      case BSON_TYPE_UTF8: {
        std::string_view s = r.Utf8Unsafe();
        acc += static_cast<unsigned char>(*s.data()) + s.size();
        break;
      }
      case BSON_TYPE_DATE_TIME: acc += static_cast<uint64_t>(r.DateTimeUnsafe()); break;
      case BSON_TYPE_BOOL: acc += r.BoolUnsafe(); break;
      case BSON_TYPE_OID: acc += r.OidUnsafe()->bytes[11]; break;
      case BSON_TYPE_DOCUMENT: {
        BsonReader sub;
        if (r.Recurse(sub)) acc += walkOwn(sub);
        break;
      }
      default: break;
    }
  }
  return acc;
}

void BM_BareWalkOwnReader(benchmark::State& state) {
  const Docs& docs = Documents(DocCount(state));
  for (auto _ : state) {
    uint64_t acc = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      BsonReader r;
      if (r.Init(docs[i].data(), docs[i].size())) acc += walkOwn(r);
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

void BM_FindProps(benchmark::State& state) {
  const Docs& docs = Documents(DocCount(state));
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
  const Docs& docs = Documents(DocCount(state));
  for (auto _ : state) {
    Frames frames = convert(docs);
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

void BM_ToFramesTwoWalks(benchmark::State& state) {
  const Docs& docs = Documents(DocCount(state));
  for (auto _ : state) {
    Frames frames = convertInTwoWalks(docs);
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

void BM_ToFramesArrow(benchmark::State& state) {
  const Docs& docs = Documents(DocCount(state));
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

// The document counts: a small result, a typical one, a large one.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_BareWalk)->Apply(Sizes);
BENCHMARK(BM_BareWalkOwnReader)->Apply(Sizes);
BENCHMARK(BM_FindProps)->Apply(Sizes);
BENCHMARK(BM_ToFrames)->Apply(Sizes);
BENCHMARK(BM_ToFramesTwoWalks)->Apply(Sizes);
BENCHMARK(BM_ToFramesArrow)->Apply(Sizes);

}  // namespace
}  // namespace ombrel::mongo

int main(int argc, char** argv) {
  // The plugin's allocator policy (process/allocator.h): blocks of 128 KiB
  // and more come from the system, so the columns of a large result grow by
  // moving pages (realloc), never by copying. Without it glibc raises the
  // threshold after the first large result is freed, and every later run
  // here would copy its columns at each growth, which the plugin never does.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
