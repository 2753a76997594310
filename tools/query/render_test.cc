/*
 * Compares rendered tables, CSV and single cells with exact expected text, so a change of spacing,
 * number format or escaping shows up here. The frames are built in memory with NewFrame and
 * NewField, where a vector of optionals makes a nullable field and thus a type with a leading *.
 * The tables are tried with the default style, with wrapping, and with cut cells and limited rows.
 * The last test covers the width counting on which the alignment rests.
 */
#include "render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ombrel::querytool {
namespace {

using std::nullopt;

// The date is fixed, so expected times differ only in hour, minute and fraction.
Instant At(int hour, int minute, int nanos = 0) { return Instant::FromCivil(2024, 5, 1, hour, minute, 0, nanos); }

// A small table of several kinds: names, types, nulls, right-aligned numbers.
Frame Machines() {
  return NewFrame("", NewField("name", nullopt, std::vector<std::string>{"boiler", "press"}),
                  NewField("power_kw", nullopt, std::vector<std::optional<double>>{120.5, nullopt}),
                  NewField("active", nullopt, std::vector<std::optional<bool>>{true, false}),
                  NewField("installed", nullopt, std::vector<Instant>{At(8, 0), At(6, 30, 1500000)}));
}

TEST(Table, AlignedWithTypesAndNulls) {
  // The default style neither wraps, cuts nor limits rows. The null in power_kw is aligned right
  // like the numbers around it, while the bool column stays left. The fraction of 1500000
  // nanoseconds prints as .0015, without trailing zeros, and no line ends in spaces although the
  // last column is padded.
  EXPECT_EQ(RenderTable(Machines(), {}),
            "name    power_kw  active  installed\n"
            "string  *float64  *bool   time.Time\n"
            "------  --------  ------  -------------------------\n"
            "boiler     120.5  true    2024-05-01T08:00:00Z\n"
            "press       null  false   2024-05-01T06:30:00.0015Z\n");
}

// A wide time series: the labels get a line; number fields are aligned right,
// their heads too; wrapped, the time field leads every block.
TEST(Table, LabelsAndWrapping) {
  // Only the two value fields have labels, so the time column gets an empty cell on the label
  // line.
  Frame wide = NewFrame(
      "readings", NewField("time", nullopt, std::vector<Instant>{At(10, 0), At(10, 5)}),
      NewField("value", Labels{{"sensor", "boiler.temp"}}, std::vector<std::optional<double>>{71.5, 72}),
      NewField("value", Labels{{"sensor", "boiler.pressure"}}, std::vector<std::optional<double>>{1.9, 2}));
  EXPECT_EQ(RenderTable(wide, {}),
            "time                               value                   value\n"
            "                      sensor=boiler.temp  sensor=boiler.pressure\n"
            "time.Time                       *float64                *float64\n"
            "--------------------  ------------------  ----------------------\n"
            "2024-05-01T10:00:00Z                71.5                     1.9\n"
            "2024-05-01T10:05:00Z                  72                       2\n");
  // Any width from 40 to 63 gives this same split: 40 holds the first two fields with their gap,
  // and at 64 all three fit on one line.
  EXPECT_EQ(RenderTable(wide, {.width = 50}),
            "(fields 1-2 of 3)\n"
            "time                               value\n"
            "                      sensor=boiler.temp\n"
            "time.Time                       *float64\n"
            "--------------------  ------------------\n"
            "2024-05-01T10:00:00Z                71.5\n"
            "2024-05-01T10:05:00Z                  72\n"
            "\n"
            "(fields 3-3 of 3)\n"
            "time                                   value\n"
            "                      sensor=boiler.pressure\n"
            "time.Time                           *float64\n"
            "--------------------  ----------------------\n"
            "2024-05-01T10:00:00Z                     1.9\n"
            "2024-05-01T10:05:00Z                       2\n");
}

TEST(Table, LongCellsCutRowsLimitedControlsEscaped) {
  // The first text is cut after seven columns, each escape counting as two. In the second, three
  // wide characters take 6 columns and a fourth would leave no room for the ellipsis, so that cell
  // is 7 wide and the rule of 8 comes from the first.
  Frame f = NewFrame("", NewField("note", nullopt,
                                  std::vector<std::string>{"a\tb\nc\x1b[31m", "日本語のテキスト", "short", "x"}));
  // The fourth row is left out and only counted in the last line.
  EXPECT_EQ(RenderTable(f, {.width = 0, .max_cell = 8, .max_rows = 3}),
            "note\n"
            "string\n"
            "--------\n"
            "a\\tb\\nc\xe2\x80\xa6\n"
            "日本語\xe2\x80\xa6\n"
            "short\n"
            "(1 more rows)\n");
  EXPECT_EQ(RenderTable(NewFrame("error"), {}), "(no fields)\n");
}

TEST(Cells, TextOfEachKind) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Indexes 0 and 1 have names in the configuration below; 5 has none and must fall back to its
  // number.
  Field levels = NewField("level", nullopt, std::vector<EnumItemIndex>{{0}, {1}, {5}});
  FieldConfig config;
  config.TypeConfig = FieldTypeConfig{EnumFieldConfig{std::vector<std::string>{"low", "high"}, {}, {}, {}}};
  levels.SetConfig(config);
  struct Case {
    Field field;
    std::vector<std::optional<std::string>> want;
  };
  // The values sit at the edges of each format. Negative zero keeps its sign, 1e21 and 1e-7 take
  // an exponent without padding zeros, and 16777216 is written out in full. The smallest int64 has
  // no positive counterpart. One nanosecond before the epoch has to borrow from the second before
  // it, giving a fraction of nines and not a negative one.
  const Case cases[] = {
      {NewField("f64", nullopt, std::vector<double>{0.1, 1e21, 1e-7, kNaN, kInf, -kInf, -0.0}),
       {"0.1", "1e+21", "1e-7", "NaN", "+Inf", "-Inf", "-0"}},
      {NewField("f32", nullopt, std::vector<float>{0.1f, 16777216.0f}), {"0.1", "16777216"}},
      {NewField("i64", nullopt, std::vector<int64_t>{std::numeric_limits<int64_t>::min()}), {"-9223372036854775808"}},
      {NewField("u8", nullopt, std::vector<std::optional<uint8_t>>{255, nullopt}), {"255", nullopt}},
      {NewField("json", nullopt, std::vector<JsonRaw>{{"[\"a\",1]"}}), {"[\"a\",1]"}},
      {levels, {"low", "high", "5"}},
      {NewField("t", nullopt, std::vector<Instant>{Instant::FromUnixNanos(-1)}), {"1969-12-31T23:59:59.999999999Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.Name);
    // The lengths must agree before the loop, which reads both sides by the same index.
    ASSERT_EQ(c.field.Len(), c.want.size());
    for (size_t rowIdx = 0; rowIdx < c.want.size(); ++rowIdx) EXPECT_EQ(CellText(c.field, rowIdx), c.want[rowIdx]);
  }
}

TEST(Csv, QuotingNullsAndLabels) {
  // Each text tries one quoting rule, and the numbers beside them tell the rows apart. The labels
  // are given with host first but are expected with dc first.
  Frame f = NewFrame(
      "", NewField("text", nullopt, std::vector<std::optional<std::string>>{"plain", "a,b", "say \"hi\"", "two\nlines",
                                                                            " padded", "", nullopt}),
      NewField("v", Labels{{"host", "a"}, {"dc", "west"}}, std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  // The header is quoted for the comma between its labels. Rows 6 and 7 show the difference
  // between an empty text, written as two quotation marks, and a null, written as nothing.
  EXPECT_EQ(RenderCsv(f),
            "text,\"v {dc=west, host=a}\"\n"
            "plain,1\n"
            "\"a,b\",2\n"
            "\"say \"\"hi\"\"\",3\n"
            "\"two\nlines\",4\n"
            "\" padded\",5\n"
            "\"\",6\n"
            ",7\n");
}

TEST(Width, WideCombiningAndInvalid) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("日本"), 4u);
  EXPECT_EQ(DisplayWidth("e\xcc\x81"), 1u);  // e + combining acute
  // 0xFF can never occur in valid UTF-8.
  EXPECT_EQ(DisplayWidth("\xff"), 1u);
  EXPECT_EQ(CutToWidth("abcdef", 4), "abc\xe2\x80\xa6");
  // Exactly at the limit nothing is cut; the case above is over it and gives up a column to the
  // ellipsis.
  EXPECT_EQ(CutToWidth("abcd", 4), "abcd");
  // A wide character is never halved, so the result may fall one column short of the limit.
  EXPECT_EQ(CutToWidth("日本語", 4), "日\xe2\x80\xa6");
}

}  // namespace
}  // namespace ombrel::querytool
