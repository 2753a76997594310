/*
 * Checks the JSON writer and reader against each other and against fixed text. Writing is compared
 * with a table of exact strings; reading is checked by round trips that compare whole frames, and
 * by hand-built texts whose schema comes before the data, because the schema's types decide how
 * the columns are converted. Single-column texts exercise the lenient path of the first column,
 * and multi-column texts also reach the strict path of the later ones. The remaining tests cover
 * error messages, the position they report, and text damaged byte by byte.
 */
#include "encode/frame_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "encode/frame_json_testing.h"

namespace ombrel {
namespace {

using ::ombrel::testing::AllKindsFrame;
using ::ombrel::testing::ExpectSameFrame;
using ::ombrel::testing::UtcNanos;
using ::testing::HasSubstr;
using std::nullopt;

// The bits of this NaN are the platform's choice and need not equal the ones getReplacementValue
// gives, so frames holding it cannot be compared by bit pattern after a round trip.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using ::ombrel::testing::F;
using ::ombrel::testing::Fr;
using ::ombrel::testing::WriteCase;
using ::ombrel::testing::WriteCases;

// Each case carries its own frame, include value and expected text. A case that fails to write
// ends the loop, since there is no text to compare; a mere difference in text lets the later cases
// run.
TEST(FrameToJSON, WritesTheFormByteForByte) {
  for (const WriteCase& c : WriteCases()) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = FrameToJSON(c.frame, c.include);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(c.want, *got);
  }
}

TEST(FrameToJSON, ErrorsReturnNoBytes) {
  Frame uneven = Fr({F("a", std::vector<int8_t>{1, 2}), F("b", std::vector<int8_t>{1})});
  Result<std::string> got = FrameToJSON(uneven, FrameIncludeAll);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ("frame has different field lengths, field 0 is len 2 but field 1 is len 1", got.error().message());
  // The schema alone does not look at the lengths.
  EXPECT_TRUE(FrameToJSON(uneven, FrameIncludeSchemaOnly).ok());

  // Uneven lengths matter only when the data is written, but a field without storage is refused
  // for every include value, the schema alone included.
  Frame noStorage = Fr({F("a", std::vector<int8_t>{1}), Field()});
  for (FrameInclude include : {FrameIncludeAll, FrameIncludeSchemaOnly, FrameIncludeDataOnly}) {
    got = FrameToJSON(noStorage, include);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ("frame's field at index 1 is nil", got.error().message());
  }

  Frame badConfig = Fr({F("a", std::vector<int8_t>{1})});
  FieldConfig config;
  // JSON has no token for NaN. A float cell gets around that by writing null and listing its row
  // under "entities", but a config has no such side list, so the whole write fails.
  config.Interval = kNaN;
  badConfig.Fields[0].SetConfig(config);
  got = MarshalJSON(badConfig);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ("json: unsupported value: NaN", got.error().message());
}

// ---- Round trips -------------------------------------------------------------

TEST(FrameJSON, EveryKindSurvivesItsRoundTrip) {
  const Frame frame = AllKindsFrame();
  Result<std::string> text = MarshalJSON(frame);
  ASSERT_TRUE(text.ok()) << text.error().message();
  Frame back;
  Error err = UnmarshalJSON(*text, back);
  ASSERT_TRUE(err.ok()) << err.message();

  // What the form cannot carry: invalid UTF-8 in a cell comes back as U+FFFD,
  // and a JSON cell holding null comes back empty.
  Frame want = AllKindsFrame();
  // The lookup gives a pointer into want itself, so the Set below changes the expected frame in
  // place. Only this string cell is adjusted; the rest of the frame has to come back as it was
  // built.
  auto [s, sIdx] = want.FieldByName("s");
  // The alternative is picked by field type number, so the choice does not depend on how a string
  // literal would convert to a variant.
  s->Set(4, CellValue(std::in_place_index<FieldTypeString>, "x\xef\xbf\xbd"));
  ExpectSameFrame(want, back);
  // The NaN that comes back is the reader's own quiet NaN.
  EXPECT_EQ(0x7FF8000000000001u, std::bit_cast<uint64_t>(std::get<FieldTypeFloat64>(back.At(18, 1))));

  // And what it reads back writes the same text as the frame it stands for.
  EXPECT_EQ(*MarshalJSON(want), *MarshalJSON(back));
}

// Names and labels pass through minimal escaping, so their raw bytes survive, whereas the same
// bytes in a string cell would come back as U+FFFD. The control byte \x01 is escaped on writing
// and must be decoded again on reading.
TEST(FrameJSON, NamesAndLabelsKeepBytesThatAreNotUTF8) {
  Field f = F("n\xff", std::vector<std::string>{"v"});
  f.Labels = Labels{{"k\xfe", "v\xfd\x01"}};
  // The trailing \xc3 is the first byte of a two-byte UTF-8 sequence and lands right before the
  // closing quote in the text. A reader that decoded UTF-8 here could swallow the quote and run
  // past the end of the name.
  Frame frame = NewFrame("name\xc3", std::move(f));
  Frame back;
  ASSERT_TRUE(UnmarshalJSON(*MarshalJSON(frame), back).ok());
  ExpectSameFrame(frame, back);
}

TEST(FrameJSON, FramesListRoundTrip) {
  EXPECT_EQ("[]", *MarshalJSON(Frames{}));
  Frames frames;
  frames.push_back(NewFrame("a", F("x", std::vector<int8_t>{1})));
  // Both cells are written as null. Only the entities entry {"NaN":[1]} tells row 1, a NaN, from
  // row 0, a real null.
  frames.push_back(NewFrame("b", F("y", std::vector<std::optional<double>>{nullopt, kNaN})));
  Result<std::string> text = MarshalJSON(frames);
  ASSERT_TRUE(text.ok());
  // Dropping the first and last byte removes the array's brackets, which leaves the two frame
  // objects joined by a comma with no whitespace.
  EXPECT_EQ(*FrameToJSON(frames[0], FrameIncludeAll) + "," + *FrameToJSON(frames[1], FrameIncludeAll),
            text->substr(1, text->size() - 2));
  Frames back;
  ASSERT_TRUE(UnmarshalJSON(*text, back).ok());
  ASSERT_EQ(2u, back.size());
  ExpectSameFrame(frames[0], back[0]);
  ExpectSameFrame(frames[1], back[1]);

  // A null element still adds a frame, so positions in the list match positions in the JSON array.
  Frames withNull;
  ASSERT_TRUE(UnmarshalJSON("[null]", withNull).ok());
  ASSERT_EQ(1u, withNull.size());
  EXPECT_TRUE(withNull[0].Fields.empty());
}

TEST(FrameJSON, MemberOrderOfTheDataObjectDoesNotMatter) {
  // The first time is 1000500 ns after the epoch: 1 ms plus 500 ns. The second is 500000 ns before
  // it; rounding down gives -1 ms, and the remainder is +500000 ns, so nanos stay non-negative
  // even for times before 1970. In the float column infinity and null both become null, and
  // "Inf":[0] marks the first.
  Frame frame = Fr({F("t", std::vector<Instant>{UtcNanos(1970, 1, 1, 0, 0, 0, 1000500),
                                                UtcNanos(1969, 12, 31, 23, 59, 59, 999500000)}),
                    F("f", std::vector<std::optional<double>>{kInf, nullopt})});
  const std::string schema = *FrameToJSON(frame, FrameIncludeSchemaOnly);
  // The schema-only text is {"schema":X}. Skipping the 10 bytes of {"schema": and the final brace
  // leaves X, to which the data member can be attached; the loop adds the closing brace.
  const std::string head = R"({"schema":)" + schema.substr(10, schema.size() - 11) + R"(,"data":)";
  for (std::string data : {
           R"({"values":[[1,-1],[null,null]],"entities":[null,{"Inf":[0]}],"nanos":[[500,500000],null]})",
           R"({"nanos":[[500,500000],null],"values":[[1,-1],[null,null]],"entities":[null,{"Inf":[0]}]})",
       }) {
    SCOPED_TRACE(data);
    Frame back;
    Error err = UnmarshalJSON(head + data + "}", back);
    ASSERT_TRUE(err.ok()) << err.message();
    ExpectSameFrame(frame, back);
  }
}

// ---- Reading: the first column's lenient conversions --------------------------

struct FirstColumnCase {
  // Used both to build the schema text and to check the type of the column that comes back.
  FieldType type;
  // A JSON array placed as the only column, and therefore read as the first one.
  std::string values;
  // One cell per row, each of the kind named by type.
  std::vector<CellValue> want;
};

// The kind is spelled out because the argument alone cannot give it: nullopt fits every nullable
// kind, and an integer could belong to several.
template <FieldType K, class... A>
CellValue C(A&&... a) {
  return MakeCell<K>(std::forward<A>(a)...);
}

TEST(FrameJSON, FirstColumnConvertsLeniently) {
  // Cutting to width keeps the low bits: in int8, 300 becomes 300 - 256 = 44 and 2e2 becomes 200 -
  // 256 = -56; as an enum index, 65537 becomes 65537 - 65536 = 1. A null in a column that is not
  // nullable becomes the zero value, such as 0.0f or false. Numbers turned into text switch to
  // exponents sooner than written float cells do: 1000000 becomes 1e+06, though a float cell would
  // show it plain. Objects read as text keep their own whitespace.
  const std::vector<FirstColumnCase> cases = {
      // Integers beyond 2^53 come back exactly (not through a 64-bit float).
      {FieldTypeInt64, "[9007199254740993,-9223372036854775808,9223372036854775807]",
       {C<FieldTypeInt64>(int64_t{9007199254740993}), C<FieldTypeInt64>(std::numeric_limits<int64_t>::min()),
        C<FieldTypeInt64>(std::numeric_limits<int64_t>::max())}},
      {FieldTypeNullableUint64, "[18446744073709551615,null,9007199254740993]",
       {C<FieldTypeNullableUint64>(std::numeric_limits<uint64_t>::max()), C<FieldTypeNullableUint64>(nullopt),
        C<FieldTypeNullableUint64>(uint64_t{9007199254740993})}},
      // Fractions truncate toward zero, strings take base prefixes, the
      // result is cut to the column's width.
      {FieldTypeInt8, R"([1.9,-1.9,"0x10","010","-0b11","0o17","0",300,2e2])",
       {C<FieldTypeInt8>(int8_t{1}), C<FieldTypeInt8>(int8_t{-1}), C<FieldTypeInt8>(int8_t{16}),
        C<FieldTypeInt8>(int8_t{8}), C<FieldTypeInt8>(int8_t{-3}), C<FieldTypeInt8>(int8_t{15}),
        C<FieldTypeInt8>(int8_t{0}), C<FieldTypeInt8>(int8_t{44}), C<FieldTypeInt8>(int8_t{-56})}},
      {FieldTypeNullableEnum, "[65537,null]",
       {C<FieldTypeNullableEnum>(EnumItemIndex{1}), C<FieldTypeNullableEnum>(nullopt)}},
      {FieldTypeFloat64, R"(["1.5",2,"-Inf","1e3"])",
       {C<FieldTypeFloat64>(1.5), C<FieldTypeFloat64>(2.0), C<FieldTypeFloat64>(-kInf), C<FieldTypeFloat64>(1000.0)}},
      {FieldTypeFloat32, R"([0.1,"0.1",null])",
       {C<FieldTypeFloat32>(0.1f), C<FieldTypeFloat32>(0.1f), C<FieldTypeFloat32>(0.0f)}},
      {FieldTypeNullableString, R"([1000000,123456,0.0001,1e-05,true,"s",null,{"a": [1]}])",
       {C<FieldTypeNullableString>("1e+06"), C<FieldTypeNullableString>("123456"),
        C<FieldTypeNullableString>("0.0001"), C<FieldTypeNullableString>("1e-05"),
        C<FieldTypeNullableString>("true"), C<FieldTypeNullableString>("s"), C<FieldTypeNullableString>(nullopt),
        C<FieldTypeNullableString>(R"({"a": [1]})")}},
      {FieldTypeBool, "[true,null,false]",
       {C<FieldTypeBool>(true), C<FieldTypeBool>(false), C<FieldTypeBool>(false)}},
      {FieldTypeTime, "[1.9,-1.9,-62135596800000]",
       {C<FieldTypeTime>(Instant::FromUnixMillis(1)), C<FieldTypeTime>(Instant::FromUnixMillis(-1)),
        C<FieldTypeTime>(Instant{})}},
      {FieldTypeNullableJSON, R"([{"a" : 1},null,2])",
       {C<FieldTypeNullableJSON>(JsonRaw{R"({"a" : 1})"}), C<FieldTypeNullableJSON>(nullopt),
        C<FieldTypeNullableJSON>(JsonRaw{"2"})}},
  };
  for (const FirstColumnCase& c : cases) {
    SCOPED_TRACE(std::string(ItemTypeString(c.type)) + " " + c.values);
    const bool nullable = Nullable(c.type);
    // The schema has no separate names for nullable kinds: it carries the plain item type plus
    // "nullable":true, so the type is split here and the reader has to join it again.
    const std::string text = R"({"schema":{"fields":[{"typeInfo":{"frame":")" +
                             std::string(ItemTypeString(NonNullableType(c.type))) + "\"" +
                             (nullable ? R"(,"nullable":true)" : "") + R"(}}]},"data":{"values":[)" + c.values +
                             "]}}";
    Frame back;
    Error err = UnmarshalJSON(text, back);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(1u, back.Fields.size());
    ASSERT_EQ(c.type, back.Fields[0].Type());
    // Stops the test on a length mismatch, so the loop below never asks for a row the column
    // lacks.
    ASSERT_EQ(c.want.size(), back.Fields[0].Len());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_TRUE(testing::SameCell(c.want[i], back.At(0, i)))
          << "row " << i << ": want " << CellText(c.want[i]) << ", got " << CellText(back.At(0, i));
    }
  }
}

// ---- Reading: errors ------------------------------------------------------------

TEST(FrameJSON, ReadingRejectsBadInputWithAClearError) {
  // A two-field schema (int8, float64) to put data after.
  const std::string schema =
      R"({"schema":{"fields":[{"name":"a","typeInfo":{"frame":"int8"}},)"
      R"({"name":"b","typeInfo":{"frame":"float64","nullable":true}},{"name":"t","typeInfo":{"frame":"time"}}]})";
  // Appends a data object to the schema above. The first array of values then goes to the lenient
  // int8 column, the second to the strict nullable float64 column and the third to the strict time
  // column.
  auto data = [&](const std::string& d) { return schema + R"(,"data":)" + d + "}"; };
  // Each pair is an input and a fragment of the expected message. The int8 column reports "int64"
  // because the lenient path converts through the wide type before cutting. That cut applies to
  // the first column only: 70000 in a second int16 column is out of range. Entities ahead of the
  // values are refused, while nanos may come first and are checked against the columns later; with
  // no values at all, the column counts as 0 rows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema":{"fields":[]},"Data":{}})", "bind l1: unexpected field: Data"},
      {R"({"data":{"values":[[1]]}})", "fields is nil, malformed key order or frame without schema"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int9"}}]}})", "unknown field type: int9"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":8}}]}})", "into a field type"},
      {R"({"schema":{"fields":[{"name":"x"}]}})", "schema field 0 has no type"},
      {R"({"schema":{"fields":[{"typeInfo":{"nullable":true}}]}})", "schema field 0 has no type"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"bool"}}]},"data":{"values":[[1]]}})",
       "unable to convert bool in json [number]"},
      {data(R"({"values":[[true]]})"), "unable to convert int64 in json [bool]"},
      {data(R"({"values":[["abc"]]})"), "parsing \"abc\": invalid syntax"},
      {data(R"({"values":[["99999999999999999999"]]})"), "parsing \"99999999999999999999\": value out of range"},
      {data(R"({"values":[[1e300]]})"), "out of range"},
      {data(R"({"values":[[1],[1,2]]})"), "readNullableFloat64VectorJSON: expected close array"},
      {data(R"({"values":[[1,2],[1]]})"), "readNullableFloat64VectorJSON: expected array"},
      {data(R"({"values":[[1],[1],[1],[1]]})"), "values holds more arrays than the frame's 3 fields"},
      {data(R"({"values":[[1],[1],["x"]]})"), "readTimeVectorJSON: expected number"},
      {data(R"({"values":[[1],[1],[1.5]]})"), "readTimeVectorJSON: expected integer, found 1.5"},
      {schema + R"(,"data":{"values":[[1],[[]],[1]]}})", "readNullableFloat64VectorJSON: expected number"},
      {data(R"({"values":[[1],[1],[1]],"other":1})"), "readFrameData: unexpected field: other"},
      {data(R"({"entities":[null,{"NaN":[0]}],"values":[[1],[1],[1]]})"), "entities before values"},
      {data(R"({"values":[[1],[1],[1]],"entities":[null,{"NaN":[1]}]})"), "row 1 outside the column of 1 rows"},
      {data(R"({"values":[[1],[1],[1]],"entities":[null,{"NaN":[-1]}]})"), "row -1 outside the column"},
      {data(R"({"values":[[1],[1],[1]],"entities":[{"Inf":[0]}]})"), "[]int8 is not a float kind"},
      {data(R"({"values":[[1],[1],[1]],"entities":[null,null,null,{"Inf":[0]}]})"), "no such field"},
      {data(R"({"values":[[1],[1],[1]],"nanos":[[5]]})"), "[]int8 is not a time kind"},
      {data(R"({"values":[[1],[1],[1]],"nanos":[null,null,[5,6]]})"), "2 numbers for a column of 1 rows"},
      {data(R"({"nanos":[null,null,[5,6]],"values":[[1],[1],[1]]})"), "2 numbers for a column of 1 rows"},
      {data(R"({"nanos":[null,null,[5]]})"), "1 numbers for a column of 0 rows"},
      {data(R"({"values":[[1],[1],[1]],"nanos":[null,null,null,[1]]})"), "no such field"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int16"}}]},"data":{"values":[[1],[70000]]}})",
       "values holds more arrays"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int16"}},{"typeInfo":{"frame":"int16"}}]},)"
       R"("data":{"values":[[1],[70000]]}})",
       "readInt16VectorJSON: integer out of range"},
      {R"({"schema":{"fields":[]})", "expected ',' or '}'"},
      {R"({"schema":{"fields":[]}} x)", "unexpected text after the value"},
      {R"({"schema":{"name":1}})", "frameSchema: expected string"},
      {R"([])", "readDataFrameJSON: expected object"},
  };
  testing::ExpectReadErrors<Frame>(cases);
}

// Damaged text never ends the process: every byte of a frame's JSON text
// dropped, or replaced by a byte that changes its meaning, gives a frame or
// an error, never a programming error or a crash.
TEST(FrameJSON, DamagedTextGivesAnErrorOrAFrame) {
  const std::string text = *MarshalJSON(AllKindsFrame());
  size_t errors = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The empty string drops the byte; the others can close an array early, open or end a string,
    // or alter a number.
    for (const char* replacement : {"", "]", "\"", "9", "-"}) {
      std::string damaged = text.substr(0, i) + replacement + text.substr(i + 1);
      // A new frame for each attempt, because reading appends fields and a failed read leaves
      // behind what it had got so far.
      Frame frame;
      Error err;
      // The assignment sits inside the macro so that the error can still be counted afterwards.
      ASSERT_NO_THROW(err = UnmarshalJSON(damaged, frame)) << damaged;
      errors += !err.ok();
    }
  }
  // There are five attempts per byte, so this asks for errors in more than a fifth of them. Not
  // every attempt can fail: replacing a quote with a quote changes nothing, and a 9 in place of
  // another digit often still gives a valid frame.
  EXPECT_GT(errors, text.size());  // most damage is noticed
}

TEST(FrameJSON, ReaderErrorsSayWhere) {
  Frame frame;
  Error err = UnmarshalJSON(R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}},{"typeInfo":{"frame":"int8"}}]},)"
                            R"("data":{"values":[[1,2],[3]]}})",
                            frame);
  // Counted from 0, byte 109 is the bracket closing [3], where the second column still lacks a
  // cell because the first set its length to 2. The quoted excerpt starts 20 bytes earlier, at the
  // colon after "data", and its own quotes are escaped.
  EXPECT_EQ(R"(readInt8VectorJSON: expected array (byte 109, near ":{\"values\":[[1,2],[3]]}}"))", err.message());
}

}  // namespace
}  // namespace ombrel
