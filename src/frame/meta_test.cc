/*
 * Pins the exact JSON text of frame and field metadata, and what reading such text gives back.
 * Expected strings are compared whole, so key order, left-out members, escaping and float forms
 * are all under test. The records declare no equality, so the round trips write a record, parse
 * the text, write the result again and compare the two texts. Failures are mostly checked by their
 * message. Labels, frame type tests and enum names are covered beside them.
 */
#include "frame/meta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frame/labels.h"

namespace ombrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Uses EXPECT because ASSERT needs a void function. A failed write is recorded here and returns
// empty text, so the caller's comparison still runs without reading a missing value.
std::string MetaText(const FrameMeta& m, JsonStyle style = {}) {
  auto r = FrameMetaJSON(m, style);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

std::string ConfigText(const FieldConfig& c, JsonStyle style = {}) {
  auto r = FieldConfigJSON(c, style);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

TEST(LabelsTest, TextEqualityAndJSON) {
  // The keys go in as b, a, so the expected texts also show that both forms come out in key order.
  Labels l;
  l["b"] = "2";
  l["a"] = "1";
  EXPECT_EQ(l.String(), "a=1, b=2");
  EXPECT_EQ(LabelsJSON(&l, true), R"({"a":"1","b":"2"})");
  EXPECT_EQ(Labels().String(), "");
  // A null pointer writes the same text as an empty set of labels.
  EXPECT_EQ(LabelsJSON(nullptr, true), "{}");
  Labels empty;
  EXPECT_EQ(LabelsJSON(&empty, false), "{}");

  EXPECT_TRUE(Labels().Equals(Labels()));
  // Containment runs one way: the empty set lies in any other, and {a} lies in {a, b} but not the
  // reverse.
  EXPECT_TRUE(l.Contains(Labels()));
  EXPECT_TRUE(l.Contains(Labels{{"a", "1"}}));
  EXPECT_FALSE(Labels({{"a", "1"}}).Contains(l));
  EXPECT_FALSE(l.Equals(Labels{{"a", "1"}, {"b", "3"}}));
  EXPECT_TRUE(l.Equals(l.Copy()));

  // The flag decides only whether '<' and '&' are escaped. The quote, the tab and the control byte
  // are escaped in both forms, since JSON requires it.
  Labels odd{{"k<", "a&b\"\t\x01"}};
  EXPECT_EQ(LabelsJSON(&odd, true), R"({"k\u003c":"a\u0026b\"\t\u0001"})");
  EXPECT_EQ(LabelsJSON(&odd, false), "{\"k<\":\"a&b\\\"\\t\\u0001\"}");
  auto back = ParseLabelsJSON(R"({"z":"1","a":"2"})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->String(), "a=2, z=1");
  EXPECT_EQ(ParseLabelsJSON(R"({"a":1})").error().message(), "read labels: value of key \"a\" is number, not a string");
}

// The cases sit on both sides of each switch to exponent form: 100000 (exponent 5) is plain and
// 1000000 (6) is not, 0.0001 (-4) is plain and 0.00001 (-5) is not. NaN, both infinities and an
// absent value share the text null.
TEST(ConfFloat64Test, Formats) {
  struct Case {
    std::optional<double> v;
    const char* text;
  } cases[] = {
      {80, "80"},           {0.25, "0.25"},          {100000, "100000"},   {1000000, "1e+06"},
      {1234567, "1.234567e+06"}, {0.00001, "1e-05"}, {0.0001, "0.0001"},  {-2.5, "-2.5"},
      {1e21, "1e+21"},      {std::nan(""), "null"},  {kInf, "null"},      {-kInf, "null"},
      {std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh string for each case, because the writer appends to what it is given.
    std::string out;
    AppendConfFloat64(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

TEST(FrameMetaJSONTest, EmptyAndFull) {
  EXPECT_EQ(MetaText(FrameMeta()), R"({"typeVersion":[0,0]})");

  FrameMeta m;
  m.Type = "timeseries-wide";
  m.TypeVersion = {0, 1};
  m.Path = "p";
  m.PathSeparator = "/";
  // The keys are out of order and one string needs escaping, so the nested value shows both
  // sorting and HTML-safe escaping.
  m.Custom = AnyJSON::parse(R"({"z":1,"a":[true,null,"<x>"]})");
  QueryStat stat;
  stat.DisplayName = "rows";
  // A one-digit negative exponent is where the two float styles differ: 1e-7 here, 1e-07 in the
  // frame JSON form checked below.
  stat.Value = 1e-7;
  m.Stats.push_back(stat);
  // Left at its defaults, this notice writes only its text, even though that is empty. The second
  // one shows that severity is written as a word but inspect as its number, 3.
  Notice plain;
  Notice warn;
  warn.Severity = NoticeSeverityWarning;
  warn.Text = "careful";
  warn.Inspect = InspectTypeData;
  m.Notices = {plain, warn};
  m.Channel = "c";
  m.PreferredVisualization = "graph";
  m.ExecutedQueryString = "db.x.find({a: '<b>'})";
  m.DataTopic = "series";
  // One piece of the expected text uses the raw string delimiter x because the query itself
  // contains a parenthesis followed by a brace and a quote near its end.
  EXPECT_EQ(MetaText(m),
            R"({"type":"timeseries-wide","typeVersion":[0,1],"path":"p","pathSeparator":"/",)"
            R"("custom":{"a":[true,null,"\u003cx\u003e"],"z":1},"stats":[{"displayName":"rows","value":1e-7}],)"
            R"("notices":[{"text":""},{"severity":"warning","text":"careful","inspect":3}],"channel":"c",)"
            R"x("preferredVisualisationType":"graph","executedQueryString":"db.x.find({a: '\u003cb\u003e'})",)x"
            R"("dataTopic":"series"})");
  // The frame JSON form writes plain floats with two exponent digits and may
  // escape minimally.
  EXPECT_THAT(MetaText(m, JsonStyle{false, false}), ::testing::HasSubstr(R"("value":1e-07})"));
  EXPECT_THAT(MetaText(m, JsonStyle{false, false}), ::testing::HasSubstr(R"("<x>")"));

  auto back = ParseFrameMetaJSON(MetaText(m));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(MetaText(*back), MetaText(m));
  EXPECT_EQ(back->Notices[1].Severity, NoticeSeverityWarning);
  EXPECT_EQ(back->Notices[1].Inspect, InspectTypeData);

  // A stat's value is a plain float, so NaN fails the whole write. The same NaN in a ConfFloat64
  // member such as min would be written as null.
  m.Stats[0].Value = std::nan("");
  auto bad = FrameMetaJSON(m);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: unsupported value: NaN");
}

// The errors come from different depths, and the innermost message reaches the caller unchanged. A
// quoted number is refused for min, and the message shows the token with its quotes.
TEST(FrameMetaJSONTest, ReadingErrors) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"notices":[{"severity":"fatal","text":"x"}]})", "unrecognized notice severity fatal"},
      {R"({"stats":[{"mappings":[{"type":"regex","options":{}}],"value":1}]})", "unknown mapping type: regex"},
      {R"({"stats":[{"min":"5","value":1}]})", R"(parsing "\"5\"": invalid syntax)"},
      {R"({"type":5})", R"(json: cannot unmarshal number into member "type" of type string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = ParseFrameMetaJSON(c.json);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Only the failure is checked for cut-off input, not the wording of the message.
  EXPECT_FALSE(ParseFrameMetaJSON("{").ok());
  // Member names match regardless of case; unknown members are ignored.
  auto r = ParseFrameMetaJSON(R"({"ExecutedQueryString":"q","unknown":1,"typeVersion":[2,3]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ExecutedQueryString, "q");
  EXPECT_EQ(r->TypeVersion, (FrameTypeVersion{2, 3}));
}

TEST(FieldConfigJSONTest, OmissionRulesAndFloatForms) {
  EXPECT_EQ(ConfigText(FieldConfig()), "{}");

  FieldConfig c;
  // A set NaN is present, so the key is written, with null. Reading null gives an absent value, so
  // NaN does not survive the round trip.
  c.Min = std::nan("");
  c.Max = 1e6;
  EXPECT_EQ(ConfigText(c), R"({"min":null,"max":1e+06})");
  auto back = ParseFieldConfigJSON(R"({"min":null,"max":1e+06})");
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->Min.has_value());
  EXPECT_EQ(back->Max, 1e6);

  FieldConfig i;
  i.Interval = 1e-7;
  EXPECT_EQ(ConfigText(i), R"({"interval":1e-7})");
  EXPECT_EQ(ConfigText(i, JsonStyle{true, false}), R"({"interval":1e-07})");
  // Trimming touches negative exponents only; 1e+21 keeps its sign and digits.
  i.Interval = 1e21;
  EXPECT_EQ(ConfigText(i), R"({"interval":1e+21})");
  i.Interval = kInf;
  EXPECT_EQ(FieldConfigJSON(i).error().message(), "json: unsupported value: +Inf");

  FieldConfig t;
  // The first step's infinite value becomes null. The second has value 0 and empty strings, so all
  // of its members are left out and it is written as {}, yet it still holds its place in the list.
  t.Thresholds = ThresholdsConfig{"absolute", std::vector<Threshold>{{-kInf, "green", ""}, {0, "", ""}, {80, "red", "bad"}}};
  EXPECT_EQ(ConfigText(t),
            R"({"thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"},{},)"
            R"({"value":80,"color":"red","state":"bad"}]}})");
  auto tb = ParseFieldConfigJSON(ConfigText(t));
  ASSERT_TRUE(tb.ok()) << tb.error().message();
  ASSERT_EQ(tb->Thresholds->Steps->size(), 3u);
  // A left-out value reads back as 0, which is what makes {} a faithful form of the zero step.
  EXPECT_EQ((*tb->Thresholds->Steps)[1].Value, 0);
  EXPECT_EQ((*tb->Thresholds->Steps)[2].Value, 80);
  FieldConfig never;
  never.Thresholds = ThresholdsConfig{"percentage", std::nullopt};
  EXPECT_EQ(ConfigText(never), R"({"thresholds":{"mode":"percentage","steps":null}})");
}

TEST(FieldConfigJSONTest, EveryMemberInOrderAndBack) {
  FieldConfig c;
  c.DisplayName = "d";
  c.DisplayNameFromDS = "ds";
  c.Path = "p";
  c.Description = "desc";
  // An optional member is left out when unset, not when false, so this one appears as
  // "filterable":false.
  c.SetFilterable(false);
  c.Writeable = true;
  c.Unit = "ms";
  c.SetDecimals(2).SetMin(0.25).SetMax(80);
  c.Interval = 1000;
  ValueMapper vm;
  // Index 0 and an empty color are left out, so "b" is written without an index and "a" without a
  // color.
  vm["b"] = {"B", "blue", 0};
  vm["a"] = {"A", "", 2};
  RangeValueMapper rm;
  // To stays unset, so the options carry "from" alone.
  rm.From = 1;
  rm.Result = {"low", "", 0};
  c.Mappings = {vm, rm, SpecialValueMapper{"null", {"none", "", 0}}};
  c.Color["mode"] = "fixed";
  DataLink link;
  link.Title = "t";
  link.TargetBlank = true;
  link.URL = "http://x/?a=1&b=2";
  InternalDataLink in;
  in.Query = AnyJSON::parse(R"({"q":"x"})");
  in.DatasourceUID = "uid";
  // Creates a list that is present but empty, written as []; an unset one would leave the key out.
  in.Transformations.emplace();
  // The times are 1500 ms and 2000000001 ns after the epoch, so the fractions .5 and .000000001
  // show that trailing zeros are dropped.
  in.Range = TimeRange{Instant::FromUnixMillis(1500), Instant::FromUnixNanos(2000000001)};
  link.Internal = in;
  c.Links = {link};
  c.NoValue = "-";
  EnumFieldConfig e;
  e.Text = std::vector<std::string>{"off", "on"};
  e.Color = {"red"};
  c.TypeConfig = FieldTypeConfig{e};
  c.Custom["width"] = 3.0;
  const std::string text = ConfigText(c);
  EXPECT_EQ(text,
            R"({"displayName":"d","displayNameFromDS":"ds","path":"p","description":"desc","filterable":false,)"
            R"("writeable":true,"unit":"ms","decimals":2,"min":0.25,"max":80,"interval":1000,)"
            R"("mappings":[{"type":"value","options":{"a":{"text":"A","index":2},"b":{"text":"B","color":"blue"}}},)"
            R"({"type":"range","options":{"from":1,"result":{"text":"low"}}},)"
            R"({"type":"special","options":{"match":"null","result":{"text":"none"}}}],)"
            R"("color":{"mode":"fixed"},"links":[{"title":"t","targetBlank":true,"url":"http://x/?a=1\u0026b=2",)"
            R"("internal":{"query":{"q":"x"},"datasourceUid":"uid","transformations":[],)"
            R"("timeRange":{"from":"1970-01-01T00:00:01.5Z","to":"1970-01-01T00:00:02.000000001Z"}}}],)"
            R"("noValue":"-","type":{"enum":{"text":["off","on"],"color":["red"]}},"custom":{"width":3}})");
  auto back = ParseFieldConfigJSON(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(ConfigText(*back), text);
  ASSERT_EQ(back->Mappings.size(), 3u);
  EXPECT_EQ(getType(back->Mappings[1]), "range");
  EXPECT_EQ(std::get<ValueMapper>(back->Mappings[0]).at("a").Index, 2);
}

TEST(ValueMappingsJSONTest, ReadingRules) {
  // Reading null gives an empty list, but writing an empty list gives [], so null does not come
  // back as null.
  auto null = ParseValueMappingsJSON("null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->empty());
  std::string out;
  ASSERT_TRUE(AppendValueMappingsJSON(out, {}).ok());
  EXPECT_EQ(out, "[]");
  // A missing type is reported as an unknown type with an empty name, while a known type without
  // options fails as input that ended too early.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([{"type":"regex","options":{}}])", "unknown mapping type: regex"},
      {R"([{"options":{}}])", "unknown mapping type: "},
      {R"([{"type":"value"}])", "json: unexpected end of JSON input"},
      {R"([{"type":"range","options":{"from":"x"}}])", R"(parsing "\"x\"": invalid syntax)"},
      {R"({"type":"value"})", "json: cannot unmarshal object into ValueMappings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = ParseValueMappingsJSON(c.json);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(FrameTypeTest, KindsAndVersions) {
  EXPECT_EQ(Kind("timeseries-wide"), "timeseries");
  EXPECT_TRUE(IsTimeSeries("timeseries-multi"));
  EXPECT_FALSE(IsKnownType("Timeseries-wide"));
  EXPECT_EQ(Kind("log-lines"), "");
  EXPECT_TRUE(IsLogs("log-lines"));
  EXPECT_TRUE(IsNumeric("numeric-long"));
  EXPECT_FALSE(IsNumeric("timeseries-long"));
  EXPECT_EQ((FrameTypeVersion{0, 1}).String(), "0.1");
  // 1 < 2 makes it Less and 5 > 0 makes it Greater, so these two tests must not be used as a sort
  // order.
  EXPECT_TRUE((FrameTypeVersion{1, 5}).Less({2, 0}));
  EXPECT_TRUE((FrameTypeVersion{1, 5}).Greater({2, 0}));
  EXPECT_TRUE(FrameTypeVersion{}.IsZero());
  EXPECT_EQ(String(NoticeSeverityWarning), "warning");
  // The enum has a fixed underlying type, so holding 7 is well defined and must give empty text.
  EXPECT_EQ(String(static_cast<NoticeSeverity>(7)), "");
  EXPECT_EQ(String(InspectTypeStats), "stats");
  EXPECT_EQ(String(InspectTypeNone), "");
}

}  // namespace
}  // namespace ombrel
