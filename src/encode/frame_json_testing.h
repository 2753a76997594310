// Test helpers for the JSON form of frames: a frame with one field of each of
// the 30 kinds and the awkward values of each, and a frame comparison that
// treats any two NaNs as equal.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frame/frame.h"
#include "frame/meta.h"

namespace ombrel::testing {

inline Instant UtcNanos(int64_t year, int month, int day, int hour, int minute, int second, int nanos) {
  return Instant::FromCivil(year, month, day, hour, minute, second, nanos);
}

// Every kind, 5 rows: extremes, nulls, NaN and infinities, times before 1970
// and with sub-millisecond parts, empty strings, a string that is not valid
// UTF-8 (row 4 of "s": written as U+FFFD), labels, configs and frame meta.
inline Frame AllKindsFrame() {
  using std::nullopt;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr float kInff = std::numeric_limits<float>::infinity();
  auto lim = [](auto x) { return std::numeric_limits<decltype(x)>::max(); };
  auto low = [](auto x) { return std::numeric_limits<decltype(x)>::min(); };
  FieldConfig config;
  config.DisplayName = "Temp <C>";
  config.Interval = 1e-7;
  config.SetDecimals(2).SetMax(1e21);
  const Labels labels{{"host", "a<b"}, {"dc", "\"west\""}};
  std::vector<Field> f;
  f.push_back(NewField("i8", labels, std::vector<int8_t>{low(int8_t{}), -1, 0, 1, lim(int8_t{})}));
  f.push_back(NewField("ni8", nullopt, std::vector<std::optional<int8_t>>{nullopt, -128, 0, nullopt, 127}));
  f.push_back(NewField("i16", nullopt, std::vector<int16_t>{low(int16_t{}), -1, 0, 1, lim(int16_t{})}));
  f.push_back(NewField("ni16", nullopt, std::vector<std::optional<int16_t>>{1, nullopt, -2, 3, nullopt}));
  f.push_back(NewField("i32", nullopt, std::vector<int32_t>{low(int32_t{}), -1, 0, 1, lim(int32_t{})}));
  f.push_back(NewField("ni32", nullopt, std::vector<std::optional<int32_t>>{nullopt, nullopt, nullopt, nullopt, 7}));
  // Beyond 2^53: only an exact integer reading brings these back.
  f.push_back(NewField("i64", nullopt,
                       std::vector<int64_t>{low(int64_t{}), -9007199254740993, 0, 9007199254740993, lim(int64_t{})}));
  f.push_back(NewField("ni64", nullopt, std::vector<std::optional<int64_t>>{lim(int64_t{}), nullopt, 0, -1, 1}));
  f.push_back(NewField("u8", nullopt, std::vector<uint8_t>{0, 1, 127, 128, 255}));
  f.push_back(NewField("nu8", nullopt, std::vector<std::optional<uint8_t>>{255, nullopt, 0, 1, 2}));
  f.push_back(NewField("u16", nullopt, std::vector<uint16_t>{0, 1, 2, 32768, 65535}));
  f.push_back(NewField("nu16", nullopt, std::vector<std::optional<uint16_t>>{nullopt, 65535, 0, 1, 2}));
  f.push_back(NewField("u32", nullopt, std::vector<uint32_t>{0, 1, 2, 2147483648u, lim(uint32_t{})}));
  f.push_back(NewField("nu32", nullopt, std::vector<std::optional<uint32_t>>{lim(uint32_t{}), nullopt, 0, 1, 2}));
  f.push_back(NewField("u64", nullopt,
                       std::vector<uint64_t>{0, 9007199254740993u, 9223372036854775808u, 1, lim(uint64_t{})}));
  f.push_back(NewField("nu64", nullopt, std::vector<std::optional<uint64_t>>{lim(uint64_t{}), nullopt, 0, 1, 2}));
  f.push_back(NewField("f32", nullopt, std::vector<float>{0.1f, -kInff, std::nanf(""), 3.4028235e38f, 1e-7f}));
  f.push_back(NewField("nf32", nullopt, std::vector<std::optional<float>>{nullopt, kInff, -0.0f, 16777216.0f, 1.5f}));
  f.push_back(NewField("f64", nullopt, std::vector<double>{1, kNaN, kInf, -kInf, 5e-324}));
  Field nf64 = NewField("nf64", nullopt, std::vector<std::optional<double>>{0.1, nullopt, 1e21, 1e-7, -kNaN});
  nf64.SetConfig(config);
  f.push_back(std::move(nf64));
  f.push_back(NewField("s", nullopt, std::vector<std::string>{"", "h\xc3\xa9llo", "a\"b<c>&\n", "\xe2\x80\xa8", "x\xff"}));
  f.push_back(NewField("ns", Labels{}, std::vector<std::optional<std::string>>{nullopt, "", "x", nullopt, "\t"}));
  f.push_back(NewField("b", nullopt, std::vector<bool>{true, false, true, false, false}));
  f.push_back(NewField("nb", nullopt, std::vector<std::optional<bool>>{nullopt, false, true, nullopt, true}));
  f.push_back(NewField("t", nullopt,
                       std::vector<Instant>{UtcNanos(1969, 12, 31, 23, 59, 59, 999500000),
                                            UtcNanos(1970, 1, 1, 0, 0, 0, 1000500),
                                            UtcNanos(1900, 6, 1, 12, 0, 0, 123456789),
                                            UtcNanos(2100, 1, 1, 0, 0, 0, 0), Instant{}}));
  f.push_back(NewField("nt", nullopt,
                       std::vector<std::optional<Instant>>{nullopt, UtcNanos(1969, 7, 20, 20, 17, 40, 1),
                                                           UtcNanos(2024, 2, 29, 0, 0, 0, 0), nullopt,
                                                           UtcNanos(1, 1, 1, 0, 0, 0, 999999)}));
  f.push_back(NewField("j", nullopt,
                       std::vector<JsonRaw>{{"{\"a\":[1,2.5,\"<\"]}"}, {"[]"}, {"\"s\""}, {"-0.5e3"}, {"true"}}));
  f.push_back(NewField("nj", nullopt,
                       std::vector<std::optional<JsonRaw>>{nullopt, JsonRaw{"{}"}, JsonRaw{"{\"k\":null}"}, nullopt,
                                                           JsonRaw{"false"}}));
  f.push_back(NewField("e", nullopt, std::vector<EnumItemIndex>{{0}, {1}, {2}, {65535}, {0}}));
  Field ne = NewField("ne", nullopt,
                      std::vector<std::optional<EnumItemIndex>>{nullopt, EnumItemIndex{1}, EnumItemIndex{0}, nullopt,
                                                                EnumItemIndex{7}});
  FieldConfig levels;
  levels.TypeConfig = FieldTypeConfig{EnumFieldConfig{std::vector<std::string>{"low", "high"}, {}, {}, {}}};
  ne.SetConfig(levels);
  f.push_back(std::move(ne));

  Frame frame = NewFrame("all <kinds>", std::move(f));
  frame.RefID = "A&B";
  FrameMeta meta;
  meta.Type = "timeseries-wide";
  meta.TypeVersion = {0, 1};
  meta.ExecutedQueryString = "db.c.find({x: {$lt: 5}})";
  meta.Notices.push_back(Notice{NoticeSeverityWarning, "a < b", "", InspectTypeData});
  frame.SetMeta(meta);
  return frame;
}

inline bool SameCell(const CellValue& a, const CellValue& b) {
  if (a == b) return true;
  if (a.index() != b.index()) return false;
  return std::visit(
      [](const auto& x, const auto& y) {
        using X = std::decay_t<decltype(x)>;
        using Y = std::decay_t<decltype(y)>;
        if constexpr (std::is_same_v<X, Y> && std::is_floating_point_v<X>) {
          return std::isnan(x) && std::isnan(y);
        } else if constexpr (std::is_same_v<X, Y> && (std::is_same_v<X, std::optional<float>> ||
                                                       std::is_same_v<X, std::optional<double>>)) {
          return x && y && std::isnan(*x) && std::isnan(*y);
        } else {
          return false;
        }
      },
      a, b);
}

// Name, RefID, meta and configs (by their JSON text), and per field the name,
// labels, kind and every cell.
inline void ExpectSameFrame(const Frame& want, const Frame& got) {
  EXPECT_EQ(want.Name, got.Name);
  EXPECT_EQ(want.RefID, got.RefID);
  ASSERT_EQ(want.Meta == nullptr, got.Meta == nullptr);
  if (want.Meta) {
    EXPECT_EQ(*FrameMetaJSON(*want.Meta), *FrameMetaJSON(*got.Meta));
  }
  ASSERT_EQ(want.Fields.size(), got.Fields.size());
  for (size_t k = 0; k < want.Fields.size(); ++k) {
    const Field& w = want.Fields[k];
    const Field& g = got.Fields[k];
    SCOPED_TRACE("field " + std::to_string(k) + " " + w.Name);
    EXPECT_EQ(w.Name, g.Name);
    EXPECT_EQ(w.Labels, g.Labels);
    ASSERT_EQ(w.Config == nullptr, g.Config == nullptr);
    if (w.Config) {
      EXPECT_EQ(*FieldConfigJSON(*w.Config), *FieldConfigJSON(*g.Config));
    }
    ASSERT_EQ(w.Type(), g.Type());
    ASSERT_EQ(w.Len(), g.Len());
    for (size_t i = 0; i < w.Len(); ++i) {
      EXPECT_TRUE(SameCell(w.At(i), g.At(i))) << "row " << i << ": want " << CellText(w.At(i)) << ", got "
                                              << CellText(g.At(i));
    }
  }
}

// Reading each text (first) into a fresh T fails with an error whose message
// holds the second.
template <class T>
void ExpectReadErrors(const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    T into;
    Error err = UnmarshalJSON(text, into);
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(err.message(), ::testing::HasSubstr(want));
  }
}

}  // namespace ombrel::testing
