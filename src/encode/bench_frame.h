// The benchmark frame of the encoders: 1,000,000 rows of 8 columns of mixed
// kinds, with and without nulls (tests/arrow_readers/bench_pyarrow.py and
// bench_orjson.py build the same values for the comparisons).
//
// Data (row i):
//   time   Time            1.7e18 + i * 1e9 ns
//   f64    *float64        i * 0.5
//   f64b   *float64        (i % 1000) / 7.0
//   i64    *int64          i * 3
//   i32    *int32          i % 100000
//   u8     *uint8          i % 256
//   flag   *bool           i % 3 == 0
//   host   *string         "host-" + (i % 1000)
// With nulls, every nullable cell of a row with i % 10 == 3 is null.
#pragma once

#include <string>

#include "frame/frame.h"

namespace ombrel::bench {

inline constexpr size_t kRows = 1'000'000;

inline Frame MakeFrame(bool with_nulls) {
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

inline const Frame& CachedFrame(bool with_nulls) {
  static const Frame without = MakeFrame(false);
  static const Frame with = MakeFrame(true);
  return with_nulls ? with : without;
}

}  // namespace ombrel::bench
