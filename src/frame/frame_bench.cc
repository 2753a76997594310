// Frame building and reshaping costs.
//
// BM_FillFrameSet: a 1,000,000-row frame of 8 columns (float64, nullable
// float64, string, nullable string, time, nullable time, bool, int64) created
// presized with NewFieldFromFieldType and filled cell by cell with
// Field::Set, the way the data source fills its columns.
// BM_FillFrameTyped: the same through the typed storage (Vector::As<K>()).
// BM_LongToWide: a 100,000-row long frame with two factor columns (20 hosts x
// 5 regions = 100 series, 1,000 distinct times) and one float64 value column.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "frame/long_to_wide.h"

namespace ombrel {
namespace {

// The order is a contract with both fill benchmarks, which address columns 0 to 7 by position and
// kind. Changing the number of columns also means changing the factor 8 in their item counts.
constexpr FieldType kColumns[] = {FieldTypeFloat64, FieldTypeNullableFloat64, FieldTypeString,
                                  FieldTypeNullableString, FieldTypeTime,    FieldTypeNullableTime,
                                  FieldTypeBool,           FieldTypeInt64};

// Built before timing starts, so the fill loops measure storing text and not formatting it.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (int k = 0; k < 64; ++k) names.push_back("host-" + std::to_string(k));  // short: no heap text
  return names;
}

void BM_FillFrameSet(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::vector<std::string> names = Names();
  for (auto _ : state) {
    // Created inside the timed loop, so allocating and destroying the columns is part of the
    // measured cost.
    Frame f;
    for (FieldType t : kColumns) f.Fields.push_back(NewFieldFromFieldType(t, static_cast<int64_t>(rows)));
    for (size_t i = 0; i < rows; ++i) {
      const double x = static_cast<double>(i);
      // One second per row, so the time columns hold distinct, ascending values.
      const Instant t = Instant::FromUnix(1700000000 + static_cast<int64_t>(i), 0);
      f.Fields[0].Set(i, MakeCell<FieldTypeFloat64>(x));
      // Rows 0, 10, 20 and so on get an empty cell, making one value in ten null in each nullable
      // column.
      f.Fields[1].Set(i, i % 10 ? MakeCell<FieldTypeNullableFloat64>(x) : CellValue());
      f.Fields[2].Set(i, MakeCell<FieldTypeString>(names[i % 64]));
      f.Fields[3].Set(i, i % 10 ? MakeCell<FieldTypeNullableString>(names[i % 64]) : CellValue());
      f.Fields[4].Set(i, MakeCell<FieldTypeTime>(t));
      f.Fields[5].Set(i, i % 10 ? MakeCell<FieldTypeNullableTime>(t) : CellValue());
      f.Fields[6].Set(i, MakeCell<FieldTypeBool>(i % 2 == 0));
      f.Fields[7].Set(i, MakeCell<FieldTypeInt64>(static_cast<int64_t>(i)));
    }
    // Keeps the compiler from discarding the filled frame as unused work.
    benchmark::DoNotOptimize(f);
  }
  // Counts cells, not rows: 1,000,000 rows of 8 columns are 8,000,000 items per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows * 8));
}
BENCHMARK(BM_FillFrameSet)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Same data as BM_FillFrameSet, but the column kind is resolved once per column before the loop
// instead of passing a CellValue for each cell. The gap between the two results is the price of
// the generic path.
void BM_FillFrameTyped(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::vector<std::string> names = Names();
  for (auto _ : state) {
    Frame f;
    for (FieldType t : kColumns) f.Fields.push_back(NewFieldFromFieldType(t, static_cast<int64_t>(rows)));
    // These references are taken only after the last push_back, because growing f.Fields can
    // relocate its elements. Each As<K> must name the kind at the same position in kColumns.
    auto& c0 = f.Fields[0].vector().As<FieldTypeFloat64>();
    auto& c1 = f.Fields[1].vector().As<FieldTypeNullableFloat64>();
    auto& c2 = f.Fields[2].vector().As<FieldTypeString>();
    auto& c3 = f.Fields[3].vector().As<FieldTypeNullableString>();
    auto& c4 = f.Fields[4].vector().As<FieldTypeTime>();
    auto& c5 = f.Fields[5].vector().As<FieldTypeNullableTime>();
    auto& c6 = f.Fields[6].vector().As<FieldTypeBool>();
    auto& c7 = f.Fields[7].vector().As<FieldTypeInt64>();
    for (size_t i = 0; i < rows; ++i) {
      const double x = static_cast<double>(i);
      const Instant t = Instant::FromUnix(1700000000 + static_cast<int64_t>(i), 0);
      c0[i] = x;
      // Nothing is written for every tenth row, which keeps whatever the presized column holds;
      // the Set variant stores an empty cell there explicitly.
      if (i % 10) c1.SetValueUnchecked(i, x);
      c2.SetUnchecked(i, names[i % 64]);
      if (i % 10) c3.SetValueUnchecked(i, names[i % 64]);
      c4[i] = t;
      if (i % 10) c5.SetValueUnchecked(i, t);
      c6[i] = i % 2 == 0;
      c7[i] = static_cast<int64_t>(i);
    }
    benchmark::DoNotOptimize(f);
  }
  // Uses the same unit as BM_FillFrameSet, cells per second, so the two rates compare directly.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows * 8));
}
BENCHMARK(BM_FillFrameTyped)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Generates rows grouped by time, with the 100 series following one another inside each time step.
// Row 237 has s = 37, so it lands at second 2 with host-17, region-1 and value 237.
Frame LongFrame(size_t rows) {
  const size_t hosts = 20, regions = 5, series = hosts * regions;
  std::vector<Instant> times;
  std::vector<std::string> host, region;
  std::vector<double> value;
  for (size_t i = 0; i < rows; ++i) {
    size_t s = i % series;
    // Integer division keeps the time constant for 100 consecutive rows, so times never decrease,
    // and 100,000 rows cover 1,000 distinct times.
    times.push_back(Instant::FromUnix(1700000000 + static_cast<int64_t>(i / series), 0));
    // Remainder and quotient by 20 together identify s, so each of the 100 series has its own host
    // and region pair.
    host.push_back("host-" + std::to_string(s % hosts));
    region.push_back("region-" + std::to_string(s / hosts));
    value.push_back(static_cast<double>(i));
  }
  return NewFrame("long", NewField("time", std::nullopt, times), NewField("host", std::nullopt, host),
                  NewField("region", std::nullopt, region), NewField("value", std::nullopt, value));
}

void BM_LongToWide(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  // Built once outside the timed loop and const, so every iteration reshapes the same input.
  const Frame in = LongFrame(rows);
  // With a row count divisible by 100 every series has a value at every time, so this input leaves
  // no gaps to fill.
  const std::optional<FillMissing> fill = FillMissing{FillModeNull, 0};
  for (auto _ : state) {
    auto wide = LongToWide(in, fill);
    if (!wide.ok()) state.SkipWithError(wide.error().message().c_str());
    benchmark::DoNotOptimize(wide);
  }
  // The unit here is input rows, unlike the fill benchmarks, which count cells.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_LongToWide)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel

BENCHMARK_MAIN();
