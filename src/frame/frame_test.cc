/*
 * Exercises field types, numeric reads, frames, converters and cell text through their public
 * functions, mostly by comparing exact strings and values. Many tests are tables of cases run in a
 * loop, with SCOPED_TRACE naming the failing entry. The frame tests start mainly from one small
 * fixture with a labelled text column, a time column and a nullable number column, then change it
 * step by step, so later expectations depend on earlier edits within the same test. Error messages
 * are compared word for word, which makes their wording part of the tested behavior.
 */
#include "frame/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace ombrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Valid types are numbered 1 to 30 in pairs: an odd number is the plain type and the even number
// after it is its nullable partner.
TEST(FieldTypeTest, NumbersStringsAndPartners) {
  EXPECT_EQ(ItemTypeString(FieldTypeNullableTime), "*time.Time");
  EXPECT_EQ(ItemTypeString(FieldTypeEnum), "enum");
  EXPECT_EQ(String(FieldTypeFloat64), "[]float64");
  EXPECT_EQ(String(FieldTypeNullableJSON), "[]*json.RawMessage");
  EXPECT_EQ(String(FieldTypeUnknown), "invalid/unsupported");
  EXPECT_EQ(ItemTypeString(FieldTypeUnknown), "invalid/unsupported type");
  // Out-of-range numbers differ by side: 31 keeps the "[]" prefix and the longer text, while zero
  // and negatives give the short form.
  EXPECT_EQ(String(static_cast<FieldType>(31)), "[]invalid/unsupported type");
  EXPECT_EQ(String(static_cast<FieldType>(-3)), "invalid/unsupported");

  for (int n = 1; n <= 30; ++n) {
    auto t = static_cast<FieldType>(n);
    SCOPED_TRACE(String(t));
    EXPECT_EQ(Nullable(t), n % 2 == 0);
    // For n = 7 the pair is 8 and 7; for n = 8 it is again 8 and 7, so converting a type that
    // already has the wanted form changes nothing.
    EXPECT_EQ(NullableType(t), static_cast<FieldType>(n % 2 ? n + 1 : n));
    EXPECT_EQ(NonNullableType(t), static_cast<FieldType>(n % 2 ? n : n - 1));
    EXPECT_EQ(Numeric(t), n <= 20);
    EXPECT_EQ(Time(t), n == 25 || n == 26);
    EXPECT_EQ(JSON(t), n == 27 || n == 28);
    // Item-type strings read back, and so does the JSON form.
    EXPECT_EQ(FieldTypeFromItemTypeString(ItemTypeString(t)), std::make_pair(t, true));
    std::string json;
    AppendFieldTypeJSON(json, t);
    auto back = ParseFieldTypeJSON(json);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
  }
  // The partner functions have no result for an invalid type and throw instead of returning a
  // placeholder.
  EXPECT_THAT([] { NullableType(FieldTypeUnknown); },
              ThrowsMessage<ProgrammingError>("unsupported vector ptype: invalid/unsupported"));
  EXPECT_THAT([] { NonNullableType(static_cast<FieldType>(31)); },
              ThrowsMessage<ProgrammingError>("unsupported vector ptype: []invalid/unsupported type"));
}

// A failed lookup still returns a type, FieldTypeNullableString, so the flag in the pair is what
// separates a match from a miss. Matching is case-sensitive, and the "[]" column form is not an
// item type.
TEST(FieldTypeTest, AliasesAndUnknownTexts) {
  struct Case {
    const char* text;
    FieldType type;
    bool ok;
  } cases[] = {
      {"int", FieldTypeInt64, true},       {"float", FieldTypeFloat64, true}, {"double", FieldTypeFloat64, true},
      {"boolean", FieldTypeBool, true},    {"time", FieldTypeTime, true},     {"json", FieldTypeJSON, true},
      {"Int64", FieldTypeNullableString, false}, {"", FieldTypeNullableString, false},
      {"[]int8", FieldTypeNullableString, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FieldTypeFromItemTypeString(c.text), std::make_pair(c.type, c.ok));
  }
  auto alias = ParseFieldTypeJSON("\"double\"");
  ASSERT_TRUE(alias.ok());
  EXPECT_EQ(*alias, FieldTypeFloat64);
  auto unknown = ParseFieldTypeJSON("\"Int64\"");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown field type: Int64");
  // A bare JSON number is refused even though types are numbered internally; the JSON form is a
  // string.
  EXPECT_FALSE(ParseFieldTypeJSON("7").ok());
}

// One single-row field with the results expected from both numeric reads.
struct FloatCase {
  const char* name;
  Field field;
  std::optional<double> floatAt;          // nullopt: error expected
  std::optional<double> nullableFloatAt;  // nullopt: no number
  // Non-empty text switches the loop to the error branch, where both reads must fail with this
  // message and the two expected values are ignored.
  const char* error = "";
};

TEST(FieldTest, FloatAtByType) {
  const double nan = std::nan("");
  std::vector<FloatCase> cases;
  cases.push_back({"int8", NewField("", std::nullopt, std::vector<int8_t>{-7}), -7, -7});
  // 2^53 + 1 is 9007199254740993, which a double cannot hold; the conversion rounds it to
  // 9007199254740992.
  cases.push_back({"uint64 above 2^53", NewField("", std::nullopt, std::vector<uint64_t>{(1ull << 53) + 1}),
                   9007199254740992.0, 9007199254740992.0});
  cases.push_back({"float32", NewField("", std::nullopt, std::vector<float>{0.5f}), 0.5, 0.5});
  // The two reads part ways on null: FloatAt gives NaN, while NullableFloatAt gives no value.
  cases.push_back({"null float", NewField("", std::nullopt, std::vector<std::optional<double>>{std::nullopt}), nan,
                   std::nullopt});
  cases.push_back({"null int", NewField("", std::nullopt, std::vector<std::optional<int32_t>>{std::nullopt}), nan,
                   std::nullopt});
  cases.push_back({"text 1e3", NewField("", std::nullopt, std::vector<std::string>{"1e3"}), 1000, 1000});
  cases.push_back({"text -2.5", NewField("", std::nullopt, std::vector<std::string>{"-2.5"}), -2.5, -2.5});
  cases.push_back({"text abc", NewField("", std::nullopt, std::vector<std::string>{"abc"}), std::nullopt,
                   std::nullopt, "parsing \"abc\": invalid syntax"});
  // The syntax is fine but the value exceeds the largest double, about 1.8e308, so the message
  // differs from the one for "abc".
  cases.push_back({"text 1e400", NewField("", std::nullopt, std::vector<std::string>{"1e400"}), std::nullopt,
                   std::nullopt, "parsing \"1e400\": value out of range"});
  // The whole text has to be a number; a valid prefix such as 1.5 is not enough.
  cases.push_back({"text 1.5x", NewField("", std::nullopt, std::vector<std::string>{"1.5x"}), std::nullopt,
                   std::nullopt, "parsing \"1.5x\": invalid syntax"});
  cases.push_back({"null text", NewField("", std::nullopt, std::vector<std::optional<std::string>>{std::nullopt}),
                   nan, std::nullopt});
  cases.push_back({"bool", NewField("", std::nullopt, std::vector<bool>{true}), 1, 1});
  // The exception among nulls: FloatAt answers 0 here, not NaN, so only NullableFloatAt can tell a
  // null bool from false.
  cases.push_back({"null bool", NewField("", std::nullopt, std::vector<std::optional<bool>>{std::nullopt}), 0,
                   std::nullopt});
  cases.push_back({"nullable false", NewField("", std::nullopt, std::vector<std::optional<bool>>{false}), 0, 0});
  // -1,500,000 ns is -1.5 ms, and the expected -1 shows truncation toward zero; rounding down
  // would give -2.
  cases.push_back({"time 1.5ms before the epoch",
                   NewField("", std::nullopt, std::vector<Instant>{Instant::FromUnixNanos(-1500000)}), -1, -1});
  cases.push_back({"time", NewField("", std::nullopt, std::vector<Instant>{Instant::FromUnixMillis(1700000000123)}),
                   1700000000123.0, 1700000000123.0});
  cases.push_back({"null time", NewField("", std::nullopt, std::vector<std::optional<Instant>>{std::nullopt}), nan,
                   std::nullopt});
  // JSON is refused because of its type, even when its text is a plain number.
  cases.push_back({"json", NewField("", std::nullopt, std::vector<JsonRaw>{{"1"}}), std::nullopt, std::nullopt,
                   "unsupported field type []json.RawMessage"});
  // The type check wins over the null check: a null enum is an error, not NaN.
  cases.push_back({"nullable enum", NewField("", std::nullopt, std::vector<std::optional<EnumItemIndex>>{std::nullopt}),
                   std::nullopt, std::nullopt, "unsupported field type []*enum"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = c.field.FloatAt(0);
    auto nf = c.field.NullableFloatAt(0);
    if (*c.error) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().message(), c.error);
      ASSERT_FALSE(nf.ok());
      EXPECT_EQ(nf.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_TRUE(nf.ok()) << nf.error().message();
    // NaN compares unequal to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(*c.floatAt)) {
      EXPECT_TRUE(std::isnan(*f));
    } else {
      EXPECT_EQ(*f, *c.floatAt);
    }
    // Compares optionals, so an expected nullopt matches only a result without a number.
    EXPECT_EQ(*nf, c.nullableFloatAt);
  }
}

// Shared fixture of three rows. Only field 0 has labels, only row 1 of field 2 is null, and the
// times are 0, 1 and 2 ms, so a row can be recognized by any of its cells.
Frame ThreeKinds() {
  return NewFrame("f", NewField("s", Labels{{"a", "1"}}, std::vector<std::string>{"x", "y", "z"}),
                  NewField("t", std::nullopt,
                           std::vector<Instant>{Instant::FromUnixMillis(0), Instant::FromUnixMillis(1),
                                                Instant::FromUnixMillis(2)}),
                  NewField("v", std::nullopt, std::vector<std::optional<double>>{1.5, std::nullopt, 3}));
}

TEST(FrameTest, RowLenReportsUnevenAndMissingFields) {
  Frame f = NewFrame("", NewField("a", std::nullopt, std::vector<int64_t>{1, 2, 3}),
                     NewField("b", std::nullopt, std::vector<int64_t>{1, 2}));
  // Rows reads field 0 alone and so gives 3 although field 1 has 2 rows.
  EXPECT_EQ(f.Rows(), 3u);
  auto r = f.RowLen();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "frame has different field lengths, field 0 is len 3 but field 1 is len 2");
  f.Fields.push_back(Field());
  // Evens out field 1 first, since RowLen goes in index order and would otherwise stop at the
  // length mismatch before reaching the field without storage at index 2.
  f.Fields[1].Append(MakeCell<FieldTypeInt64>(3));
  EXPECT_EQ(f.RowLen().error().message(), "frame's field at index 2 is nil");
  EXPECT_EQ(*NewFrame("").RowLen(), 0u);
  EXPECT_EQ(NewFrame("").Rows(), 0u);
  // Operations that start from RowLen return its error and change nothing.
  EXPECT_FALSE(f.StringTable(-1, -1).ok());
  EXPECT_EQ(f.FilterRowsByField(0, [](const CellValue&) -> Result<bool> { return true; }).error().message(),
            "frame's field at index 2 is nil");
}

TEST(FrameTest, RowOperations) {
  Frame f = ThreeKinds();
  // The empty cell is stored as a null in the nullable column; the frame now has 4 rows.
  f.AppendRow({MakeCell<FieldTypeString>("w"), MakeCell<FieldTypeTime>(Instant::FromUnixMillis(3)), CellValue()});
  f.InsertRow(0, {MakeCell<FieldTypeString>("v")});  // fewer values: frame is now uneven
  EXPECT_EQ(f.Fields[0].Len(), 5u);
  EXPECT_EQ(f.Fields[1].Len(), 4u);
  // Undoes the partial insert on field 0 only, bringing all three fields back to 4 rows.
  f.Fields[0].Delete(0);
  // Four values for three fields are rejected by the count check before any field is touched, so
  // the steps below still start from 4 rows.
  EXPECT_THAT([&] { f.AppendRow({CellValue(), CellValue(), CellValue(), CellValue()}); },
              ThrowsMessage<ProgrammingError>(HasSubstr("index out of range")));
  // One value overwrites only field 0 of row 3; the other two cells keep their contents.
  f.SetRow(3, {MakeCell<FieldTypeString>("q")});
  EXPECT_EQ(f.At(0, 3), MakeCell<FieldTypeString>("q"));
  EXPECT_THAT(f.RowCopy(1), ElementsAre(MakeCell<FieldTypeString>("y"),
                                        MakeCell<FieldTypeTime>(Instant::FromUnixMillis(1)),
                                        MakeCell<FieldTypeNullableFloat64>(std::nullopt)));
  f.DeleteRow(0);
  // Four rows less one deleted plus two added makes 5.
  f.Extend(2);
  EXPECT_EQ(*f.RowLen(), 5u);
  // Rows added by Extend are null in a nullable column, and the cell read back is an empty
  // optional<double>, not the typeless empty CellValue.
  EXPECT_EQ(f.At(2, 4), CellValue(std::in_place_type<std::optional<double>>));
  // Index 3 is a field index here, so the failure comes from the field lookup and not from the
  // row.
  EXPECT_THAT([&] { f.At(3, 0); }, ThrowsMessage<ProgrammingError>("index out of range [3] with length 3"));
  // The former row 1 moved up when row 0 was deleted, so its time of 1 ms is now first.
  EXPECT_EQ(*f.FloatAt(1, 0), 1.0);
}

TEST(FrameTest, EmptyCopyFilterAndNames) {
  Frame f = ThreeKinds();
  f.RefID = "A";
  FrameMeta meta;
  meta.ExecutedQueryString = "q";
  // Meta here, and the Config below, are set so that their absence from the copy proves something.
  f.SetMeta(meta);
  FieldConfig config;
  config.Unit = "ms";
  f.Fields[0].SetConfig(config);
  Frame e = f.EmptyCopy();
  EXPECT_EQ(e.Name, "f");
  EXPECT_EQ(e.RefID, "A");
  EXPECT_FALSE(e.Meta);
  ASSERT_EQ(e.Fields.size(), 3u);
  EXPECT_FALSE(e.Fields[0].Config);
  EXPECT_EQ(e.Fields[0].Labels, (Labels{{"a", "1"}}));
  ASSERT_TRUE(e.Fields[1].Labels.has_value());  // absent labels become an empty set
  EXPECT_TRUE(e.Fields[1].Labels->empty());
  EXPECT_EQ(e.Fields[2].Type(), FieldTypeNullableFloat64);
  EXPECT_EQ(e.Rows(), 0u);

  // Drops row 1, whose value is null. The rows for "x" and "z" remain, so "z" moves from row 2 to
  // row 1.
  auto kept = f.FilterRowsByField(2, [](const CellValue& v) -> Result<bool> { return !IsNull(v); });
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept->RowLen(), 2u);
  EXPECT_EQ(kept->At(0, 1), MakeCell<FieldTypeString>("z"));
  auto failed = f.FilterRowsByField(0, [](const CellValue&) -> Result<bool> { return Error::New("no"); });
  EXPECT_EQ(failed.error().message(), "no");

  // Makes the name "s" occur at indices 0 and 2, so the lookup has to show that the first match
  // wins.
  f.Fields[2].Name = "s";
  EXPECT_EQ(f.FieldByName("s").second, 0);
  EXPECT_EQ(f.FieldByName("none"), std::make_pair(static_cast<Field*>(nullptr), -1));
  Error err = f.SetFieldNames({"a", "b"});
  EXPECT_EQ(err.message(), "can not set field names, number of names 2 does not match frame field length 3");
  // The rejected call must not have renamed anything, not even the fields it had names for.
  EXPECT_EQ(f.Fields[0].Name, "s");
  ASSERT_TRUE(f.SetFieldNames({"a", "b", "c"}).ok());
  EXPECT_EQ(f.Fields[2].Name, "c");
}

TEST(FrameTest, MetaNoticesAndTypeInfo) {
  Frame f = NewFrame("x");
  EXPECT_EQ(f.TypeInfo(), std::make_pair(FrameType(), FrameTypeVersion{}));
  Notice a, b;
  a.Text = "a";
  b.Severity = NoticeSeverityError;
  b.Text = "b";
  // The frame has no Meta at this point, so this also covers creating the record on first use.
  f.AppendNotices({a, b});
  ASSERT_TRUE(f.Meta);
  EXPECT_EQ(f.Meta->Notices.size(), 2u);
  // Written through the shared record; TypeInfo reads it from there on each call.
  f.Meta->Type = "numeric-wide";
  f.Meta->TypeVersion = {0, 1};
  EXPECT_EQ(f.TypeInfo(), std::make_pair(FrameType("numeric-wide"), FrameTypeVersion{0, 1}));
}

TEST(FrameTest, TimeSeriesSchema) {
  // Builds frames with zero rows, which is enough because the schema depends on field types and
  // not on data.
  auto s = [](std::vector<FieldType> types) {
    Frame f;
    for (FieldType t : types) f.Fields.push_back(NewFieldFromFieldType(t, 0));
    return f.TimeSeriesSchema();
  };
  // Field 1 is the time, the string at 0 is a factor and the two numbers are values; a factor
  // together with values makes the shape long.
  auto longSchema = s({FieldTypeString, FieldTypeTime, FieldTypeFloat64, FieldTypeNullableFloat64});
  EXPECT_EQ(longSchema.Type, TimeSeriesTypeLong);
  EXPECT_EQ(longSchema.TimeIndex, 1);
  EXPECT_THAT(longSchema.FactorIndices, ElementsAre(0));
  EXPECT_THAT(longSchema.ValueIndices, ElementsAre(2, 3));
  EXPECT_EQ(s({FieldTypeTime, FieldTypeFloat64, FieldTypeFloat64}).Type, TimeSeriesTypeWide);
  // Without a value field the type stays "not", yet the time and factor details already found are
  // still filled in.
  auto notSeries = s({FieldTypeNullableTime, FieldTypeString, FieldTypeNullableBool});
  EXPECT_EQ(notSeries.Type, TimeSeriesTypeNot);
  EXPECT_TRUE(notSeries.TimeIsNullable);
  EXPECT_THAT(notSeries.FactorIndices, ElementsAre(1, 2));
  // Only the first time field serves as the time axis. The second becomes a value, and with no
  // factors the shape is wide.
  auto twoTimes = s({FieldTypeTime, FieldTypeNullableTime});
  EXPECT_EQ(twoTimes.Type, TimeSeriesTypeWide);
  EXPECT_THAT(twoTimes.ValueIndices, ElementsAre(1));
  EXPECT_EQ(s({FieldTypeFloat64}).Type, TimeSeriesTypeNot);
  EXPECT_EQ(s({}).Type, TimeSeriesTypeNot);
  EXPECT_EQ(String(static_cast<TimeSeriesType>(9)), "not");
}

TEST(FrameTest, StringTable) {
  Frame f = ThreeKinds();
  // Adds a JSON column to show that its raw text is printed, and that its nulls read "null" like
  // those of other kinds.
  f.Fields.push_back(NewField("j", std::nullopt, std::vector<std::optional<JsonRaw>>{JsonRaw{"{\"k\":1}"}, std::nullopt,
                                                                                      std::nullopt}));
  auto full = f.StringTable(-1, -1);
  ASSERT_TRUE(full.ok());
  // The widest line sets each column width: "1970-01-01 00:00:00.001 +0000 UTC" has 33 characters,
  // so its rule has 35 dashes.
  EXPECT_EQ(*full,
            "Name: f\n"
            "Dimensions: 4 Fields by 3 Rows\n"
            "+----------------+-----------------------------------+------------------+--------------------------+\n"
            "| Name: s        | Name: t                           | Name: v          | Name: j                  |\n"
            "| Labels: a=1    | Labels:                           | Labels:          | Labels:                  |\n"
            "| Type: []string | Type: []time.Time                 | Type: []*float64 | Type: []*json.RawMessage |\n"
            "+----------------+-----------------------------------+------------------+--------------------------+\n"
            "| x              | 1970-01-01 00:00:00 +0000 UTC     | 1.5              | {\"k\":1}                  |\n"
            "| y              | 1970-01-01 00:00:00.001 +0000 UTC | null             | null                     |\n"
            "| z              | 1970-01-01 00:00:00.002 +0000 UTC | 3                | null                     |\n"
            "+----------------+-----------------------------------+------------------+--------------------------+\n");
}

TEST(FrameTest, StringTableTruncates) {
  Frame f = ThreeKinds();
  // Both limits include their placeholder, so 2 by 2 leaves one real column and one real row. The
  // header says +2 because fields 1 and 2 are both hidden.
  auto t = f.StringTable(2, 2);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t,
            "Name: f\n"
            "Dimensions: 3 Fields by 3 Rows\n"
            "+----------------+----------------+\n"
            "| Name: s        | ...+2 field... |\n"
            "| Labels: a=1    |                |\n"
            "| Type: []string |                |\n"
            "+----------------+----------------+\n"
            "| x              | ...            |\n"
            "| ...            | ...            |\n"
            "+----------------+----------------+\n");
  // Zero means different things for the two limits: unlimited fields, but no rows.
  auto headerOnly = f.StringTable(0, 0);
  ASSERT_TRUE(headerOnly.ok());
  EXPECT_THAT(*headerOnly, HasSubstr("| Name: v"));
  EXPECT_THAT(*headerOnly, ::testing::Not(HasSubstr("| x")));
  auto bad = f.StringTable(1, -1);
  EXPECT_EQ(bad.error().message(), "maxFields must be less than 0 (unlimited) or greather than 2, got 1");
}

// Runs every input through both converters. The string one accepts each of them, the bool one only
// null and the two bool kinds.
TEST(ConverterTest, ReadyMadeConverters) {
  EXPECT_EQ(NullableStringOfAny.OutputFieldType, FieldTypeNullableString);
  EXPECT_EQ(NullableBoolOfBool.OutputFieldType, FieldTypeNullableBool);
  struct Case {
    CellValue in;
    CellValue asString;
    CellValue asBool;  // monostate: error expected
  } cases[] = {
      {CellValue(), MakeCell<FieldTypeNullableString>(std::nullopt), MakeCell<FieldTypeNullableBool>(std::nullopt)},
      {MakeCell<FieldTypeString>("x"), MakeCell<FieldTypeNullableString>("x"), CellValue()},
      {MakeCell<FieldTypeFloat64>(1e6), MakeCell<FieldTypeNullableString>("1e+06"), CellValue()},
      {MakeCell<FieldTypeInt32>(-4), MakeCell<FieldTypeNullableString>("-4"), CellValue()},
      {MakeCell<FieldTypeBool>(true), MakeCell<FieldTypeNullableString>("true"), MakeCell<FieldTypeNullableBool>(true)},
      {MakeCell<FieldTypeNullableBool>(false), MakeCell<FieldTypeNullableString>("false"),
       MakeCell<FieldTypeNullableBool>(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CellText(c.in));
    CellAnyValue in(c.in);
    auto s = NullableStringOfAny.Converter(in);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.asString);
    auto b = NullableBoolOfBool.Converter(in);
    // Tells "error expected" apart from a null result, which is held in a different alternative of
    // the variant.
    if (std::holds_alternative<std::monostate>(c.asBool)) {
      ASSERT_FALSE(b.ok());
    } else {
      ASSERT_TRUE(b.ok());
      EXPECT_EQ(*b, c.asBool);
    }
  }
  // The message carries both the type name and the text of the rejected value, with the value in
  // quotes.
  auto err = NullableBoolOfBool.Converter(CellAnyValue(MakeCell<FieldTypeInt64>(3)));
  EXPECT_EQ(err.error().message(), "expected bool input but got type int64 for value \"3\"");
}

// Fixes the text that CellText gives each kind, which other output such as the string converter's
// relies on matching.
TEST(CellTextTest, DefaultTextForms) {
  // A float32 is printed with the digits its own precision needs; formatted as a double it would
  // read 0.10000000149011612.
  EXPECT_EQ(CellText(MakeCell<FieldTypeFloat32>(0.1f)), "0.1");
  EXPECT_EQ(CellText(MakeCell<FieldTypeFloat32>(1e7f)), "1e+07");
  EXPECT_EQ(CellText(MakeCell<FieldTypeFloat64>(123456.5)), "123456.5");
  EXPECT_EQ(CellText(MakeCell<FieldTypeInt8>(int8_t{-8})), "-8");
  // JSON comes out as decimal byte values, 123 for "{" and 125 for "}"; StringTable therefore
  // handles JSON itself.
  EXPECT_EQ(CellText(MakeCell<FieldTypeJSON>(JsonRaw{"{}"})), "[123 125]");
  EXPECT_EQ(CellText(MakeCell<FieldTypeNullableEnum>(EnumItemIndex{2})), "2");
  // A null is "<nil>" here but "null" in StringTable, so the two outputs are not interchangeable.
  EXPECT_EQ(CellText(MakeCell<FieldTypeNullableString>(std::nullopt)), "<nil>");
  // A typed null still knows its kind, so its type name can be reported without a value.
  EXPECT_EQ(CellTypeName(MakeCell<FieldTypeNullableTime>(std::nullopt)), "*time.Time");
}

}  // namespace
}  // namespace ombrel
