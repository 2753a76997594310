// MarshalArrow on a 1,000,000-row frame of 8 columns of mixed kinds, with and
// without nulls, beside a plain copy of the same column bytes into one fresh
// buffer (the floor any encoder has to pay). tests/arrow_readers/bench_pyarrow.py
// times pyarrow writing the same table as an IPC file.
//
// Data (row i; the pyarrow script generates the same):
//   time   Time            1.7e18 + i * 1e9 ns
//   f64    *float64        i * 0.5
//   f64b   *float64        (i % 1000) / 7.0
//   i64    *int64          i * 3
//   i32    *int32          i % 100000
//   u8     *uint8          i % 256
//   flag   *bool           i % 3 == 0
//   host   *string         "host-" + (i % 1000)
// With nulls, every nullable cell of a row with i % 10 == 3 is null.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "encode/arrow.h"

namespace ombrel {
namespace {

constexpr size_t kRows = 1'000'000;

Frame MakeFrame(bool with_nulls) {
  Field time = NewFieldFromFieldType(FieldTypeTime, kRows);
  Field f64 = NewFieldFromFieldType(FieldTypeNullableFloat64, kRows);
  Field f64b = NewFieldFromFieldType(FieldTypeNullableFloat64, kRows);
  Field i64 = NewFieldFromFieldType(FieldTypeNullableInt64, kRows);
  Field i32 = NewFieldFromFieldType(FieldTypeNullableInt32, kRows);
  Field u8 = NewFieldFromFieldType(FieldTypeNullableUint8, kRows);
  Field flag = NewFieldFromFieldType(FieldTypeNullableBool, kRows);
  Field host = NewFieldFromFieldType(FieldTypeNullableString, kRows);
  auto& tv = time.vector().As<FieldTypeTime>();
  auto& f64v = f64.vector().As<FieldTypeNullableFloat64>();
  auto& f64bv = f64b.vector().As<FieldTypeNullableFloat64>();
  auto& i64v = i64.vector().As<FieldTypeNullableInt64>();
  auto& i32v = i32.vector().As<FieldTypeNullableInt32>();
  auto& u8v = u8.vector().As<FieldTypeNullableUint8>();
  auto& flagv = flag.vector().As<FieldTypeNullableBool>();
  auto& hostv = host.vector().As<FieldTypeNullableString>();
  for (size_t i = 0; i < kRows; ++i) {
    tv[i] = Instant::FromUnixNanos(static_cast<int64_t>(1'700'000'000'000'000'000 + i * 1'000'000'000));
    if (with_nulls && i % 10 == 3) continue;  // the nullable cells stay null
    f64v.SetValueUnchecked(i, static_cast<double>(i) * 0.5);
    f64bv.SetValueUnchecked(i, static_cast<double>(i % 1000) / 7.0);
    i64v.SetValueUnchecked(i, static_cast<int64_t>(i) * 3);
    i32v.SetValueUnchecked(i, static_cast<int32_t>(i % 100000));
    u8v.SetValueUnchecked(i, static_cast<uint8_t>(i % 256));
    flagv.SetValueUnchecked(i, i % 3 == 0);
    hostv.SetValueUnchecked(i, "host-" + std::to_string(i % 1000));
  }
  time.Name = "time";
  f64.Name = "f64";
  f64b.Name = "f64b";
  i64.Name = "i64";
  i32.Name = "i32";
  u8.Name = "u8";
  flag.Name = "flag";
  host.Name = "host";
  Frame frame = NewFrame("bench", std::move(time), std::move(f64), std::move(f64b), std::move(i64),
                         std::move(i32), std::move(u8), std::move(flag), std::move(host));
  frame.RefID = "A";
  return frame;
}

const Frame& CachedFrame(bool with_nulls) {
  static const Frame without = MakeFrame(false);
  static const Frame with = MakeFrame(true);
  return with_nulls ? with : without;
}

void BM_MarshalArrow(benchmark::State& state) {
  const Frame& frame = CachedFrame(state.range(0) != 0);
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> file = MarshalArrow(frame);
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
BENCHMARK(BM_MarshalArrow)->ArgName("nulls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
