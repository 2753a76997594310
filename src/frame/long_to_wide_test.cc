/*
 * Runs LongToWide on small long frames and compares a text rendering of the wide fields, so that
 * one string covers name, labels, element type and cells. Failing inputs are checked by message
 * and by their Meta type staying unset. The helpers are then tested directly: field sorting, tuple
 * labels, number conversion and the choice of a fill value.
 */
#include "frame/long_to_wide.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrel {
namespace {

using ::testing::ElementsAre;

// Whole seconds, so that Describe can print T(2) back as t2 from the sec member alone.
Instant T(int64_t s) { return Instant::FromUnixMillis(s * 1000); }

// Rows (t1, a, 1), (t1, b, 2), (t2, a, 3).
Frame ThreeRows() {
  // Host b has no row at t2, which leaves exactly one wide cell for the fill mode to decide.
  return NewFrame("long", NewField("time", std::nullopt, std::vector<Instant>{T(1), T(1), T(2)}),
                  NewField("host", std::nullopt, std::vector<std::string>{"a", "b", "a"}),
                  NewField("value", std::nullopt, std::vector<double>{1, 2, 3}));
}

// A compact view of a wide frame: "name{labels} type: cells".
std::vector<std::string> Describe(const Frame& f) {
  std::vector<std::string> out;
  for (const Field& field : f.Fields) {
    std::string s = field.Name;
    // A field without a label set prints no braces, while an empty set would print {}, so the two
    // stay distinct in a comparison.
    if (field.Labels) s += "{" + field.Labels->String() + "}";
    s += " " + String(field.Type()) + ":";
    for (size_t i = 0; i < field.Len(); ++i) {
      CellValue v = field.At(i);
      if (auto* t = std::get_if<Instant>(&v)) {
        s += " t" + std::to_string(t->sec);
      } else {
        // Null is tested first and printed as a word. JSON cells show up as their bytes: the text
        // 1 is the single byte 49 and prints as [49].
        s += " " + (IsNull(v) ? std::string("null") : CellText(v));
      }
    }
    out.push_back(s);
  }
  return out;
}

// Only host b at t2 differs in its cells. When t2 arrives, Row extends and fills every value field
// at index 1 before it writes the row's own value. Host a's fill is therefore overwritten by 3,
// while host b keeps its fill: 2 from row 0, the constant 7, or null. Without fill options
// GetMissing returns an error, nothing is stored, and the zero from the extension remains.
TEST(LongToWideTest, FillModes) {
  // The element type is part of the expectation. Each fill mode other than FillModeValue makes the
  // value fields nullable, so even host a, which has no gap, becomes []*float64. Mode 9 matches no
  // case of the switch in GetMissing and reaches its last return, the same result as null mode.
  struct Case {
    const char* name;
    std::optional<FillMissing> fill;
    std::vector<std::string> want;
  } cases[] = {
      {"no fill", std::nullopt,
       {"time []time.Time: t1 t2", "value{host=a} []float64: 1 3", "value{host=b} []float64: 2 0"}},
      {"null", FillMissing{FillModeNull, 0},
       {"time []time.Time: t1 t2", "value{host=a} []*float64: 1 3", "value{host=b} []*float64: 2 null"}},
      {"previous", FillMissing{FillModePrevious, 0},
       {"time []time.Time: t1 t2", "value{host=a} []*float64: 1 3", "value{host=b} []*float64: 2 2"}},
      {"value", FillMissing{FillModeValue, 7},
       {"time []time.Time: t1 t2", "value{host=a} []float64: 1 3", "value{host=b} []float64: 2 7"}},
      {"other mode number", FillMissing{static_cast<FillMode>(9), 0},
       {"time []time.Time: t1 t2", "value{host=a} []*float64: 1 3", "value{host=b} []*float64: 2 null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame in = ThreeRows();
    auto wide = LongToWide(in, c.fill);
    ASSERT_TRUE(wide.ok()) << wide.error().message();
    EXPECT_EQ(Describe(*wide), c.want);
    EXPECT_EQ(wide->Name, "long");
  }
}

// Host b first appears at t3, when the row counter is 2. NewSeries then makes fields of 3 cells
// and fills rows 0 and 1 afterwards. In previous mode it asks for row 1 of the new field itself,
// which is still null, so the earlier cells become null: there is no older value to carry forward.
TEST(LongToWideTest, SeriesFirstSeenLate) {
  auto build = [] {
    return NewFrame("", NewField("time", std::nullopt, std::vector<Instant>{T(1), T(2), T(3), T(3)}),
                    NewField("host", std::nullopt, std::vector<std::string>{"a", "a", "a", "b"}),
                    NewField("v", std::nullopt, std::vector<int64_t>{1, 2, 3, 4}),
                    NewField("j", std::nullopt, std::vector<JsonRaw>{{"1"}, {"2"}, {"3"}, {"4"}}));
  };
  // The fill value -7.9 is truncated toward zero, giving -7 in the int64 field. The fields of j
  // come before those of v because the result is sorted by field name, although v stands first in
  // the long frame.
  struct Case {
    const char* name;
    std::optional<FillMissing> fill;
    std::vector<std::string> want;
  } cases[] = {
      {"null", FillMissing{FillModeNull, 0},
       {"time []time.Time: t1 t2 t3", "j{host=a} []*json.RawMessage: [49] [50] [51]",
        "j{host=b} []*json.RawMessage: null null [52]", "v{host=a} []*int64: 1 2 3", "v{host=b} []*int64: null null 4"}},
      {"previous", FillMissing{FillModePrevious, 0},
       {"time []time.Time: t1 t2 t3", "j{host=a} []*json.RawMessage: [49] [50] [51]",
        "j{host=b} []*json.RawMessage: null null [52]", "v{host=a} []*int64: 1 2 3", "v{host=b} []*int64: null null 4"}},
      // "no numeric value" stops the fill of a JSON field: its cells keep their zero value.
      {"value", FillMissing{FillModeValue, -7.9},
       {"time []time.Time: t1 t2 t3", "j{host=a} []json.RawMessage: [49] [50] [51]",
        "j{host=b} []json.RawMessage: [] [] [52]", "v{host=a} []int64: 1 2 3", "v{host=b} []int64: -7 -7 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wide = LongToWide(build(), c.fill);
    ASSERT_TRUE(wide.ok()) << wide.error().message();
    EXPECT_EQ(Describe(*wide), c.want);
  }
}

// Rows 0 and 2 share t1, z and true, so both write cell 0 of the same wide fields, and b ends with
// 3 and a with 30. The factor loop ignores the null flag of ConcreteAt, so the null host becomes a
// label with empty text and sorts before z.
TEST(LongToWideTest, OrderLastWriteAndFactorKinds) {
  // Value fields b and a, two factors (text, boolean), rows out of series order,
  // and a repeated (time, factors) row whose second value wins.
  Frame in = NewFrame(
      "", NewField("time", std::nullopt, std::vector<std::optional<Instant>>{T(1), T(1), T(1), T(2)}),
      NewField("b", std::nullopt, std::vector<double>{1, 2, 3, 4}),
      NewField("host", std::nullopt, std::vector<std::optional<std::string>>{"z", std::nullopt, "z", "z"}),
      NewField("up", std::nullopt, std::vector<bool>{true, false, true, true}),
      NewField("a", std::nullopt, std::vector<std::optional<int32_t>>{10, std::nullopt, 30, 40}));
  // Set only to show that it is not carried over: the result takes the frame name and Meta from
  // the input, and its RefID stays empty.
  in.RefID = "A";
  auto wide = LongToWide(in, std::nullopt);
  ASSERT_TRUE(wide.ok()) << wide.error().message();
  // Without fill options the wide types follow the long ones. Field a stays nullable, so its
  // unfilled cell at t2 is null, while the plain field b shows 0 there.
  EXPECT_EQ(Describe(*wide), (std::vector<std::string>{
                                 "time []time.Time: t1 t2",
                                 "a{host=, up=false} []*int32: null null",
                                 "a{host=z, up=true} []*int32: 30 40",
                                 "b{host=, up=false} []float64: 2 0",
                                 "b{host=z, up=true} []float64: 3 4",
                             }));
  EXPECT_EQ(wide->RefID, "");
}

TEST(LongToWideTest, SharesMetaAndSetsTheType) {
  Frame in = ThreeRows();
  FrameMeta meta;
  meta.ExecutedQueryString = "q";
  in.SetMeta(meta);
  // NewSeries takes only the name and element type from a long value field, so this config must be
  // absent from the wide field.
  in.Fields[2].SetConfig(FieldConfig());
  auto wide = LongToWide(in, std::nullopt);
  ASSERT_TRUE(wide.ok());
  // Compares pointers: both frames must hold the same record, not equal copies. That is why the
  // type set on the result also appears on the input.
  EXPECT_EQ(wide->Meta, in.Meta);
  EXPECT_EQ(in.Meta->Type, "timeseries-wide");
  EXPECT_FALSE(wide->Fields[1].Config);

  // With no record to share, LongToWide creates one for the result alone and the input stays
  // without.
  Frame noMeta = ThreeRows();
  auto w2 = LongToWide(noMeta, std::nullopt);
  ASSERT_TRUE(w2.ok());
  ASSERT_TRUE(w2->Meta);
  EXPECT_EQ(w2->Meta->Type, "timeseries-wide");
  EXPECT_FALSE(noMeta.Meta);
}

TEST(LongToWideTest, Errors) {
  // Builds one series with as many rows as there are times, so the columns have equal length and
  // only the times can cause a failure. An empty list gives the frame without rows.
  auto withTimes = [](std::vector<std::optional<Instant>> times) {
    size_t n = times.size();
    return NewFrame("", NewField("time", std::nullopt, times),
                    NewField("host", std::nullopt, std::vector<std::string>(n, "a")),
                    NewField("v", std::nullopt, std::vector<double>(n, 1.0)));
  };
  // Series keys use field indexes, so two factors named host do not clash there. The clash appears
  // when the first row creates its series and the names become label keys, with the values a and
  // x.
  Frame dupNames = ThreeRows();
  dupNames.Fields.push_back(NewField("host", std::nullopt, std::vector<std::string>{"x", "y", "z"}));
  // Only the value field grows, from 3 cells to 4, so the length check fails before any row is
  // converted.
  Frame uneven = ThreeRows();
  uneven.Fields[2].Append(MakeCell<FieldTypeFloat64>(4.0));
  struct Case {
    const char* name;
    Frame in;
    const char* error;
  } cases[] = {
      {"wide input",
       NewFrame("", NewField("t", std::nullopt, std::vector<Instant>{T(1)}),
                NewField("v", std::nullopt, std::vector<double>{1})),
       "can not convert to wide series, expected long format series input but got wide series"},
      {"not a series", NewFrame("", NewField("v", std::nullopt, std::vector<double>{1})),
       "can not convert to wide series, expected long format series input but got not series"},
      {"uneven", uneven, "frame has different field lengths, field 0 is len 3 but field 2 is len 4"},
      {"no rows", withTimes({}), "can not convert to wide series, input fields have no rows"},
      {"null time", withTimes({T(1), std::nullopt}), "can not convert to wide series, input has null time values"},
      {"unsorted", withTimes({T(2), T(1)}), "long series must be sorted ascending by time to be converted"},
      {"duplicate factor names", dupNames, "duplicate key 'host' in lables: [[host a] [host x]]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameMeta meta;
    // Gives each input a record with an empty type, so the check after the failure has something
    // to inspect.
    c.in.SetMeta(meta);
    auto r = LongToWide(c.in, FillMissing{FillModeNull, 0});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(c.in.Meta->Type, "");  // the type is set only on success
  }
  // A label with a value per row: the wide frame would have a column per
  // row, and the conversion stops before it holds more than 2^22 cells.
  {
    // Each row brings a new time and a new series. On entry to row r, from row 1 on, the wide
    // frame has r rows and r + 1 fields. Row 2047 passes with 2047 * 2048 = 4192256 cells, and row
    // 2048 fails with 2048 * 2049 = 4196352, above 4194304. So n must exceed 2048. Sixteen times
    // the input's 6300 cells is far less, so the fixed minimum is the limit in force.
    const size_t n = 2100;
    std::vector<Instant> times;
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) {
      times.push_back(T(static_cast<int64_t>(i)));
      ids.push_back("id-" + std::to_string(i));
    }
    Frame perRow = NewFrame("", NewField("time", std::nullopt, times), NewField("id", std::nullopt, ids),
                            NewField("v", std::nullopt, std::vector<double>(n, 1.0)));
    auto r = LongToWide(perRow, FillMissing{FillModeNull, 0});
    ASSERT_FALSE(r.ok());
    // Matches only the start, since the message goes on with the field count.
    EXPECT_THAT(r.error().message(),
                ::testing::StartsWith("can not convert to wide series, the wide frame would hold more than 4194304 cells"));
  }
  auto ok = LongToWide(withTimes({T(1), T(2)}), std::nullopt);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Fields[0].Type(), FieldTypeTime);  // a nullable long time field gives a plain one
}

TEST(SortWideFrameFieldsTest, OrderRules) {
  // Every field is empty, so only names and labels can decide the order.
  auto field = [](std::string name, std::optional<Labels> labels) {
    return NewField(std::move(name), std::move(labels), std::vector<double>{});
  };
  // The time field starts at index 2, so the sort has to take it out and put it in front.
  Frame f = NewFrame("", field("b", Labels{{"x", "1"}}), field("a", Labels{{"x", "2"}, {"y", "a"}}),
                     NewField("time", std::nullopt, std::vector<Instant>{}), field("a", std::nullopt),
                     field("a", Labels{{"x", "2"}, {"y", ""}}), field("a", Labels{{"y", "b"}}));
  ASSERT_TRUE(SortWideFrameFields(f, {"x", "y"}).ok());
  std::vector<std::string> got;
  for (const Field& x : f.Fields) got.push_back(x.Name + "{" + (x.Labels ? x.Labels->String() : "-") + "}");
  // Keys are compared in the order given. The set y=b lacks x, which counts as empty text and
  // sorts before 2. The two sets with x=2 tie there and are split by y.
  EXPECT_THAT(got, ElementsAre("time{-}", "a{-}", "a{y=b}", "a{x=2, y=}", "a{x=2, y=a}", "b{x=1}"));

  // Sorts the same frame again, now with the time field already first. As text, "x=2, y=a" is less
  // than "y=b", so y=b moves behind both. The unlabelled field keeps its place because a missing
  // label set is handled before any text is compared.
  ASSERT_TRUE(SortWideFrameFields(f, {}).ok());  // by the labels' text form
  got.clear();
  for (const Field& x : f.Fields) got.push_back(x.Name + "{" + (x.Labels ? x.Labels->String() : "-") + "}");
  EXPECT_THAT(got, ElementsAre("time{-}", "a{-}", "a{x=2, y=}", "a{x=2, y=a}", "a{y=b}", "b{x=1}"));

  Frame notWide = NewFrame("", field("a", std::nullopt));
  EXPECT_EQ(SortWideFrameFields(notWide, {}).message(),
            "field sorting for a wide time series frame called on a series that is not a wide frame");
}

TEST(LongToWideHelpersTest, TupleLabelsAndNumbers) {
  // Given out of order: MapKey sorts the pairs in place before it writes them.
  tupleLabels pairs{{"3", "x"}, {"1", "a"}};
  EXPECT_EQ(pairs.MapKey(), R"([["1","a"],["3","x"]])");
  auto labels = tupleLablesToLabels(pairs);
  ASSERT_TRUE(labels.ok());
  EXPECT_EQ(labels->String(), "1=a, 3=x");

  // For integers, -7.9 and 9.99 lose their fraction, 300 and -1 clamp to the ends of the unsigned
  // range, and NaN becomes 0. The value 1e300 clamps to the int64 maximum but becomes infinity as
  // a float32. Nullable kinds convert the same way and hold the result as a present value.
  struct Case {
    FieldType type;
    double number;
    CellValue want;
  } cases[] = {
      {FieldTypeInt8, -7.9, MakeCell<FieldTypeInt8>(int8_t{-7})},
      {FieldTypeUint8, 300, MakeCell<FieldTypeUint8>(uint8_t{255})},
      {FieldTypeUint32, -1, MakeCell<FieldTypeUint32>(0u)},
      {FieldTypeInt64, 1e300, MakeCell<FieldTypeInt64>(INT64_MAX)},
      {FieldTypeUint64, std::nan(""), MakeCell<FieldTypeUint64>(uint64_t{0})},
      {FieldTypeFloat32, 0.1, MakeCell<FieldTypeFloat32>(0.1f)},
      {FieldTypeFloat32, 1e300, MakeCell<FieldTypeFloat32>(std::numeric_limits<float>::infinity())},
      {FieldTypeNullableFloat64, 2.5, MakeCell<FieldTypeNullableFloat64>(2.5)},
      {FieldTypeNullableInt16, 9.99, MakeCell<FieldTypeNullableInt16>(int16_t{9})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.type));
    auto r = float64ToType(c.type, c.number);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
  // These types are rejected by the checks ahead of VisitFieldType, whatever the number is.
  for (FieldType t : {FieldTypeString, FieldTypeTime, FieldTypeNullableEnum, FieldTypeBool, FieldTypeUnknown}) {
    EXPECT_EQ(float64ToType(t, 1).error().message(), "no numeric value");
  }

  // One cell at row 0, so previous mode has a value to return for row 0 and none for row -1.
  Field f = NewField("", std::nullopt, std::vector<std::optional<double>>{4.5});
  EXPECT_EQ(GetMissing(std::nullopt, f, 0).error().message(), "fill missing is disabled");
  // The star unwraps the Result, and what is compared is the optional inside. A nullopt is thus a
  // success that makes the caller store null, unlike the error above, which makes it store
  // nothing.
  EXPECT_EQ(*GetMissing(FillMissing{FillModePrevious, 0}, f, 0), MakeCell<FieldTypeNullableFloat64>(4.5));
  EXPECT_EQ(*GetMissing(FillMissing{FillModePrevious, 0}, f, -1), std::nullopt);
  EXPECT_EQ(*GetMissing(FillMissing{FillModeNull, 0}, f, 0), std::nullopt);
  EXPECT_EQ(*GetMissing(FillMissing{FillModeValue, 1}, f, 0), MakeCell<FieldTypeNullableFloat64>(1.0));
}

}  // namespace
}  // namespace ombrel
