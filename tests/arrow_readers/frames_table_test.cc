// One table of frames, encoded by MarshalArrow and read back by both
// independent readers: every field kind with extreme values, nulls, NaN and
// infinities, times before 1970, after 2038 and outside the 64-bit nanosecond
// range, empty strings, labels, configs and frame metadata as exact JSON
// texts, zero-row frames, frames without fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encode/arrow.h"
#include "reader_harness.h"

namespace ombrel {
namespace {

using ::ombrel::testing::ArrowReader;
using ::ombrel::testing::DoubleBits;
using ::ombrel::testing::FloatBits;
using ::ombrel::testing::Hex;
using ::ombrel::testing::ReadWithReader;
using ::ombrel::testing::ReaderName;
using json = nlohmann::json;

template <class T>
using Opt = std::optional<T>;
// Lets the tables below write a missing cell as null beside plain values. The expected JSON uses
// nullptr for the same cell.
constexpr std::nullopt_t null = std::nullopt;

// NaN never equals itself and JSON has no number for NaN or infinity, so expected cells with these
// values go through DoubleBits or FloatBits instead of being written as numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

template <class T>
T Max() {
  return std::numeric_limits<T>::max();
}
// Meant for integer types, where min() is the lowest value. For a floating type it would be the
// smallest positive normal number, not the most negative one.
template <class T>
T Min() {
  return std::numeric_limits<T>::min();
}

Instant Utc(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0, int nanos = 0) {
  return Instant::FromCivil(year, month, day, hour, minute, second, nanos);
}

// Builds an array of [key, value] arrays, not an object, so comparing it also checks the order of
// the entries. Callers must list them in the order the reader reports, which in these tables is by
// key: config or labels before tstype, and meta, name, refId.
json Pairs(std::initializer_list<std::pair<const char*, std::string>> kvs) {
  json out = json::array();
  for (const auto& [k, v] : kvs) out.push_back(json::array({k, v}));
  return out;
}

// The object is compared whole with the reader's description of a field, so a wrong type, nullable
// flag or metadata entry fails the comparison.
json FieldJson(const std::string& name, const char* type, bool nullable, json metadata) {
  return {{"name", name}, {"type", type}, {"nullable", nullable}, {"metadata", std::move(metadata)}};
}

// The metadata expected of a field that has neither labels nor a config: the tstype entry alone.
json Tstype(const char* kind) { return Pairs({{"tstype", kind}}); }

// One row of the table. name plus ".arrow" is the key under which the file is handed to the reader
// and its result found again, so names must be unique. expected holds metadata, fields, batches,
// rows and columns, with one array of cells per field in columns.
struct Case {
  std::string name;
  Frame frame;
  json expected;
};

// A frame with one plain and one nullable field of each of the 15 kinds.
Case AllKinds() {
  Labels labels;
  labels["b"] = "2";
  labels["a"] = "<1 & 2>";
  FieldConfig temperature;
  temperature.DisplayName = "Temp";
  temperature.Unit = "celsius";
  // Chosen for the number forms in the config text: 1e-7 is expected as 1e-7 and 1e21 as 1e+21,
  // while the NaN minimum becomes null instead of being left out.
  temperature.Interval = 1e-7;
  temperature.SetDecimals(2).SetMin(kNaN).SetMax(1e21);
  FieldConfig levels;
  levels.TypeConfig = FieldTypeConfig{EnumFieldConfig{std::vector<std::string>{"low", "high"}, {}, {}, {}}};

  std::vector<Field> fields;
  json fj = json::array();
  json cols = json::array();
  // Appends to the field list, the expected schema and the expected columns together, so the same
  // index means the same field in all three. The schema entry is built before f is moved away,
  // since it reads the name and nullability from it. Leaving metadata out gives the plain tstype
  // entry; a caller that passes metadata must include tstype itself.
  auto add = [&](Field f, const char* type, const char* tstype, json values, json metadata = nullptr) {
    fj.push_back(FieldJson(f.Name, type, f.Nullable(), metadata.is_null() ? Tstype(tstype) : metadata));
    cols.push_back(std::move(values));
    fields.push_back(std::move(f));
  };
  // Integer cells are expected as decimal text, here the two ends of the range and zero.
  add(NewField("i8", labels, std::vector<int8_t>{Min<int8_t>(), 0, Max<int8_t>()}), "int8", "number",
      {"-128", "0", "127"},
      Pairs({{"labels", R"({"a":"\u003c1 \u0026 2\u003e","b":"2"})"}, {"tstype", "number"}}));
  add(NewField("ni8", std::nullopt, std::vector<Opt<int8_t>>{-1, null, 1}), "int8", "number", {"-1", nullptr, "1"});
  add(NewField("i16", std::nullopt, std::vector<int16_t>{Min<int16_t>(), 0, Max<int16_t>()}), "int16", "number",
      {"-32768", "0", "32767"});
  add(NewField("ni16", std::nullopt, std::vector<Opt<int16_t>>{null, 2, -2}), "int16", "number", {nullptr, "2", "-2"});
  add(NewField("i32", std::nullopt, std::vector<int32_t>{Min<int32_t>(), 0, Max<int32_t>()}), "int32", "number",
      {"-2147483648", "0", "2147483647"});
  add(NewField("ni32", std::nullopt, std::vector<Opt<int32_t>>{1, 2, null}), "int32", "number", {"1", "2", nullptr});
  // Text matters most for the 64-bit kinds: a double holds integers exactly only up to 2^53, so
  // 9223372036854775807 would lose its last digits as a JavaScript number.
  add(NewField("i64", std::nullopt, std::vector<int64_t>{Min<int64_t>(), 0, Max<int64_t>()}), "int64", "number",
      {"-9223372036854775808", "0", "9223372036854775807"});
  add(NewField("ni64", std::nullopt, std::vector<Opt<int64_t>>{null, null, 42}), "int64", "number",
      {nullptr, nullptr, "42"});
  add(NewField("u8", std::nullopt, std::vector<uint8_t>{0, 1, 255}), "uint8", "number", {"0", "1", "255"});
  add(NewField("nu8", std::nullopt, std::vector<Opt<uint8_t>>{255, null, 0}), "uint8", "number", {"255", nullptr, "0"});
  add(NewField("u16", std::nullopt, std::vector<uint16_t>{0, 1, 65535}), "uint16", "number", {"0", "1", "65535"});
  add(NewField("nu16", std::nullopt, std::vector<Opt<uint16_t>>{null, 65535, 1}), "uint16", "number",
      {nullptr, "65535", "1"});
  add(NewField("u32", std::nullopt, std::vector<uint32_t>{0, 1, Max<uint32_t>()}), "uint32", "number",
      {"0", "1", "4294967295"});
  add(NewField("nu32", std::nullopt, std::vector<Opt<uint32_t>>{Max<uint32_t>(), null, 0}), "uint32", "number",
      {"4294967295", nullptr, "0"});
  add(NewField("u64", std::nullopt, std::vector<uint64_t>{0, 1, Max<uint64_t>()}), "uint64", "number",
      {"0", "1", "18446744073709551615"});
  add(NewField("nu64", std::nullopt, std::vector<Opt<uint64_t>>{Max<uint64_t>(), null, null}), "uint64", "number",
      {"18446744073709551615", nullptr, nullptr});
  add(NewField("f32", std::nullopt, std::vector<float>{1.5f, -kInff, kNaNf}), "float32", "number",
      {FloatBits(1.5f), FloatBits(-kInff), FloatBits(kNaNf)});
  // The bit pattern also tells -0.0 from 0.0, which compare equal as numbers.
  add(NewField("nf32", std::nullopt, std::vector<Opt<float>>{null, kInff, -0.0f}), "float32", "number",
      {nullptr, FloatBits(kInff), FloatBits(-0.0f)});
  add(NewField("f64", std::nullopt, std::vector<double>{kNaN, kInf, -kInf}), "float64", "number",
      {DoubleBits(kNaN), DoubleBits(kInf), DoubleBits(-kInf)});
  // Kept in a variable because the config has to be set before add takes the field over.
  Field nf64 = NewField("nf64", std::nullopt, std::vector<Opt<double>>{0.1, null, 1e300});
  nf64.SetConfig(temperature);
  add(std::move(nf64), "float64", "number", {DoubleBits(0.1), nullptr, DoubleBits(1e300)},
      Pairs({{"config",
              R"({"displayName":"Temp","unit":"celsius","decimals":2,"min":null,"max":1e+21,"interval":1e-7})"},
             {"tstype", "number"}}));
  add(NewField("s", std::nullopt, std::vector<std::string>{"", "h\xc3\xa9llo", "a\"b<c>"}), "utf8", "string",
      {"", "h\xc3\xa9llo", "a\"b<c>"});
  // Empty labels are not the same as no labels: Labels{} must give a "{}" entry, while
  // std::nullopt, as in the field above, gives none. The cells likewise tell null from an empty
  // string.
  add(NewField("ns", Labels{}, std::vector<Opt<std::string>>{null, "", "x"}), "utf8", "string", {nullptr, "", "x"},
      Pairs({{"labels", "{}"}, {"tstype", "string"}}));
  add(NewField("b", std::nullopt, std::vector<bool>{true, false, true}), "bool", "boolean", {true, false, true});
  add(NewField("nb", std::nullopt, std::vector<Opt<bool>>{null, false, true}), "bool", "boolean",
      {nullptr, false, true});
  // Before 1970; 1970-01-01T00:00:01.5Z shown in another zone; after 2038.
  add(NewField("t", std::nullopt,
               std::vector<Instant>{Utc(1969, 12, 31, 23, 59, 59, 500000000),
                                    Utc(1970, 1, 1, 0, 0, 1, 500000000).In(Zone::Fixed("X", 5 * 3600)),
                                    Utc(2100, 1, 1)}),
      "timestamp[ns]", "time", {"-500000000", "1500000000", "4102444800000000000"});
  // Outside the 64-bit nanosecond range the count wraps: 2300-01-01 and the
  // zero instant (0001-01-01).
  add(NewField("nt", std::nullopt, std::vector<Opt<Instant>>{null, Utc(2300, 1, 1), Instant{}}), "timestamp[ns]",
      "time", {nullptr, "-8032952073709551616", "-6795364578871345152"});
  // The bytes must come back exactly as given, so they are compared in hex; an empty value stays
  // an empty, non-null cell.
  add(NewField("j", std::nullopt, std::vector<JsonRaw>{{"{\"a\":1}"}, {"[]"}, {""}}), "binary", "other",
      {Hex("{\"a\":1}"), Hex("[]"), ""});
  // The first cell is missing, while the second holds the four bytes of the text null and is
  // expected as 6e756c6c. The < and > in the last cell stay as they are, unlike those in labels
  // and frame metadata.
  add(NewField("nj", std::nullopt, std::vector<Opt<JsonRaw>>{null, JsonRaw{"null"}, JsonRaw{"{\"k\":\"<v>\"}"}}),
      "binary", "other", {nullptr, Hex("null"), Hex("{\"k\":\"<v>\"}")});
  // Enum cells are stored as uint16 indexes, so 65535 is the largest. This field has no config, so
  // the indexes are written without any list of texts for them.
  add(NewField("e", std::nullopt, std::vector<EnumItemIndex>{{0}, {1}, {65535}}), "uint16", "enum",
      {"0", "1", "65535"});
  Field ne = NewField("ne", std::nullopt, std::vector<Opt<EnumItemIndex>>{null, EnumItemIndex{1}, EnumItemIndex{0}});
  ne.SetConfig(levels);
  add(std::move(ne), "uint16", "enum", {nullptr, "1", "0"},
      Pairs({{"config", R"({"type":{"enum":{"text":["low","high"]}}})"}, {"tstype", "enum"}}));

  Frame frame = NewFrame("all kinds", std::move(fields));
  frame.RefID = "A";
  // Type and query text are set here, yet the expected text also has typeVersion as [0,0], because
  // it is written even when left at its default. The <, && and > of the query come out escaped.
  FrameMeta meta;
  meta.Type = "timeseries-wide";
  meta.ExecutedQueryString = "db.c.find({x: {$lt: 5}}) // x < 5 && y > 1";
  frame.SetMeta(meta);
  json expected = {
      {"metadata",
       Pairs({{"meta",
               R"({"type":"timeseries-wide","typeVersion":[0,0],)"
               R"("executedQueryString":"db.c.find({x: {$lt: 5}}) // x \u003c 5 \u0026\u0026 y \u003e 1"})"},
              {"name", "all kinds"},
              {"refId", "A"}})},
      {"fields", fj},
      {"batches", 1},
      {"rows", 3},
      {"columns", cols},
  };
  return {"all_kinds", std::move(frame), std::move(expected)};
}

// A frame whose fields have no rows: the full schema and no record batch.
Case ZeroRows() {
  Labels labels{{"host", "a"}};
  Frame frame = NewFrame("empty", NewFieldFromFieldType(FieldTypeNullableFloat64, 0),
                         NewField("e", labels, std::vector<EnumItemIndex>{}));
  frame.RefID = "B";
  // No batch is written for zero rows, but the schema stays complete, and columns still has one
  // empty array for each of the two fields. The metadata has no meta entry, since SetMeta was not
  // called.
  json expected = {
      {"metadata", Pairs({{"name", "empty"}, {"refId", "B"}})},
      {"fields", json::array({FieldJson("", "float64", true, Tstype("number")),
                              FieldJson("e", "uint16", false,
                                        Pairs({{"labels", R"({"host":"a"})"}, {"tstype", "enum"}}))})},
      {"batches", 0},
      {"rows", 0},
      {"columns", json::array({json::array(), json::array()})},
  };
  return {"zero_rows", std::move(frame), std::move(expected)};
}

// No fields at all, empty name and RefID, with Meta: only schema metadata.
Case NoFields() {
  Frame frame = NewFrame("");
  FrameMeta meta;
  // The empty third member must leave no trace in the expected notice, and InspectTypeData is
  // written as the number 3.
  meta.Notices.push_back({NoticeSeverityWarning, "too <many>", "", InspectTypeData});
  frame.SetMeta(meta);
  // The name and refId entries are expected even though both are empty.
  json expected = {
      {"metadata",
       Pairs({{"meta",
               R"({"typeVersion":[0,0],"notices":[{"severity":"warning","text":"too \u003cmany\u003e","inspect":3}]})"},
              {"name", ""},
              {"refId", ""}})},
      {"fields", json::array()},
      {"batches", 0},
      {"rows", 0},
      {"columns", json::array()},
  };
  return {"no_fields", std::move(frame), std::move(expected)};
}

// Duplicate and empty field names, a nullable column without any null, and
// enough rows to cross bitmap words.
Case ManyRows() {
  // 130 is two 64-bit words and 2 bits, so validity and bool bitmaps end in a partly filled word.
  constexpr int kRows = 130;
  std::vector<Opt<int64_t>> ints;
  std::vector<Opt<bool>> bools;
  std::vector<std::string> strings;
  json int_values = json::array(), bool_values = json::array(), string_values = json::array();
  for (int i = 0; i < kRows; ++i) {
    // The periods 7 and 5 put the nulls in different rows: ints at 3, 10, 17 and so on, bools at
    // 1, 6, 11 and so on, first meeting at row 31. A bitmap taken from the wrong column would
    // therefore show.
    const bool null_int = i % 7 == 3, null_bool = i % 5 == 1;
    ints.push_back(null_int ? Opt<int64_t>() : Opt<int64_t>(i * 1000003LL));
    int_values.push_back(null_int ? json(nullptr) : json(std::to_string(i * 1000003LL)));
    bools.push_back(null_bool ? Opt<bool>() : Opt<bool>(i % 3 == 0));
    bool_values.push_back(null_bool ? json(nullptr) : json(i % 3 == 0));
    // Repeats one letter i % 4 times, so lengths run 0, 1, 2, 3 and start again: row 0 is empty,
    // row 5 is "f" and row 27 is "bbb". The empty strings test offsets that do not advance.
    strings.push_back(std::string(i % 4, 'a' + i % 26));
    string_values.push_back(strings.back());
  }
  // The type is nullable though no cell is null; the reader must still report the field as
  // nullable.
  std::vector<Opt<double>> no_nulls(kRows, 2.5);
  // Two fields share the name "x" but differ in type, so a reader that looked columns up by name
  // would return one of them twice. The test compares by position.
  Frame frame = NewFrame("many", NewField("x", std::nullopt, ints), NewField("x", std::nullopt, bools),
                         NewField("", std::nullopt, strings), NewField("dense", std::nullopt, no_nulls));
  json dense = json::array();
  for (int i = 0; i < kRows; ++i) dense.push_back(DoubleBits(2.5));
  json expected = {
      {"metadata", Pairs({{"name", "many"}, {"refId", ""}})},
      {"fields", json::array({FieldJson("x", "int64", true, Tstype("number")),
                              FieldJson("x", "bool", true, Tstype("boolean")),
                              FieldJson("", "utf8", false, Tstype("string")),
                              FieldJson("dense", "float64", true, Tstype("number"))})},
      {"batches", 1},
      {"rows", kRows},
      {"columns", json::array({int_values, bool_values, string_values, dense})},
  };
  return {"many_rows", std::move(frame), std::move(expected)};
}

// The parameter selects the reader; the frames and the expected values are the same for each.
class FramesRead : public ::testing::TestWithParam<ArrowReader> {};

TEST_P(FramesRead, EveryFrameReadsBackToWhatWasWritten) {
  std::vector<Case> cases;
  cases.push_back(AllKinds());
  cases.push_back(ZeroRows());
  cases.push_back(NoFields());
  cases.push_back(ManyRows());
  std::vector<const Frame*> frames;
  // These pointers refer to the elements of cases, so nothing may be added to it from here on:
  // growing the vector would move the frames and leave the pointers dangling.
  for (const Case& c : cases) frames.push_back(&c.frame);
  Result<std::vector<std::string>> files = MarshalArrow(std::span<const Frame* const>(frames));
  ASSERT_TRUE(files.ok()) << files.error().message();
  std::map<std::string, std::string> named;
  // One call encodes the frames together and returns the files in the same order, so index i ties
  // a file to its case.
  for (size_t i = 0; i < cases.size(); ++i) named[cases[i].name + ".arrow"] = (*files)[i];

  const json seen = ReadWithReader(GetParam(), named);
  // Stops here if the reader gave no object, since the lookups by file name below need one; the
  // dump shows what came back instead.
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json& got = seen[c.name + ".arrow"];
    // A reader reports a file it could not read as an error entry for that file. Stopping here
    // shows that message rather than a string of mismatches.
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["metadata"], c.expected["metadata"]);
    EXPECT_EQ(got["batches"], c.expected["batches"]);
    EXPECT_EQ(got["rows"], c.expected["rows"]);
    // Must stop the test on a mismatch, because the loop runs over the reader's fields and uses
    // the same index in the expected ones.
    ASSERT_EQ(got["fields"].size(), c.expected["fields"].size()) << got["fields"].dump();
    for (size_t i = 0; i < got["fields"].size(); ++i) {
      SCOPED_TRACE(c.expected["fields"][i]["name"].dump() + " at " + std::to_string(i));
      EXPECT_EQ(got["fields"][i], c.expected["fields"][i]);
      EXPECT_EQ(got["columns"][i], c.expected["columns"][i]);
    }
  }
}

// Runs the table once per reader, so both must give the same JSON for a cell. ReaderName supplies
// the test name suffix, which googletest requires to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Readers, FramesRead, ::testing::Values(ArrowReader::kPyArrow, ArrowReader::kArrowJs),
                         [](const auto& info) { return ReaderName(info.param); });

}  // namespace
}  // namespace ombrel
