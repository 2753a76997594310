/*
 * Checks how a data request's JSON becomes a QueryModel and how the two time macros expand in its
 * texts. The reading tests build their requests through dataQuery, so that only the JSON differs
 * from case to case, and compare a filter by rendering the member that it appends to a document.
 * The macro tests first compare the expanded text itself, then send expanded queries through the
 * command, action and aggregate parsers to show that the dates arrive as the intended instants.
 * One test changes the TZ variable of the whole process and puts it back before its first check.
 */
#include "mongo/query/query_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "mongo/query/bson_doc.h"
#include "mongo/query/parser.h"

namespace ombrel::mongo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixed fields differ from the defaults of QueryModel, so a field that ReadQuery forgot to
// copy would show in the checks.
DataQuery dataQuery(std::string json) {
  DataQuery q;
  q.RefID = "A";
  q.QueryType = "query";
  q.MaxDataPoints = 100;
  q.TimeRange = {Instant::FromUnixMillis(1000), Instant::FromUnixMillis(2000)};
  q.JSON = std::move(json);
  return q;
}

// The filter's member as canonical Extended JSON.
std::string filterJson(const QueryFilter& f) {
  bson_t b = BSON_INITIALIZER;
  Error err = f.AppendTo(&b);
  // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not compile in
  // a function that returns a string.
  EXPECT_TRUE(err.ok()) << err.message();
  BsonDoc doc(&b);
  // doc is rendered after b is gone, so this order relies on BsonDoc holding its own bytes.
  bson_destroy(&b);
  return doc.ToCanonicalJson();
}

TEST(ReadQueryTest, KeysInAnyCaseAndTheDataQueryFields) {
  struct Case {
    std::string json;
    std::string query, parsedQuery, database;
    // Canonical JSON of the filter's member, or empty for no filter.
    std::string filter;
  };
  // The first case needs the json delimiter because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. The others cover a key repeated in
  // another letter case (the later "second" wins), nulls that leave the fields empty, a filter
  // without a value, which is kept with the value null, and a bare null document, which reads like
  // an empty object.
  const Case cases[] = {
      {R"json({"query": "db.c.find()", "parsedQuery": "db.d.find()", "database": "mydb", "refId": "B",
           "datasource": {"uid": "x"}, "filter": {"key": "k", "value": 5}})json",
       "db.c.find()", "db.d.find()", "mydb", R"({ "k" : { "$numberDouble" : "5.0" } })"},
      {R"({"QUERY": "q", "ParsedQuery": "p", "DataBase": "d", "FILTER": {"KEY": "k", "VaLuE": {"x": [1, null, "s"], "b": true}}})",
       "q", "p", "d", R"({ "k" : { "x" : [ { "$numberDouble" : "1.0" }, null, "s" ], "b" : true } })"},
      {R"({"query": "first", "Query": "second"})", "second", "", "", ""},
      {R"({"query": null, "database": null, "filter": null})", "", "", "", ""},
      {R"({"filter": {"key": "k"}})", "", "", "", R"({ "k" : null })"},
      {"null", "", "", "", ""},
      {"{}", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<QueryModel> m = ReadQuery(dataQuery(c.json));
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->Query, c.query);
    EXPECT_EQ(m->ParsedQuery, c.parsedQuery);
    EXPECT_EQ(m->Database, c.database);
    ASSERT_EQ(m->Filter.has_value(), !c.filter.empty());
    if (m->Filter) {
      EXPECT_EQ(filterJson(*m->Filter), c.filter);
    }
    // The 5 in the JSON must already be a double in the model. The rendered text alone would not
    // show this, since AppendTo could have converted an integer.
    if (m->Filter && m->Filter->Value.is_number()) {
      EXPECT_TRUE(m->Filter->Value.is_number_float());
    }
    // Still "A" in the first case, whose JSON carries the refId "B".
    EXPECT_EQ(m->RefID, "A");
    EXPECT_EQ(m->Type, "query");
    EXPECT_EQ(m->MaxDataPoints, 100);
    EXPECT_EQ(m->TimeRange.From, Instant::FromUnixMillis(1000));
    EXPECT_EQ(m->TimeRange.To, Instant::FromUnixMillis(2000));
  }
}

TEST(ReadQueryTest, Errors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The field names in the errors have the fixed spelling, whatever the input used: "parsedquery"
  // is reported as parsedQuery, and a key inside the filter as filter.key.
  const Case cases[] = {
      {R"({"query": 5})", "could not read query: json: cannot unmarshal number into field query of type string"},
      {R"({"parsedquery": ["x"]})", "could not read query: json: cannot unmarshal array into field parsedQuery of type string"},
      {R"({"Database": {}})", "could not read query: json: cannot unmarshal object into field database of type string"},
      {R"({"filter": "x"})", "could not read query: json: cannot unmarshal string into field filter of type object"},
      {R"({"filter": {"key": 1}})", "could not read query: json: cannot unmarshal number into field filter.key of type string"},
      {"[]", "could not read query: json: cannot unmarshal array into a query object"},
      {"", "could not read query: json: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {R"({"query": "x")", "could not read query: json: syntax error while parsing object - unexpected end of input; expected '}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<QueryModel> m = ReadQuery(dataQuery(c.json));
    ASSERT_FALSE(m.ok());
    EXPECT_THAT(m.error().message(), StartsWith("could not read query: json: "));
    // The reader's text, which also names the place in the input.
    EXPECT_THAT(m.error().message(), HasSubstr(c.error.substr(std::string("could not read query: json: ").size())));
    // The wrapped error must stay reachable as the cause, not only as part of the text.
    EXPECT_FALSE(m.error().Cause().ok());
  }
}

// Type errors carry no input position, so they can be compared whole. The number under "refId"
// raises no error because that key is ignored.
TEST(ReadQueryTest, TypeErrorTextsExactly) {
  Result<QueryModel> m = ReadQuery(dataQuery(R"({"refId": 7, "query": true})"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "could not read query: json: cannot unmarshal bool into field query of type string");
  EXPECT_EQ(m.error().Cause().message(), "json: cannot unmarshal bool into field query of type string");
}

// Both instants have a fraction of a second, so rounding would show: 04:00:00.999 must become
// 04:00:00, not 04:00:01.
QueryModel macroModel(const Zone* zone) {
  QueryModel m;
  // 2024-01-02T03:04:05.678Z and 2024-01-02T04:00:00.999Z.
  m.TimeRange = {Instant::FromUnixMillis(1704164645678, zone), Instant::FromUnixMillis(1704168000999, zone)};
  // In "$__timeFromX" the macro is replaced although a letter follows it, and the X stays behind
  // the inserted date.
  m.Query = R"(db.c.find({ts: {$gte: $__timeFrom, $lt: $__timeTo}, s: "$__timeFromX"}))";
  m.ParsedQuery = "$__timeTo $__timeTo";
  // Database is not a text that macros apply to, so this must come back unchanged.
  m.Database = "$__timeFrom";
  return m;
}

TEST(ReplaceMacrosTest, WholeSecondsInTheInstantsZone) {
  struct Case {
    const Zone* zone;
    std::string from, to;
  };
  // A null zone formats like UTC. The last offset is -19800 seconds, or -05:30, which moves
  // 03:04:05 back to 21:34:05 on the day before.
  const Case cases[] = {
      {nullptr, "2024-01-02T03:04:05Z", "2024-01-02T04:00:00Z"},
      {Zone::Utc(), "2024-01-02T03:04:05Z", "2024-01-02T04:00:00Z"},
      {Zone::Fixed("CEST", 7200), "2024-01-02T05:04:05+02:00", "2024-01-02T06:00:00+02:00"},
      {Zone::Fixed("", -(5 * 3600 + 30 * 60)), "2024-01-01T21:34:05-05:30", "2024-01-01T22:30:00-05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    QueryModel m = replaceMacros(macroModel(c.zone));
    std::string from = R"({"$date": ")" + c.from + R"("})";
    std::string to = R"({"$date": ")" + c.to + R"("})";
    EXPECT_EQ(m.Query, "db.c.find({ts: {$gte: " + from + ", $lt: " + to + "}, s: \"" + from + "X\"})");
    EXPECT_EQ(m.ParsedQuery, to + " " + to);
    EXPECT_EQ(m.Database, "$__timeFrom");
  }
}

// The macros' dates read back to the range's instants (to the second) in
// every zone, through the parser that the query then goes to.
TEST(ReplaceMacrosTest, ExpandedDatesParseToTheSameInstants) {
  const Zone* zones[] = {Zone::Utc(), Zone::Fixed("CEST", 7200), Zone::Fixed("", -(9 * 3600 + 30 * 60))};
  for (const Zone* zone : zones) {
    SCOPED_TRACE(zone->name());
    QueryModel m = macroModel(zone);
    // Replaces the helper's texts with ones that the parsers accept: a find command here, an
    // aggregate command with options below.
    m.Query = "db.c.find({ts: {$gte: $__timeFrom, $lt: $__timeTo}})";
    m.ParsedQuery = "db.c.aggregate([{$match: {ts: {$gte: $__timeFrom}}}], {allowDiskUse: true})";
    m = replaceMacros(m);

    Result<ParsedCommand> cmd = parseCommand(m.Query);
    ASSERT_TRUE(cmd.ok()) << cmd.error().message();
    Result<ParsedAction> find = parseAction(cmd->action);
    ASSERT_TRUE(find.ok()) << find.error().message();
    ASSERT_EQ(find->args->size(), 1u);
    // The milliseconds are lost in the macro text, so 1704164645678 comes back as 1704164645000.
    // The expected values are the same for each zone, because the offset in the text cancels the
    // shift of the clock time.
    EXPECT_EQ((*find->args)[0].ToCanonicalJson(),
              R"({ "ts" : { "$gte" : { "$date" : { "$numberLong" : "1704164645000" } }, )"
              R"("$lt" : { "$date" : { "$numberLong" : "1704168000000" } } } })");

    Result<ParsedCommand> aggCmd = parseCommand(m.ParsedQuery);
    ASSERT_TRUE(aggCmd.ok()) << aggCmd.error().message();
    Result<ParsedAggregate> agg = parseAggregate(aggCmd->action);
    ASSERT_TRUE(agg.ok()) << agg.error().message();
    // The options object after the pipeline must not be counted as a stage.
    ASSERT_EQ(agg->pipeline.size(), 1u);
    EXPECT_EQ(agg->pipeline[0].ToCanonicalJson(),
              R"({ "$match" : { "ts" : { "$gte" : { "$date" : { "$numberLong" : "1704164645000" } } } } })");
  }
}

// The request model gives instants the process's local zone: with a zone
// that is not UTC there, the macros carry its offset and still parse.
TEST(ReplaceMacrosTest, ProcessLocalZone) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may invalidate the text that getenv returned. After that, old only
  // tells whether TZ was set at all.
  std::string saved = old ? old : "";
  // Central European time without zone files: +01:00 in January.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  QueryModel m;
  // One instant in winter and one in summer: the offset must be found for each instant, not once
  // for the process.
  m.TimeRange = {Instant::FromUnixMillis(1704164645678, Zone::Local()),
                 Instant::FromUnixMillis(1719792000000, Zone::Local())};
  m.Query = "db.c.find({a: $__timeFrom, b: $__timeTo})";
  // Has to run while the test's TZ is in force, since the offset may be looked up only when the
  // date is formatted.
  m = replaceMacros(m);
  // TZ is restored before the first check, so that a failing ASSERT cannot leave the changed zone
  // to later tests. A variable that was not set is removed again rather than set to empty.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(m.Query,
            R"(db.c.find({a: {"$date": "2024-01-02T04:04:05+01:00"}, b: {"$date": "2024-07-01T02:00:00+02:00"}}))");
  Result<ParsedCommand> cmd = parseCommand(m.Query);
  ASSERT_TRUE(cmd.ok()) << cmd.error().message();
  Result<ParsedAction> find = parseAction(cmd->action);
  ASSERT_TRUE(find.ok()) << find.error().message();
  EXPECT_EQ((*find->args)[0].ToCanonicalJson(), R"({ "a" : { "$date" : { "$numberLong" : "1704164645000" } }, )"
                                                 R"("b" : { "$date" : { "$numberLong" : "1719792000000" } } })");
}

}  // namespace
}  // namespace ombrel::mongo
