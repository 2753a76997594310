// The JSON form of the benchmark frame (bench_frame.h): FrameToJSON writing
// it and UnmarshalJSON reading it back into typed columns, with and without
// nulls, in MB/s of JSON text. tests/arrow_readers/bench_orjson.py times
// orjson dumping and loading the same values held as Python lists
// (scripts/bench-json.sh runs both and prints the ratios).
#include <benchmark/benchmark.h>

#include <string>

#include "encode/bench_frame.h"
#include "encode/frame_json.h"

namespace ombrel {
namespace {

using bench::CachedFrame;

void BM_FrameToJSON(benchmark::State& state) {
  const Frame& frame = CachedFrame(state.range(0) != 0);
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> text = FrameToJSON(frame, FrameIncludeAll);
    if (!text.ok()) {
      state.SkipWithError(text.error().message().c_str());
      return;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FrameToJSON)->ArgName("nulls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UnmarshalJSON(benchmark::State& state) {
  const Result<std::string> text = FrameToJSON(CachedFrame(state.range(0) != 0), FrameIncludeAll);
  if (!text.ok()) {
    state.SkipWithError(text.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    Frame frame;
    Error err = UnmarshalJSON(*text, frame);
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(frame.Fields.data());
  }
  state.counters["json_MB"] = static_cast<double>(text->size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}
BENCHMARK(BM_UnmarshalJSON)->ArgName("nulls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel

BENCHMARK_MAIN();
