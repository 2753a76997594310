/*
 * Checks how documents become frames: column types, cells, notices, logged warnings, sorting, the
 * wide form and one frame per series. JSON texts become documents through DocsOf, are fed one by
 * one to a FrameBuilder, and Finish is called once after the last Add. The resulting frames are
 * turned into plain strings, so a failed comparison prints readable cells. Some tests state the
 * expected cells outright, while others compute them a second way, by name lookup or by findProps
 * with toFrames, and demand the same result. A Warnings object collects the log lines of one or
 * more conversions.
 */
#include "mongo/convert/frames.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mongo/convert/bson_value.h"
#include "mongo/convert/reference_testing.h"
#include "mongo/convert/testing_internal.h"

namespace ombrel::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::DocsOf;

// Records what a conversion logs.
struct Warnings {
  std::vector<std::string> lines;  // "message | error"
  // The returned function holds a pointer to this object, so a Warnings must stay in place and
  // outlive each builder that was given its log.
  WarnLog log() {
    return [this](std::string_view message, const Error& error) {
      // An error that is OK has no text here, so a warning without a cause is recorded as the
      // message followed by " | " and nothing more. The expectations for frames that stay long
      // rely on that trailing separator.
      lines.push_back(std::string(message) + " | " + error.message());
    };
  }
};

// The cells of a field in their text form ("<nil>" for null).
std::vector<std::string> Cells(const Field& f) {
  // Null shows as "<nil>" and an empty text as "", so the expectations can tell the two apart.
  // Numbers lose their type in this form, which is why tests that care about the type check Type()
  // separately.
  std::vector<std::string> out;
  for (size_t i = 0; i < f.Len(); ++i) out.push_back(CellText(f.At(i)));
  return out;
}

// Repeated names are kept, since a wide frame holds one field of the same name for each label set.
std::vector<std::string> Names(const Frame& f) {
  std::vector<std::string> out;
  for (const Field& field : f.Fields) out.push_back(field.Name);
  return out;
}

// The frames of a result, built as a query's are; the columns in discovery
// order unless byName.
Result<Frames> Build(const Docs& docs, const Docs* sort, Warnings& w, const std::string& query = "db.c.find()",
                     bool byName = false) {
  FrameBuilder builder(w.log());
  // The first document that fails ends the build with its error, and Finish is then not called.
  for (size_t i = 0; i < docs.size(); ++i) OMBREL_RETURN_IF_ERROR(builder.Add(docs[i]));
  return builder.Finish(sort, "", query, byName);
}

// The one frame of a single-frame result.
Frame OneFrame(const Docs& docs, const Docs* sort, Warnings& w, const std::string& query = "db.c.find()") {
  Result<Frames> frames = Build(docs, sort, w, query);
  // EXPECT is used rather than ASSERT because the fatal gtest macros need a function returning
  // void, and this one returns a Frame.
  EXPECT_TRUE(frames.ok());
  EXPECT_EQ(frames->size(), 1u);
  return frames->empty() ? Frame() : std::move(frames->front());
}

// The int 1 gives column a a floating point type, so 2.5 in the next document fits it. Column c
// first appears in the second document and its cell in the first row must be filled with null
// afterwards. Absent members are no misfits, hence no notices and no log lines.
TEST(ToFramesTest, ColumnsTypedByFirstValue) {
  Warnings w;
  Frame f = OneFrame(DocsOf({R"({"a": 1, "b": "x"})", R"({"a": 2.5, "c": true})"}), nullptr, w, "db.t.find({})");
  ASSERT_EQ(f.Fields.size(), 3u);
  EXPECT_EQ(f.Fields[0].Type(), FieldTypeNullableFloat64);
  EXPECT_THAT(Cells(f.Fields[0]), ElementsAre("1", "2.5"));
  EXPECT_EQ(f.Fields[1].Type(), FieldTypeNullableString);
  EXPECT_THAT(Cells(f.Fields[1]), ElementsAre("x", "<nil>"));
  EXPECT_EQ(f.Fields[2].Type(), FieldTypeNullableBool);
  EXPECT_THAT(Cells(f.Fields[2]), ElementsAre("<nil>", "true"));
  ASSERT_TRUE(f.Meta);
  EXPECT_EQ(f.Meta->ExecutedQueryString, "db.t.find({})");
  EXPECT_TRUE(f.Meta->Notices.empty());
  EXPECT_TRUE(w.lines.empty());
}

// The null and then the number 5 at a do not make it a number column: the later "t" is accepted
// without a warning. In a text column the other kinds are therefore shown in display form rather
// than counted as misfits.
TEST(ToFramesTest, TextColumnsShowOtherKindsInDisplayForm) {
  Warnings w;
  Frame f = OneFrame(DocsOf({R"({"a": null, "id": {"$oid": "5f1d7a3b9c1e4a2b3c4d5e6f"}})",
                             R"({"a": 5, "id": [1, "x"]})", R"({"a": "t", "id": {"$numberLong": "12"}})"}),
                     nullptr, w);
  EXPECT_THAT(Names(f), ElementsAre("a", "id"));
  EXPECT_THAT(Cells(f.Fields[0]), ElementsAre("<nil>", "5", "t"));
  EXPECT_THAT(Cells(f.Fields[1]), ElementsAre(R"(ObjectID("5f1d7a3b9c1e4a2b3c4d5e6f"))", "[1 x]", "12"));
  EXPECT_TRUE(w.lines.empty());
}

TEST(ToFramesTest, NestedPaths) {
  Warnings w;
  Frame f = OneFrame(DocsOf({R"({"m": {"x": 1, "y": {"z": "q"}}})", R"({"k": 2})", R"({"m": {"x": 3}})",
                             R"({"m": 7})"}),
                     nullptr, w);
  // A value at m that is no document reads as null in m.x and m.y.z, and
  // makes m a column of its own, where the documents at m do not fit.
  EXPECT_THAT(Names(f), ElementsAre("m.x", "m.y.z", "k", "m"));
  EXPECT_THAT(Cells(f.Fields[0]), ElementsAre("1", "<nil>", "3", "<nil>"));
  EXPECT_THAT(Cells(f.Fields[1]), ElementsAre("q", "<nil>", "<nil>", "<nil>"));
  EXPECT_THAT(Cells(f.Fields[2]), ElementsAre("<nil>", "2", "<nil>", "<nil>"));
  EXPECT_THAT(Cells(f.Fields[3]), ElementsAre("<nil>", "<nil>", "<nil>", "7"));
  // The two warnings come from the first and third documents, whose value at m is a document that
  // does not fit the number column m. They can only be logged once the 7 in the last row has
  // created that column. The second document has no m and causes none.
  EXPECT_EQ(w.lines.size(), 2u);
}

TEST(ToFramesTest, MisfitsAreLoggedLeftEmptyAndNoticed) {
  Warnings w;
  Frame f = OneFrame(DocsOf({R"({"n": 1, "d": {"$date": {"$numberLong": "0"}}, "b": true})",
                             R"({"n": "x", "d": "2020", "b": 1})", R"({"n": true, "d": null, "b": null})",
                             R"({"n": {"$numberLong": "4"}})"}),
                     nullptr, w);
  // Only a value of the wrong kind is a misfit. Null cells from null or absent members, such as d
  // and b in the last two rows, are neither logged nor counted.
  EXPECT_THAT(Cells(f.Fields[0]), ElementsAre("1", "<nil>", "<nil>", "4"));
  EXPECT_THAT(Cells(f.Fields[1]), ElementsAre("1970-01-01 00:00:00 +0000 UTC", "<nil>", "<nil>", "<nil>"));
  EXPECT_THAT(Cells(f.Fields[2]), ElementsAre("true", "<nil>", "<nil>", "<nil>"));
  // ElementsAre also checks the order, which is row by row: the three misfits of the second
  // document come first, then the true at n from the third.
  EXPECT_THAT(w.lines, ElementsAre(
                           R"(Error converting value x | expected int or float input but got type string for value "x")",
                           R"(Error converting value 2020 | expected date input but got type string for value "2020")",
                           R"(Error converting value 1 | expected bool input but got type int for value "1")",
                           R"(Error converting value true | expected int or float input but got type bool for value "true")"));
  ASSERT_TRUE(f.Meta);
  ASSERT_EQ(f.Meta->Notices.size(), 3u);
  EXPECT_EQ(f.Meta->Notices[0].Severity, NoticeSeverityWarning);
  // Both misfits of column n, "x" and true, are gathered into one notice with the plural wording.
  // Columns d and b have one each and use the singular.
  EXPECT_EQ(f.Meta->Notices[0].Text, R"(2 values in column "n" do not fit its type (int or float) and were left empty)");
  EXPECT_EQ(f.Meta->Notices[1].Text, R"(1 value in column "d" does not fit its type (date) and was left empty)");
  EXPECT_EQ(f.Meta->Notices[2].Text, R"(1 value in column "b" does not fit its type (bool) and was left empty)");
}

TEST(ToFramesTest, EmptyResults) {
  Warnings w;
  Docs none;
  // A result without documents still gives one frame, without fields, so the query text has a Meta
  // to live in.
  Result<Frames> frames = Build(none, nullptr, w);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_TRUE((*frames)[0].Fields.empty());
  EXPECT_EQ((*frames)[0].Meta->ExecutedQueryString, "db.c.find()");
}

TEST(NamesFrameTest, OneTextColumnOfTheNames) {
  Docs descending = DocsOf({R"({"name": -1})"});
  struct Case {
    std::vector<std::string> names;
    const Docs* sort;
    std::vector<std::string> want;
  };
  // An empty list still gives the name column, with no rows. In the descending case the empty name
  // sorts below "a" and so ends up last, and it stays an empty text instead of turning into null.
  const Case cases[] = {
      {{}, nullptr, {}},
      {{"b", "", "a"}, nullptr, {"b", "", "a"}},
      {{"b", "", "a"}, &descending, {"b", "a", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.size());
    Frame f = NamesFrame(c.names, c.sort, "q");
    EXPECT_EQ(f.Name, "");
    ASSERT_EQ(f.Fields.size(), 1u);
    EXPECT_EQ(f.Fields[0].Name, "name");
    EXPECT_EQ(f.Fields[0].Type(), FieldTypeNullableString);
    EXPECT_THAT(Cells(f.Fields[0]), ElementsAreArray(c.want));
    ASSERT_TRUE(f.Meta);
    EXPECT_EQ(f.Meta->ExecutedQueryString, "q");
    EXPECT_TRUE(f.Meta->Notices.empty());
  }
}

struct SortCase {
  const char* what;
  const char* sort;  // nullptr: no sort call
  std::vector<std::string> docs;
  // This is the full path used to find the field in the frame, while the sort document names a
  // column by its own key only. The nested case sorts by "v" and looks at "m.v".
  const char* column;
  std::vector<std::string> want;
};

// The rules to keep are that any int other than 1 sorts descending, that null counts as the
// greatest text, and that ties stay in arrival order. For the tie case the keys are 1, 0, 1, 0 for
// rows a, b, c, d, so ascending order gives b, d, a, c. In the null number case the null must go
// to the end without stopping 3 from being compared with 1 and 2.
const SortCase kSortCases[] = {
    {"descending", R"({"ts": -1})", {R"({"ts": 2})", R"({"ts": 3})", R"({"ts": 1})"}, "ts", {"3", "2", "1"}},
    {"ascending", R"({"ts": 1})", {R"({"ts": 2})", R"({"ts": 3})", R"({"ts": 1})"}, "ts", {"1", "2", "3"}},
    {"no sort call keeps result order", nullptr, {R"({"ts": 2})", R"({"ts": 3})", R"({"ts": 1})"}, "ts", {"2", "3", "1"}},
    {"zero is descending", R"({"ts": 0})", {R"({"ts": 2})", R"({"ts": 3})"}, "ts", {"3", "2"}},
    {"a key naming no column", R"({"nope": 1})", {R"({"ts": 2})", R"({"ts": 1})"}, "ts", {"2", "1"}},
    {"a direction that is not an int is ignored", R"({"ts": 1.5})", {R"({"ts": 2})", R"({"ts": 1})"}, "ts", {"2", "1"}},
    {"a nested column by its own key", R"({"v": 1})", {R"({"m": {"v": "b"}})", R"({"m": {"v": "a"}})"}, "m.v", {"a", "b"}},
    {"text ascending puts nulls last", R"({"s": 1})", {R"({"s": "b"})", R"({"s": null})", R"({"s": "a"})"}, "s",
     {"a", "b", "<nil>"}},
    {"text descending puts nulls first", R"({"s": -1})", {R"({"s": "b"})", R"({"s": null})", R"({"s": "a"})"}, "s",
     {"<nil>", "b", "a"}},
    {"a null number does not split the order", R"({"n": 1})",
     {R"({"n": 3})", R"({"n": null})", R"({"n": 1})", R"({"n": 2})"}, "n", {"1", "2", "3", "<nil>"}},
    {"equal keys keep result order", R"({"k": 1})",
     {R"({"k": 1, "i": "a"})", R"({"k": 0, "i": "b"})", R"({"k": 1, "i": "c"})", R"({"k": 0, "i": "d"})"}, "i",
     {"b", "d", "a", "c"}},
    {"booleans", R"({"b": -1})", {R"({"b": false})", R"({"b": true})"}, "b", {"true", "false"}},
};

TEST(ToFramesTest, SortsRowsByTheFirstSortDocument) {
  for (const SortCase& c : kSortCases) {
    SCOPED_TRACE(c.what);
    Warnings w;
    // A second sort document is always appended, and it must have no effect on the order. Without
    // a sort call the list stays empty and a null pointer is passed instead.
    Docs sort = c.sort ? DocsOf({c.sort, R"({"other": 1})"}) : Docs();
    Frame f = OneFrame(DocsOf(c.docs), c.sort ? &sort : nullptr, w);
    auto [field, idx] = f.FieldByName(c.column);
    // This must stop the case before the field pointer is used, in case the column was not found.
    ASSERT_GE(idx, 0);
    EXPECT_THAT(Cells(*field), ElementsAreArray(c.want));
    // Every row moves as a whole.
    ASSERT_TRUE(f.RowLen().ok());
  }
}

// Sorting by k swaps the two rows, and s and b must follow. The null that b got for the document
// lacking it has to move along to the first row.
TEST(ToFramesTest, SortMovesWholeRows) {
  Warnings w;
  Docs sort = DocsOf({R"({"k": 1})"});
  Frame f = OneFrame(DocsOf({R"({"k": 2, "s": "two", "b": true})", R"({"k": 1, "s": "one"})"}), &sort, w);
  EXPECT_THAT(Cells(f.Fields[0]), ElementsAre("1", "2"));
  EXPECT_THAT(Cells(f.Fields[1]), ElementsAre("one", "two"));
  EXPECT_THAT(Cells(f.Fields[2]), ElementsAre("<nil>", "true"));
}

// Gives the extended JSON form of a date from milliseconds since 1970. Date(1000) is {"$date":
// {"$numberLong": "1000"}}, one second after the epoch, and is spliced unquoted into a larger
// document.
std::string Date(int64_t ms) { return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + R"("}})"; }

TEST(ToFramesTest, TimeColumnGivesWideFrameWhenSortedAscending) {
  std::vector<std::string> docs = {R"({"time": )" + Date(1000) + R"(, "host": "a", "v": 1})",
                                   R"({"time": )" + Date(2000) + R"(, "host": "b", "v": 2})"};
  Warnings w;
  Docs asc = DocsOf({R"({"time": 1})"});
  Frame wide = OneFrame(DocsOf(docs), &asc, w);
  // The text column host turns into a label, so v splits into one field per host. Each field has a
  // row for both times, and host b has no value at the first one, hence "<nil>" before "2".
  EXPECT_THAT(Names(wide), ElementsAre("time", "v", "v"));
  EXPECT_EQ(wide.Fields[0].Type(), FieldTypeTime);
  EXPECT_EQ(wide.Fields[1].Labels->String(), "host=a");
  EXPECT_THAT(Cells(wide.Fields[2]), ElementsAre("<nil>", "2"));
  EXPECT_TRUE(w.lines.empty());

  // The same documents sorted descending cannot take the wide form. The frame stays long, keeps
  // host as a column and logs the reason. The check above that nothing was logged must come before
  // this part, since both conversions write to the same Warnings.
  Docs desc = DocsOf({R"({"time": -1})"});
  Frame long_ = OneFrame(DocsOf(docs), &desc, w);
  EXPECT_THAT(Names(long_), ElementsAre("time", "host", "v"));
  EXPECT_THAT(Cells(long_.Fields[2]), ElementsAre("2", "1"));
  EXPECT_THAT(w.lines, ElementsAre("long series must be sorted ascending by time to be converted | "));
}

// The rows already arrive in ascending time, so the wide form is taken without a sort call. The
// notice is counted while the long columns are filled, so it has to be carried over to the
// converted frame.
TEST(ToFramesTest, MisfitNoticesSurviveTheWideForm) {
  Warnings w;
  Frame f = OneFrame(DocsOf({R"({"time": )" + Date(1000) + R"(, "host": "a", "v": 1})",
                             R"({"time": )" + Date(2000) + R"(, "host": "a", "v": "x"})"}),
                     nullptr, w);
  EXPECT_THAT(Names(f), ElementsAre("time", "v"));
  ASSERT_EQ(f.Meta->Notices.size(), 1u);
  EXPECT_EQ(f.Meta->Notices[0].Text, R"(1 value in column "v" does not fit its type (int or float) and was left empty)");
}

// (time, __metric, value) rows.
std::vector<std::string> MetricDocs() {
  // Two of the five rows belong to no series: one has no "__metric", the other has the number 4
  // there. Both carry the value 9, so a row that slipped into a series would show up as a 9 among
  // its cells.
  return {R"({"time": )" + Date(1000) + R"(, "__metric": "cpu", "value": 1})",
          R"({"time": )" + Date(1000) + R"(, "__metric": "mem", "value": 5})",
          R"({"time": )" + Date(2000) + R"(, "__metric": "cpu", "value": 2})", R"({"value": 9})",
          R"({"time": )" + Date(3000) + R"(, "__metric": 4, "value": 9})"};
}

Frames MetricFrames(const std::vector<std::string>& jsons, const char* sortJson, Warnings& w) {
  Docs sort = DocsOf({sortJson});
  // The columns are ordered by name here, unlike in the other tests that go through Build, so
  // "__metric" comes before "time" even though the documents hold them the other way round.
  Result<Frames> frames = Build(DocsOf(jsons), &sort, w, "q", true);
  EXPECT_TRUE(frames.ok());
  return std::move(frames).value();
}

TEST(TimeSeriesFramesTest, OneWideFramePerSeries) {
  Warnings w;
  Frames frames = MetricFrames(MetricDocs(), R"({"time": 1})", w);
  ASSERT_EQ(frames.size(), 2u);
  const char* series[] = {"cpu", "mem"};
  // The values belong to the series in the order the series first appear, cpu and then mem. The
  // cpu rows are not adjacent in the result and must still be gathered into one frame.
  std::vector<std::vector<std::string>> values = {{"1", "2"}, {"5"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(series[i]);
    const Frame& f = frames[i];
    EXPECT_THAT(Names(f), ElementsAre("time", "value"));
    EXPECT_EQ(f.Fields[1].Labels->String(), std::string("__metric=") + series[i]);
    EXPECT_THAT(Cells(f.Fields[1]), ElementsAreArray(values[i]));
    EXPECT_EQ(f.Meta->ExecutedQueryString, "q");
  }
  EXPECT_TRUE(w.lines.empty());
}

TEST(TimeSeriesFramesTest, DescendingSeriesStayLongWithMetricLabels) {
  Warnings w;
  Frames frames = MetricFrames(MetricDocs(), R"({"time": -1})", w);
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(frames[0].Fields.size(), 3u);
  EXPECT_THAT(Names(frames[0]), ElementsAre("__metric", "time", "value"));
  EXPECT_FALSE(frames[0].Fields[0].Labels.has_value());
  EXPECT_FALSE(frames[0].Fields[1].Labels.has_value());
  // A series that stays long carries the label "metric", without the underscores, on its value
  // field only. A series in the wide form has "__metric" as its label, as the mem frame below
  // shows.
  EXPECT_EQ(frames[0].Fields[2].Labels->String(), "metric=cpu");
  EXPECT_THAT(Cells(frames[0].Fields[2]), ElementsAre("2", "1"));
  // A series of one row is in ascending order either way.
  ASSERT_EQ(frames[1].Fields.size(), 2u);
  EXPECT_EQ(frames[1].Fields[1].Labels->String(), "__metric=mem");
  // The order is judged per series: cpu has two rows in descending order and logs the warning,
  // while mem is converted and logs nothing.
  EXPECT_THAT(w.lines, ElementsAre("long series must be sorted ascending by time to be converted | "));
}

// The order of these texts is ascending, but a text column is not a time column, so the frame
// stays long and logs one warning.
TEST(TimeSeriesFramesTest, TextTimesStayLong) {
  Warnings w;
  Frames frames = MetricFrames({R"({"time": "2024-01-01", "__metric": "cpu", "value": 1})",
                                R"({"time": "2024-01-02", "__metric": "cpu", "value": 2})"},
                               R"({"time": 1})", w);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(Names(frames[0]), ElementsAre("__metric", "time", "value"));
  EXPECT_EQ(w.lines.size(), 1u);
}

struct GetValueCase {
  const char* doc;
  const char* name;
  // A null pointer means that nothing is found at the path, which differs from "<nil>", a member
  // that is there and holds null.
  const char* want;  // display form; nullptr for none
};

// The search tries ever longer prefixes of the path as a key. A null at "a" lets it go on to the
// key "a.b", which gives 3, but a document at "a" settles the choice, so {"x": 1} there gives
// nothing even though "a.b" would match. A value that is no document cannot be entered, and a key
// equal to the whole dotted path is not matched, so {"a.b": 5} gives nothing. The document under
// an empty key is searched too, and the first of two equal keys counts.
const GetValueCase kGetValueCases[] = {
    {R"({"a": {"b": {"c": 1}}})", "a.b.c", "1"},
    {R"({"a": 1})", "a", "1"},
    {R"({"a": null})", "a", "<nil>"},
    {R"({"a.b": {"c": 2}})", "a.b.c", "2"},
    {R"({"a": null, "a.b": {"c": 3}})", "a.b.c", "3"},
    {R"({"a": {"x": 1}, "a.b": {"c": 3}})", "a.b.c", nullptr},
    {R"({"a": 5})", "a.b", nullptr},
    {R"({"a.b": 5})", "a.b", nullptr},
    {R"({"": {"a": {"b": 4}}})", "a.b", "4"},
    {R"({"a": {"b": 1}, "a": {"b": 2}})", "a.b", "1"},
    {R"({})", "a.b", nullptr},
};

TEST(GetValueTest, ResolvesPathsThroughPrefixes) {
  for (const GetValueCase& c : kGetValueCases) {
    SCOPED_TRACE(std::string(c.doc) + " " + c.name);
    Docs docs = DocsOf({c.doc});
    std::optional<bson_iter_t> v = getValue(c.name, docs[0]);
    if (!c.want) {
      EXPECT_FALSE(v.has_value());
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(BsonDisplay(*v), c.want);
    }
  }
}

// The builder's trie walk against a cell-by-cell reference that resolves
// each column by name (getValue) or by its own key, as the rules state.
TEST(ToFramesTest, WalkAgreesWithResolutionByName) {
  Docs docs = DocsOf({
      R"({"a": {"b": 1, "c": "x"}, "k": 1})",
      R"({"a.b": 2, "k": 2})",
      R"({"a": null, "a.b": {"z": 1}, "k": "s"})",
      R"({"a": {"b": 3}, "a": {"b": 4}, "k": true})",
      R"({"": 1, "a": {"c": 7}})",
      R"({"a": {"": 1, "b": 5}})",
      R"({"a": 9, "k": null, "x.y": 1})",
      R"({"x": {"y": 2}})",
  });
  std::vector<PropInfo> props = findProps(docs);
  Warnings w;
  Result<Frames> frames = Build(docs, nullptr, w, "");
  ASSERT_EQ(frames->size(), 1u);
  const Frame& f = (*frames)[0];
  ASSERT_EQ(f.Fields.size(), props.size());
  Warnings ref;
  for (const PropInfo& p : props) {
    auto [field, j] = f.FieldByName(p.name);
    ASSERT_GE(j, 0) << p.name;
    for (size_t row = 0; row < docs.size(); ++row) {
      SCOPED_TRACE(p.name + " row " + std::to_string(row));
      std::optional<bson_iter_t> v;
      // A dotted name that equals its own key is a top-level member whose key contains the dot.
      // The search by prefixes would not find it, as the {"a.b": 5} case above shows, so it is
      // looked up by the literal key.
      if (p.name.find('.') != std::string::npos && p.name != p.prop) {
        v = getValue(p.name, docs[row]);
      } else {
        bson_t b = docs[row].View();
        bson_iter_t it;
        // The lookup stops at the first member with this key, which is the rule for repeated keys.
        // When nothing is found v stays empty and convertVal receives a null pointer.
        if (bson_iter_init_find(&it, &b, p.prop.c_str())) v = it;
      }
      EXPECT_EQ(CellText(field->At(row)), CellText(convertVal(v ? &*v : nullptr, p, ref.log())));
    }
  }
  // The builder logs a misfit when its row is converted, the reference
  // column by column.
  std::sort(w.lines.begin(), w.lines.end());
  std::sort(ref.lines.begin(), ref.lines.end());
  EXPECT_EQ(w.lines, ref.lines);
}

// Everything a result shows: per frame its name, fields (name, type,
// labels, cells) and notices; then what was logged.
std::vector<std::string> Shown(const Result<Frames>& frames, const Warnings& w) {
  std::vector<std::string> out;
  // A failed conversion is shown by its error alone, without its log lines.
  if (!frames.ok()) return {"error: " + frames.error().message()};
  for (const Frame& f : *frames) {
    out.push_back("frame " + f.Name + " query=" + (f.Meta ? f.Meta->ExecutedQueryString : "-"));
    for (const Field& field : f.Fields) {
      std::string line = field.Name + " " + String(field.Type()) + " " + (field.Labels ? field.Labels->String() : "-");
      for (const std::string& c : Cells(field)) line += " " + c;
      out.push_back(line);
    }
    if (f.Meta) {
      for (const Notice& n : f.Meta->Notices) out.push_back("notice " + n.Text);
    }
  }
  // The log lines must stay last, because SortedLogs sorts from the first of them to the end.
  for (const std::string& l : w.lines) out.push_back("log " + l);
  return out;
}

// A builder fed one document at a time from a buffer that is overwritten
// right after each Add (the builder must keep nothing of it), against the
// two walks over the whole result. Warnings are compared as a set: the
// builder logs a value when its row is converted, which for a column found
// late is after later rows.
Result<Frames> BuildAlone(const Docs& docs, const Docs* sort, Warnings& w,
                          FrameBuilder::DateProbe probe = nullptr) {
  FrameBuilder builder(w.log(), std::move(probe));
  std::vector<uint8_t> scratch;
  for (size_t i = 0; i < docs.size(); ++i) {
    Doc d = docs[i];
    // The document is copied into a buffer of its own, so that spoiling the bytes afterwards does
    // not touch docs, which the reference still reads.
    scratch.assign(d.data(), d.data() + d.size());
    bson_t b;
    // bson_init_static reads the buffer in place without copying, so b is valid only until the
    // bytes are overwritten or the buffer is resized.
    EXPECT_TRUE(bson_init_static(&b, scratch.data(), scratch.size()));
    if (Error err = builder.Add(b); !err.ok()) return err;
    // If the builder kept a pointer into the document, its later cells would be read from these
    // 0xa5 bytes and the comparison would fail. This has to follow Add, which still needs the real
    // bytes.
    std::fill(scratch.begin(), scratch.end(), 0xa5);
  }
  // Finish orders the columns by default, which matches the byName call in TwoWalks.
  return builder.Finish(sort, "", "q");
}

// The reference: the columns findProps discovers, in byName order, filled by
// toFrames over the whole result.
Result<Frames> TwoWalks(const Docs& docs, const Docs* sort, Warnings& w) {
  // All columns are known before the first cell is filled here, so nothing has to be added to
  // earlier rows, unlike in the builder.
  std::vector<PropInfo> props = findProps(docs);
  byName(props);
  return toFrames(docs, props, sort, "", "q", w.log());
}

std::vector<std::string> SortedLogs(std::vector<std::string> shown) {
  // The lines before the first log line keep their order, since frames, fields, cells and notices
  // must match exactly. The prefix "log " marks the start, so a test document must not have a
  // column named log. Without log lines the sorted range is empty.
  auto firstLog = std::find_if(shown.begin(), shown.end(), [](const std::string& l) { return l.rfind("log ", 0) == 0; });
  std::sort(firstLog, shown.end());
  return shown;
}

TEST(FrameBuilderTest, AgreesWithTwoWalks) {
  struct Case {
    const char* what;
    std::vector<std::string> docs;
    const char* sort;  // the sort call's first argument, or nullptr
  };
  // Most cases need something from a row that has already gone by. With {"m": {"x": 1}} followed
  // by {"m": 5}, column m appears in the second row, and the first row must then get a null cell
  // and a logged misfit for its document. In the case of exact kinds, 9007199254740993 is 2^53 +
  // 1, which a double cannot hold, so that document cannot be given back from its number cell. The
  // dotted, empty and repeated keys exercise the filling by name, alone and mixed with ordinary
  // documents.
  const Case cases[] = {
      {"no documents", {}, nullptr},
      {"late columns and absent members",
       {R"({"b": 1})", R"({"a": "x", "b": 2})", R"({"c": {"d": true}})"},
       nullptr},
      {"misfits in several columns",
       {R"({"n": 1, "t": {"$date": "2024-01-01T00:00:00Z"}, "ok": true})",
        R"({"n": "one", "t": 5, "ok": 1})", R"({"n": {"x": 1}, "t": null, "ok": null})"},
       nullptr},
      {"text column showing other kinds",
       {R"({"s": "a"})", R"({"s": {"$oid": "65a1b2c3d4e5f60718293a4b"}})", R"({"s": [1, {"k": 2}]})",
        R"({"s": {"x": 1}})"},
       nullptr},
      {"date columns first, sorted by a column",
       {R"({"v": 3, "time": {"$date": "2024-01-01T00:00:02Z"}, "host": "b"})",
        R"({"v": 1, "time": {"$date": "2024-01-01T00:00:01Z"}, "host": "a"})"},
       R"({"v": 1})"},
      {"nested paths", {R"({"m": {"a": 1, "b": {"c": "x"}}, "z": 0})", R"({"m": {"b": {"c": "y"}, "a": 2}})"}, nullptr},
      {"path that held a document now holds a value", {R"({"m": {"x": 1}})", R"({"m": 5})"}, nullptr},
      {"path that held documents now holds text",
       {R"({"m": {"x": 1}, "k": 1})", R"({"k": 2})", R"({"m": {"y": [1, 2]}})", R"({"m": "flat"})"},
       nullptr},
      {"a nested path changes shape",
       {R"({"a": {"b": {"c": 1}}})", R"({"a": {"b": {"c": 2}}})", R"({"a": {"b": true}})"},
       nullptr},
      {"a column's documents still fill the columns below it",
       {R"({"a": {"b": 1}})", R"({"a": 2})", R"({"a": {"b": 3}})"},
       nullptr},
      {"a document after a value", {R"({"m": 5})", R"({"m": {"x": 1}})"}, nullptr},
      // Documents given back from their cells must come back exactly: every
      // kind a cell holds exactly, in changing key orders, beside ones that
      // must be kept whole (an array, an int64 past 2^53, a misfit, a key the
      // walk skipped).
      {"documents of every exact kind, then text at their path",
       {R"({"m": {"i": 1, "d": 2.5, "l": {"$numberLong": "7"}, "s": "a\"b", "z": -0.0,
                  "t": {"$date": "2024-01-01T00:00:00.123Z"}, "o": {"$oid": "65a1b2c3d4e5f60718293a4b"},
                  "b": true, "n": null, "sub": {"x": 1, "e": {}}}, "k": 1})",
        R"({"m": {"d": 3.25, "i": 2, "sub": {"e": {}, "x": -4}, "s": "", "b": false}, "k": 2})",
        R"({"m": {"i": 3, "d": 1}})",
        R"({"m": {"i": 4, "d": 5}})",
        R"({"m": {"arr": [1, 2], "i": 5}})",
        R"({"m": {"l": {"$numberLong": "9007199254740993"}}})",
        R"({"m": {"i": "not a number"}})",
        R"({"m": {"t": {"$date": "1969-12-31T23:59:59.999Z"}, "o": {"$oid": "000000000000000000000000"}}})",
        R"({"m": "flat"})"},
       nullptr},
      {"documents of one shape, then a number at their path",
       {R"({"m": {"a": 1, "b": "x"}})", R"({"m": {"a": 2, "b": "y"}})", R"({"m": {"a": 3, "b": "z"}})",
        R"({"k": true})", R"({"m": {"a": 4, "b": "w"}})", R"({"m": 7})"},
       nullptr},
      {"two kept members in one row, one of them not exact",
       {R"({"p": {"v": 1}, "q": {"w": [1]}})", R"({"p": {"v": 2}, "q": {"w": [2]}})", R"({"q": 1, "p": "s"})"},
       nullptr},
      {"repeated key", {R"({"a": {"b": 1}, "a": 2})"}, nullptr},
      {"repeated key, the first counts", {R"({"x": 1, "x": "s"})", R"({"x": 2})"}, nullptr},
      {"dotted key", {R"({"a": {"b": 1}})", R"({"a.b": 2})"}, nullptr},
      {"dotted key first, then the nested path", {R"({"a.b": 2})", R"({"a": {"b": 1}})", R"({"a": {"c": 1}})"}, nullptr},
      {"nested dotted key after documents",
       {R"({"x": {"c": {"d": {"e": 1}}}})", R"({"x": {"c.d": 3}})", R"({"x": {"c": {"d": {"e": 2}}}})"},
       nullptr},
      {"empty key", {R"({"": 1, "x": 2})"}, nullptr},
      {"empty key below a member the first document lacks",
       {R"({"n": 1})", R"({"n": 2, "info": {"": 5}})", R"({"n": 3, "info": {"": 6}})"},
       nullptr},
      {"empty key below a member every document has",
       {R"({"n": 1, "info": {"": 4}})", R"({"n": 2, "info": {"": 5}})"},
       nullptr},
      {"empty key holding the path of a later column", {R"({"": {"a": {"b": 7}}})", R"({"a": {"b": 1}})"}, nullptr},
      {"series", {R"({"__metric": "cpu", "v": 1})", R"({"__metric": "mem", "v": 2})"}, nullptr},
      {"series with misfits, late columns and a row without a series",
       {R"({"__metric": "cpu", "v": 1})", R"({"v": 5})", R"({"__metric": "mem", "v": "x", "w": true})",
        R"({"__metric": "cpu", "v": "y", "w": 3})", R"({"__metric": 7, "v": 2})"},
       R"({"v": -1})"},
      {"wide frame", {R"({"time": {"$date": "2024-01-01T00:00:00Z"}, "host": "a", "v": 1})",
                      R"({"time": {"$date": "2024-01-01T00:00:00Z"}, "host": "b", "v": 2})"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Docs docs = DocsOf(c.docs);
    // The optional keeps the sort documents alive for both conversions, since sortPtr points into
    // it.
    std::optional<Docs> sort;
    if (c.sort) sort = DocsOf({c.sort});
    const Docs* sortPtr = sort ? &*sort : nullptr;
    Warnings one;
    Result<Frames> got = BuildAlone(docs, sortPtr, one);
    Warnings two;
    Result<Frames> want = TwoWalks(docs, sortPtr, two);
    EXPECT_THAT(SortedLogs(Shown(got, one)), ElementsAreArray(SortedLogs(Shown(want, two))));
  }
}

// Many rows (the columns grow in steps), columns that appear late and a
// misfit near the end: the same as the two walks, row for row.
TEST(FrameBuilderTest, LongResultsAgreeWithTwoWalks) {
  std::vector<std::string> json;
  for (int i = 0; i < 5000; ++i) {
    // Row 1500, for example, becomes {"i": 1500, "s": "r2", "m": {"k": 1500}, "late": false}: 1500
    // leaves 2 when divided by 7, is divisible by 3 and is even.
    std::string d = R"({"i": )" + std::to_string(i) + R"(, "s": "r)" + std::to_string(i % 7) + "\"";
    if (i % 3 == 0) d += R"(, "m": {"k": )" + std::to_string(i) + "}";
    // Column late starts after 1500 rows, all of which must read null in it, so the filling of
    // earlier rows is tested at a length where the columns have already grown.
    if (i >= 1500) d += R"(, "late": )" + std::string(i % 2 ? "true" : "false");
    if (i == 4000) d += R"(, "m2": "text")";
    // 4998 is divisible by 3, so this document already holds {"k": 4998} at m and now has the key
    // m twice. That makes it one of the documents that are filled by name, after thousands that
    // were walked.
    if (i == 4998) d += R"(, "m": 1)";
    json.push_back(d + "}");
  }
  Docs docs = DocsOf(json);
  Warnings one;
  Result<Frames> got = BuildAlone(docs, nullptr, one);
  Warnings two;
  Result<Frames> want = TwoWalks(docs, nullptr, two);
  EXPECT_EQ(SortedLogs(Shown(got, one)), SortedLogs(Shown(want, two)));
}

// A document the builder cannot read fails the conversion with an error that
// names it; no row is left out silently, and the builder stays failed.
TEST(FrameBuilderTest, UnreadableDocumentIsAnError) {
  Docs docs = DocsOf({R"({"a": 1, "b": "x"})", R"({"a": 2, "m": {"c": 3, "d": "y"}})"});
  struct Case {
    const char* what;
    // Counted from 0, while the error text counts from 1, so index 1 is reported as document 2.
    size_t doc;
    const char* key;  // the element whose type byte is broken
  };
  for (const Case& c : {Case{"top-level member", 0, "b"}, Case{"nested member", 1, "d"}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> broken(docs[c.doc].data(), docs[c.doc].data() + docs[c.doc].size());
    // The closing NUL makes the search match a complete key instead of a letter inside some other
    // text.
    const std::string key = std::string(c.key) + '\0';  // an element: type byte, key, NUL, value
    auto at = std::search(broken.begin(), broken.end(), key.begin(), key.end());
    // The match must exist before the byte in front of it, the element's type, is overwritten.
    ASSERT_NE(at, broken.end());
    *(at - 1) = 0x7f;  // no such element type
    Warnings w;
    FrameBuilder builder(w.log());
    // The nested case needs the first document added before it, both to get the number 2 in the
    // error and to break a conversion that already holds a row.
    if (c.doc == 1) {
      ASSERT_TRUE(builder.Add(docs[0]).ok());
    }
    bson_t b;
    // This call checks only the length and the closing NUL of the document, not its elements, so
    // the broken bytes get through and it is Add that has to notice them.
    ASSERT_TRUE(bson_init_static(&b, broken.data(), broken.size()));
    Error err = builder.Add(b);
    EXPECT_EQ(err.message(), "result document " + std::to_string(c.doc + 1) + " is not valid BSON");
    // The document offered here is readable, so the refusal comes from the earlier failure and not
    // from its own bytes.
    EXPECT_FALSE(builder.Add(docs[0]).ok());
  }
}

// Date detection asks once per new column, in discovery order, by the
// member's own key; its answer types the column before its first cell, and
// its error ends the conversion.
TEST(FrameBuilderTest, DateProbeTypesColumnsAsTheyAppear) {
  Docs docs = DocsOf({R"({"a": 1, "when": "2024"})", R"({"m": {"when": 5}, "b": true})"});
  std::vector<std::string> asked;
  Warnings w;
  Result<Frames> got = BuildAlone(docs, nullptr, w, [&](const PropInfo& p) -> Result<bool> {
    asked.push_back(p.name + "/" + p.prop);
    // The probe decides by the member's own key, so it answers true for both when and m.when,
    // although they are different columns.
    return p.prop == "when";
  });
  // Each column is asked about once, in the order the walk meets it: a and when in the first
  // document, then m.when and b in the second.
  EXPECT_THAT(asked, ElementsAre("a/a", "when/when", "m.when/when", "b/b"));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  const Frame& f = got->front();
  // Finish puts the columns in its own order, so m.when stands before when although it was
  // discovered later.
  EXPECT_THAT(Names(f), ElementsAre("a", "m.when", "when", "b"));
  EXPECT_EQ(f.Fields[1].Type(), FieldTypeNullableTime);
  EXPECT_EQ(f.Fields[2].Type(), FieldTypeNullableTime);
  EXPECT_EQ(w.lines.size(), 2u);  // "2024" and 5 are no dates

  Warnings w2;
  Result<Frames> failed = BuildAlone(docs, nullptr, w2, [](const PropInfo& p) -> Result<bool> {
    // Column b appears only in the second document, so the first one converts normally and the
    // error comes from the second Add. BuildAlone hands it on unchanged and no frames are built.
    if (p.prop == "b") return Error::New("connection refused");
    return false;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "connection refused");
}

}  // namespace
}  // namespace ombrel::mongo
