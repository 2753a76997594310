// MarshalArrow (into a fresh string) and MarshalArrowPieces (the pieces the
// plugin sends, from the frame's own storage) on a 1,000,000-row frame of 8 columns of mixed
// kinds, with and without nulls, beside a plain copy of the same column bytes into one fresh
// buffer (the floor any encoder has to pay). tests/arrow_readers/bench_pyarrow.py
// times pyarrow writing the same table as an IPC file. The frame is in
// bench_frame.h.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "encode/arrow.h"
#include "encode/bench_frame.h"

namespace ombrel {
namespace {

using bench::CachedFrame;

// Encodes the cached frame with marshal (a string) on
// every iteration.
template <class Marshal>
void marshalEach(benchmark::State& state, Marshal marshal) {
  const Frame& frame = CachedFrame(state.range(0) != 0);
  size_t bytes = 0;
  for (auto _ : state) {
    auto file = marshal(frame);
    if (!file.ok()) {
      state.SkipWithError(file.error().message().c_str());
      return;
    }
    bytes = file->size();
    benchmark::DoNotOptimize(file->data());
  }
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_MarshalArrow(benchmark::State& state) {
  marshalEach(state, [](const Frame& f) { return MarshalArrow(f); });
}
BENCHMARK(BM_MarshalArrow)->ArgName("nulls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The file in pieces, as the plugin sends it: the frame's storage is taken
// (each iteration consumes a copy of the frame, made outside the timing), and
// only booleans, times, text offsets and JSON are written anew.
void BM_MarshalArrowPieces(benchmark::State& state) {
  const Frame& frame = CachedFrame(state.range(0) != 0);
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Frame copy = frame;
    state.ResumeTiming();
    auto file = MarshalArrowPieces(std::move(copy));
    if (!file.ok()) {
      state.SkipWithError(file.error().message().c_str());
      return;
    }
    bytes = file->size();
    benchmark::DoNotOptimize(file->pieces().data());
    state.PauseTiming();
    file = Result<ArrowPieces>(ArrowPieces());  // the storage is freed outside the timing, as the copy was made
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MarshalArrowPieces)->ArgName("nulls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor: one fresh buffer of the file's size, and each column's stored
// bytes copied into it (contiguous arrays with memcpy, strings one by one,
// times as their 8-byte second counts, validity bitmaps when present).
void BM_PlainCopy(benchmark::State& state) {
  const Frame& frame = CachedFrame(state.range(0) != 0);
  const size_t file_size = MarshalArrow(frame)->size();
  for (auto _ : state) {
    std::string out(file_size, '\0');
    char* p = out.data();
    for (const Field& field : frame.Fields) {
      field.vector().Visit([&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        using T = typename V::Element;
        if constexpr (V::kNullable) {
          if (v.null_count() != 0) {
            const size_t n = (v.Len() + 7) / 8;
            std::memcpy(p, v.validity_bitmap(), n);
            p += n;
          }
        }
        if constexpr (std::is_same_v<T, std::string>) {
          const StringBuffer& cells = v.text();
          for (size_t i = 0; i < v.Len(); ++i) {
            const std::string_view cell = cells[i];
            if (!cell.empty()) std::memcpy(p, cell.data(), cell.size());
            p += cell.size();
          }
        } else if constexpr (std::is_same_v<T, Instant>) {
          for (size_t i = 0; i < v.Len(); ++i) std::memcpy(p + i * 8, &v.data()[i].sec, 8);
          p += v.Len() * 8;
        } else if constexpr (std::is_arithmetic_v<T>) {
          std::memcpy(p, v.data(), v.Len() * sizeof(T));
          p += v.Len() * sizeof(T);
        }
      });
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}
BENCHMARK(BM_PlainCopy)->ArgName("nulls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel

BENCHMARK_MAIN();
