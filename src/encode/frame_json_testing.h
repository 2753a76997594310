// Test helpers for the JSON form of frames: a frame with one field of each of
// the 30 kinds and the awkward values of each, the table of the form's edge
// cases with their exact texts, and a frame comparison that treats any two
// NaNs as equal.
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

#include "encode/frame_json.h"
#include "frame/frame.h"
#include "frame/meta.h"

namespace ombrel::testing {

// Supplies the data and checks that tests of the JSON frame form share. AllKindsFrame builds one
// wide frame of hard cells, while WriteCases pairs small frames with the exact text they must be
// written as. ExpectSameFrame walks two frames and hands each pair of cells to SameCell, so a NaN
// that comes back as a NaN counts as equal. ExpectReadErrors covers the opposite path, texts that
// must be refused. UtcNanos, F and Fr are shorthands for building instants, fields and frames.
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
  // The argument serves for its type alone: lim(int8_t{}) is 127.
  auto lim = [](auto x) { return std::numeric_limits<decltype(x)>::max(); };
  // min() is the most negative value for integer types; for a floating type it would be the
  // smallest positive normal number, so this helper suits integers alone.
  auto low = [](auto x) { return std::numeric_limits<decltype(x)>::min(); };
  FieldConfig config;
  config.DisplayName = "Temp <C>";
  // Small enough to be written with an exponent, as 1e-07; the "floats" case in WriteCases shows
  // where cell numbers switch notation.
  config.Interval = 1e-7;
  config.SetDecimals(2).SetMax(1e21);
  const Labels labels{{"host", "a<b"}, {"dc", "\"west\""}};
  std::vector<Field> f;
  // Each field pushed below holds five cells, which keeps the frame rectangular; a column added
  // here needs five as well.
  f.push_back(NewField("i8", labels, std::vector<int8_t>{low(int8_t{}), -1, 0, 1, lim(int8_t{})}));
  f.push_back(NewField("ni8", nullopt, std::vector<std::optional<int8_t>>{nullopt, -128, 0, nullopt, 127}));
  f.push_back(NewField("i16", nullopt, std::vector<int16_t>{low(int16_t{}), -1, 0, 1, lim(int16_t{})}));
  f.push_back(NewField("ni16", nullopt, std::vector<std::optional<int16_t>>{1, nullopt, -2, 3, nullopt}));
  f.push_back(NewField("i32", nullopt, std::vector<int32_t>{low(int32_t{}), -1, 0, 1, lim(int32_t{})}));
  // Four nulls come first, so the column's kind cannot be learned from its leading cells.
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
  // 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992. 9223372036854775808
  // is 2^63, one more than int64_t can hold, so reading through a signed integer would fail here.
  f.push_back(NewField("u64", nullopt,
                       std::vector<uint64_t>{0, 9007199254740993u, 9223372036854775808u, 1, lim(uint64_t{})}));
  f.push_back(NewField("nu64", nullopt, std::vector<std::optional<uint64_t>>{lim(uint64_t{}), nullopt, 0, 1, 2}));
  // 3.4028235e38f is the largest finite float: any rounding upward while reading it turns it into
  // infinity.
  f.push_back(NewField("f32", nullopt, std::vector<float>{0.1f, -kInff, std::nanf(""), 3.4028235e38f, 1e-7f}));
  f.push_back(NewField("nf32", nullopt, std::vector<std::optional<float>>{nullopt, kInff, -0.0f, 16777216.0f, 1.5f}));
  // 5e-324 stands for the smallest positive double, a subnormal, which is lost if tiny values are
  // flushed to zero.
  f.push_back(NewField("f64", nullopt, std::vector<double>{1, kNaN, kInf, -kInf, 5e-324}));
  // Negating a NaN can change its sign bit at most. The written form has a single "NaN" list for
  // both signs, so the sign does not come back and SameCell ignores it.
  Field nf64 = NewField("nf64", nullopt, std::vector<std::optional<double>>{0.1, nullopt, 1e21, 1e-7, -kNaN});
  // The config must be set before the move on the next line, after which the contents of nf64 can
  // no longer be relied on.
  nf64.SetConfig(config);
  f.push_back(std::move(nf64));
  // The fourth cell is U+2028, a line separator, which is written as an escape. The last cell
  // cannot come back as it was: its byte \xff is replaced on writing, so a comparison after
  // reading has to expect U+FFFD there.
  f.push_back(NewField("s", nullopt, std::vector<std::string>{"", "h\xc3\xa9llo", "a\"b<c>&\n", "\xe2\x80\xa8", "x\xff"}));
  // Null and the empty string appear side by side because they are different cells and must stay
  // so. The field also passes an empty label set, where the other unlabelled fields pass nullopt.
  f.push_back(NewField("ns", Labels{}, std::vector<std::optional<std::string>>{nullopt, "", "x", nullopt, "\t"}));
  f.push_back(NewField("b", nullopt, std::vector<bool>{true, false, true, false, false}));
  f.push_back(NewField("nb", nullopt, std::vector<std::optional<bool>>{nullopt, false, true, nullopt, true}));
  // The first instant lies 500000 ns before 1970. Rounding down gives -1 ms plus 500000 ns;
  // truncating toward zero would give 0 ms and need a negative remainder.
  f.push_back(NewField("t", nullopt,
                       std::vector<Instant>{UtcNanos(1969, 12, 31, 23, 59, 59, 999500000),
                                            UtcNanos(1970, 1, 1, 0, 0, 0, 1000500),
                                            UtcNanos(1900, 6, 1, 12, 0, 0, 123456789),
                                            UtcNanos(2100, 1, 1, 0, 0, 0, 0), Instant{}}));
  // Year 1 is out of reach of a signed 64-bit count of nanoseconds since 1970, which goes back to
  // about 1677. A conversion that passes through such a count would overflow on the last cell.
  f.push_back(NewField("nt", nullopt,
                       std::vector<std::optional<Instant>>{nullopt, UtcNanos(1969, 7, 20, 20, 17, 40, 1),
                                                           UtcNanos(2024, 2, 29, 0, 0, 0, 0), nullopt,
                                                           UtcNanos(1, 1, 1, 0, 0, 0, 999999)}));
  // These texts are all well-formed, since a malformed one is written as null and could not be
  // matched after reading; the "JSON cells" case covers those.
  f.push_back(NewField("j", nullopt,
                       std::vector<JsonRaw>{{"{\"a\":[1,2.5,\"<\"]}"}, {"[]"}, {"\"s\""}, {"-0.5e3"}, {"true"}}));
  f.push_back(NewField("nj", nullopt,
                       std::vector<std::optional<JsonRaw>>{nullopt, JsonRaw{"{}"}, JsonRaw{"{\"k\":null}"}, nullopt,
                                                           JsonRaw{"false"}}));
  // An enum cell is written as its bare index, so a column without a config naming the items is
  // still complete.
  f.push_back(NewField("e", nullopt, std::vector<EnumItemIndex>{{0}, {1}, {2}, {65535}, {0}}));
  Field ne = NewField("ne", nullopt,
                      std::vector<std::optional<EnumItemIndex>>{nullopt, EnumItemIndex{1}, EnumItemIndex{0}, nullopt,
                                                                EnumItemIndex{7}});
  FieldConfig levels;
  // Names exist for indexes 0 and 1, while the cells above also hold 7: an index without a name
  // has to survive as a plain number.
  levels.TypeConfig = FieldTypeConfig{EnumFieldConfig{std::vector<std::string>{"low", "high"}, {}, {}, {}}};
  ne.SetConfig(levels);
  f.push_back(std::move(ne));

  Frame frame = NewFrame("all <kinds>", std::move(f));
  frame.RefID = "A&B";
  FrameMeta meta;
  meta.Type = "timeseries-wide";
  // Differs from the default [0,0], so a version lost on the way shows up when ExpectSameFrame
  // compares the meta texts.
  meta.TypeVersion = {0, 1};
  meta.ExecutedQueryString = "db.c.find({x: {$lt: 5}})";
  meta.Notices.push_back(Notice{NoticeSeverityWarning, "a < b", "", InspectTypeData});
  frame.SetMeta(meta);
  return frame;
}

// A field of the given cells, unnamed frames of given fields.
template <class E>
inline Field F(std::string name, std::vector<E> values) {
  return NewField(std::move(name), std::nullopt, values);
}

inline Frame Fr(std::vector<Field> fields) { return NewFrame("", std::move(fields)); }

// One row of the table below: writing frame with the parts chosen by include must give want byte
// for byte, so key order and spacing count too.
struct WriteCase {
  std::string name;
  Frame frame;
  FrameInclude include;
  std::string want;
};

// The edge cases of the form, each with its exact text.
inline std::vector<WriteCase> WriteCases() {
  using std::nullopt;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<WriteCase> cases;
  // A lambda, so that each case receives a newly built frame of its own.
  auto small = [] { return NewFrame("f", F("a", std::vector<int64_t>{1, 2})); };
  const std::string schema = R"({"name":"f","fields":[{"name":"a","type":"number","typeInfo":{"frame":"int64"}}]})";
  cases.push_back({"all", small(), FrameIncludeAll, R"({"schema":)" + schema + R"(,"data":{"values":[[1,2]]}})"});
  cases.push_back({"schema only", small(), FrameIncludeSchemaOnly, R"({"schema":)" + schema + "}"});
  cases.push_back({"data only", small(), FrameIncludeDataOnly, R"({"data":{"values":[[1,2]]}})"});
  // 0 and 4 select neither the schema nor the data; the result is an object without keys, not an
  // error.
  cases.push_back({"include 0", small(), static_cast<FrameInclude>(0), "{}"});
  cases.push_back({"include 4", small(), static_cast<FrameInclude>(4), "{}"});
  // The empty name is left out of the schema, whereas fields and values stay as empty arrays.
  cases.push_back({"empty frame", Frame(), FrameIncludeAll, R"({"schema":{"fields":[]},"data":{"values":[]}})"});

  // Both columns carry the same type name, int8. The nullable key is written just for the optional
  // one, so its absence means a plain column.
  cases.push_back({"nullable and plain int8",
                   Fr({F("n", std::vector<std::optional<int8_t>>{nullopt, -1}), F("p", std::vector<int8_t>{1, 2})}),
                   FrameIncludeAll,
                   R"({"schema":{"fields":[)"
                   R"({"name":"n","type":"number","typeInfo":{"frame":"int8","nullable":true}},)"
                   R"({"name":"p","type":"number","typeInfo":{"frame":"int8"}}]},)"
                   R"("data":{"values":[[null,-1],[1,2]]}})"});

  // NaN and infinities have no JSON number, so the cell is null and its row goes into a list by
  // kind. Column "f" has NaN in rows 1 and 4, Inf in 2 and NegInf in 3. In "g" rows 0 and 3 are
  // real nulls and stay unlisted, which is how a reader tells them apart. Column "i" has nothing
  // special and gets null in entities.
  cases.push_back({"entities",
                   Fr({F("i", std::vector<int8_t>{1, 2, 3, 4, 5}),
                       F("f", std::vector<double>{1, kNaN, kInf, -kInf, -kNaN}),
                       F("g", std::vector<std::optional<float>>{nullopt, -std::numeric_limits<float>::infinity(), 2,
                                                                nullopt, 3})}),
                   FrameIncludeDataOnly,
                   R"({"data":{"values":[[1,2,3,4,5],[1,null,null,null,null],[null,null,2,null,3]],)"
                   R"("entities":[null,{"NaN":[1,4],"Inf":[2],"NegInf":[3]},{"NegInf":[1]}]}})"});

  // Values hold milliseconds rounded down and nanos the rest, which is never negative: 1000500 ns
  // gives 1 and 500, and -500000 ns gives -1 and 500000. Column "w" has whole milliseconds, so its
  // entry in nanos is null.
  cases.push_back({"sub-millisecond times",
                   Fr({F("t", std::vector<Instant>{UtcNanos(1970, 1, 1, 0, 0, 0, 1000500),
                                                   UtcNanos(1969, 12, 31, 23, 59, 59, 999500000)}),
                       F("w", std::vector<std::optional<Instant>>{nullopt, UtcNanos(1970, 1, 1, 0, 0, 1, 0)})}),
                   FrameIncludeDataOnly, R"({"data":{"values":[[1,-1],[null,1000]],"nanos":[[500,500000],null]}})"});
  // With no remainder in any column the nanos key disappears altogether.
  cases.push_back({"whole-millisecond times", Fr({F("t", std::vector<Instant>{UtcNanos(1969, 12, 31, 23, 59, 59, 999000000)})}),
                   FrameIncludeDataOnly, R"({"data":{"values":[[-1]]}})"});

  {
    Field s = F("a<b\"", std::vector<std::string>{"<", "&>", "\xe2\x80\xa8\xe2\x80\xa9", "x\xffy", "\x01\t\"\\"});
    s.Labels = Labels{{"k<", "<v>\n"}};
    cases.push_back({"escaping", Fr({std::move(s)}), FrameIncludeAll,
                     R"({"schema":{"fields":[{"name":"a<b\"","type":"string","typeInfo":{"frame":"string"},)"
                     R"("labels":{"k<":"<v>\n"}}]},)"
                     R"("data":{"values":[["\u003c","\u0026\u003e","\u2028\u2029","x\ufffdy","\u0001\t\"\\"]]}})"});
  }

  // Well-formed raw text is copied as it stands, with its inner space, its unescaped < and even
  // the leading space of " 2". Malformed or empty text becomes null, which keeps the whole
  // document parseable.
  cases.push_back({"JSON cells",
                   Fr({F("j", std::vector<JsonRaw>{{"{\"a\": [1, \"<\"]}"}, {"not json"}, {""}, {" 2"}}),
                       F("nj", std::vector<std::optional<JsonRaw>>{nullopt, JsonRaw{"{"}, JsonRaw{"null"},
                                                                   JsonRaw{"\"s\""}})}),
                   FrameIncludeDataOnly,
                   R"({"data":{"values":[[{"a": [1, "<"]},null,null, 2],[null,null,null,"s"]]}})"});

  // Exponents are used below 1e-6 and from 1e21 on, with at least two exponent digits: 1e-7 gives
  // 1e-07 but 0.000001 stays plain. Each number gets the shortest digits that read back to the
  // same value of its own width, so 0.1f is 0.1 and 1.4e-45f is 1e-45. 16777217 has no float of
  // its own and is already 16777216 before it is written.
  cases.push_back({"floats",
                   Fr({F("d", std::vector<double>{1e-7, 1e21, 1e20, 0.000001, -0.0, 123456789.125, 5e-324,
                                                  1.7976931348623157e308, 0.1 + 0.2}),
                       F("f", std::vector<float>{0.1f, 1e-7f, 3.4028235e38f, 16777217.0f, 1e21f, 1e-6f, 1e20f,
                                                 -0.0f, 1.4e-45f})}),
                   FrameIncludeDataOnly,
                   R"({"data":{"values":[)"
                   R"([1e-07,1e+21,100000000000000000000,0.000001,-0,123456789.125,5e-324,)"
                   R"(1.7976931348623157e+308,0.30000000000000004],)"
                   R"([0.1,1e-07,3.4028235e+38,16777216,1e+21,0.000001,100000000000000000000,-0,1e-45]]}})"});

  // The 64-bit extremes must appear with all their digits; a detour through double would change
  // the last ones of 18446744073709551615.
  cases.push_back({"integer extremes, enum, bool",
                   Fr({F("u", std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()}),
                       F("i", std::vector<int64_t>{std::numeric_limits<int64_t>::min()}),
                       F("e", std::vector<std::optional<EnumItemIndex>>{EnumItemIndex{65535}}),
                       F("b", std::vector<std::optional<bool>>{nullopt}), F("c", std::vector<bool>{true})}),
                   FrameIncludeDataOnly,
                   R"({"data":{"values":[[18446744073709551615],[-9223372036854775808],[65535],[null],[true]]}})"});

  {
    Frame frame = NewFrame("n\"", F("v", std::vector<double>{}));
    frame.RefID = "R<";
    FrameMeta meta;
    meta.ExecutedQueryString = "a<b";
    frame.SetMeta(meta);
    FieldConfig config;
    config.DisplayName = "<x>";
    config.Interval = 1e-7;
    // The config is attached to the frame's own field, and this has to happen before the frame is
    // moved into the case.
    frame.Fields[0].SetConfig(config);
    cases.push_back({"meta and config", std::move(frame), FrameIncludeSchemaOnly,
                     R"({"schema":{"name":"n\"","refId":"R<",)"
                     R"("meta":{"typeVersion":[0,0],"executedQueryString":"a\u003cb"},)"
                     R"("fields":[{"name":"v","type":"number","typeInfo":{"frame":"float64"},)"
                     R"("config":{"displayName":"\u003cx\u003e","interval":1e-07}}]}})"});
  }
  return cases;
}

// Equality comes first and settles ordinary cells; the visit is reached just for unequal cells of
// one kind. There, two NaNs match, but a null against a NaN does not, because both optionals must
// hold a value. Zero and minus zero are equal under ==, so a sign of zero is pinned by the texts
// in WriteCases instead.
inline bool SameCell(const CellValue& a, const CellValue& b) {
  if (a == b) return true;
  if (a.index() != b.index()) return false;
  return std::visit(
      [](const auto& x, const auto& y) {
        using X = std::decay_t<decltype(x)>;
        using Y = std::decay_t<decltype(y)>;
        // std::visit instantiates this lambda for each pair of alternatives, so the type test must
        // be a compile-time one: isnan would not compile for strings.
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
  // An ASSERT rather than an EXPECT: if just one side had meta, the comparison below would
  // dereference a null pointer.
  ASSERT_EQ(want.Meta == nullptr, got.Meta == nullptr);
  if (want.Meta) {
    EXPECT_EQ(*FrameMetaJSON(*want.Meta), *FrameMetaJSON(*got.Meta));
  }
  // The loop runs to want's count and indexes got with it, so the counts must agree before it
  // starts.
  ASSERT_EQ(want.Fields.size(), got.Fields.size());
  for (size_t k = 0; k < want.Fields.size(); ++k) {
    const Field& w = want.Fields[k];
    const Field& g = got.Fields[k];
    // Lasts for one pass of the loop and adds the field's number and name to failures reported
    // inside it.
    SCOPED_TRACE("field " + std::to_string(k) + " " + w.Name);
    EXPECT_EQ(w.Name, g.Name);
    EXPECT_EQ(w.Labels, g.Labels);
    ASSERT_EQ(w.Config == nullptr, g.Config == nullptr);
    if (w.Config) {
      EXPECT_EQ(*FieldConfigJSON(*w.Config), *FieldConfigJSON(*g.Config));
    }
    ASSERT_EQ(w.Type(), g.Type());
    // Guards g.At(i) below, which is called with row numbers taken from w.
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
    // Made anew for each text, so nothing left by one failed read can influence the next.
    T into;
    Error err = UnmarshalJSON(text, into);
    // A text that is wrongly accepted ends the whole helper here, and the cases after it are not
    // tried.
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(err.message(), ::testing::HasSubstr(want));
  }
}

}  // namespace ombrel::testing
