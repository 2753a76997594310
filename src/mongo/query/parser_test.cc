/*
 * Pins down how the text of a shell-style query is cut into pieces and how each piece is then
 * read. The tables pair an input text with the expected pieces, values or exact error message, and
 * in most of them a non-empty error marks a row that must fail. Splitting with parseCommand comes
 * first; its action then goes to parseAction or parseAggregate, its sort to parseAction and its
 * limit to parseInt. The early tests check these steps one by one, and the last two chain them, so
 * a change in the splitter can show up there as a different error from a later step.
 */
#include "mongo/query/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::mongo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One row for the splitter. A non-empty error makes the row a failing one, and the expected pieces
// are then not looked at.
struct CommandCase {
  std::string text;
  // database, collection, action, sort, limit; or the error text.
  std::string db, col, action, sort, limit;
  bool detect = false;
  std::string error;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CommandCase. It makes a failing row show its query text rather than a dump of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.text; }

// Builds a row that must parse. An omitted sort or limit defaults to empty, which is also what the
// parser must return when the query has no such call.
CommandCase ok(std::string text, std::string db, std::string col, std::string action, std::string sort = "",
               std::string limit = "", bool detect = false) {
  // Positional initialisation: the order must follow the field order of CommandCase. Most fields
  // are strings, so two swapped values would still compile. The final empty string is the error,
  // which marks the row as a success.
  return {std::move(text), std::move(db), std::move(col), std::move(action), std::move(sort), std::move(limit), detect, ""};
}

// Builds a row that must be refused with exactly this message. The pieces stay empty since the
// test returns before comparing them.
CommandCase fails(std::string text, std::string error) {
  CommandCase c;
  c.text = std::move(text);
  c.error = std::move(error);
  return c;
}

// Rows for the cutting rules. When a call is repeated the last one wins: sort({a: 1}).sort({b:
// 1}).limit(1).limit(2) yields sort({b: 1}) and limit(2). detect() counts wherever it stands after
// the action and does not end up in the action text.
std::vector<CommandCase> commandCases() {
  // Two rows worth tracing. In find().limit(1.5) the dot yields the pieces "limit(1" and "5)"; the
  // second starts with neither sort nor limit, so it is glued to the action, giving "find().5)".
  // In getCollection("a.b.c") just the first dot of the name is kept together, so the collection
  // is "a.b" and the rest, "c", opens the action "c.find()".
  return {
      ok("mydb.c.find({a: 1}).sort({ts: -1}).limit(10)", "mydb", "c", "find({a: 1})", "sort({ts: -1})", "limit(10)"),
      ok("mydb.c.find({a: 1}).sort({ts: -1}).limit(10).detect()", "mydb", "c", "find({a: 1})", "sort({ts: -1})",
         "limit(10)", true),
      ok("db.c.find().detect().limit(2).detect()", "db", "c", "find()", "", "limit(2)", true),
      ok("db.c.find().sort({a: 1}).sort({b: 1}).limit(1).limit(2)", "db", "c", "find()", "sort({b: 1})", "limit(2)"),
      ok("db.c.aggregate([{$match: {}}]).limit(5)", "db", "c", "aggregate([{$match: {}}])", "", "limit(5)"),
      // Database-level commands: the second piece starts with a listed command.
      ok("db.serverStatus()", "db", "", "serverStatus()"),
      ok("admin.getLog({args: \"global\"})", "admin", "", "getLog({args: \"global\"})"),
      ok("db.statsFoo()", "db", "", "statsFoo()"),
      ok("db.stats", "db", "", "stats"),
      fails("db.foo()", "bad query - db.foo()"),
      fails("db.ServerStatus()", "bad query - db.ServerStatus()"),
      fails("find()", "bad query - find()"),
      fails("", "bad query - "),
      fails("(db.c.find)", "bad query - (db.c.find)"),
      // The text is not trimmed.
      ok("\ndb.c.find()", "\ndb", "c", "find()"),
      ok("db. c .find()", "db", " c ", "find()"),
      // Dotted member names are glued back, unless a piece begins with sort or limit.
      ok("db.c.find({\"a.b.c\": 1})", "db", "c", "find({\"a.b.c\": 1})"),
      ok("db.c.find({\"x.sortKey\": 1})", "db", "c", "find({\"x", "sortKey\": 1})"),
      ok("db.c.find({\"x.limitless\": 1}).limit(3)", "db", "c", "find({\"x", "", "limit(3)"),
      // A collection named sort... or limit... is taken as the sort or limit text.
      ok("db.sortme.find()", "db", "sortme", "find()", "sortme"),
      ok("db.getCollection(\"limits\").find()", "db", "limits", "find()", "", "limits"),
      // A limit with a decimal point splits at the point.
      ok("db.c.find().limit(1.5)", "db", "c", "find().5)", "", "limit(1"),
      // getCollection and bracket forms.
      ok("db.getCollection(\"my.coll\").find({})", "db", "my.coll", "find({})"),
      ok("db.getCollection('my.coll').find({})", "db", "my.coll", "find({})"),
      ok("db.getCollection(plain).find({})", "db", "plain", "find({})"),
      ok("db.getCollection(\"a.b.c\").find()", "db", "a.b", "c.find()"),
      fails("db.getCollection().find", "bad query - db.getCollection().find"),
      fails("db.getCollection.find", "bad query - db.getCollection.find"),
      ok("db[\"my.coll\"].find({a: 1})", "db", "my.coll", "find({a: 1})"),
      ok("db[\"my.coll\"].aggregate([])", "db", "my.coll", "aggregate([])"),
      fails("db[\"coll\"].find()", "bad query - db[\"coll\"].find()"),
      // Single quotes are not recognised in brackets: the text goes on unchanged.
      ok("db['my.coll'].find()", "db['my", "coll']", "find()"),
      // Multi-byte text in the arguments.
      ok("db.c.find({\"名前\": \"値.(1)\"})", "db", "c", "find({\"名前\": \"値.(1)\"})"),
  };
}

// Holds no state; it ties the row type to the suite, so that each row runs and is reported as a
// test of its own.
class ParseCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ParseCommandTest, Cuts) {
  const CommandCase& c = GetParam();
  Result<ParsedCommand> got = parseCommand(c.text);
  if (!c.error.empty()) {
    // The streamed expression is evaluated only when the assertion fails, that is when a value
    // exists, so reading the action here is valid.
    ASSERT_FALSE(got.ok()) << got->action;
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  // Must be an ASSERT: it leaves the test body on failure, so the lines below do not read pieces
  // from a result that holds an error.
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->database, c.db);
  EXPECT_EQ(got->collection, c.col);
  EXPECT_EQ(got->action, c.action);
  EXPECT_EQ(got->sort, c.sort);
  EXPECT_EQ(got->limit, c.limit);
  EXPECT_EQ(got->detect, c.detect);
}

// ValuesIn copies the rows, so passing a temporary vector is fine. Tests are numbered by row
// position (Grammar/ParseCommandTest.Cuts/0 and so on), so a row inserted in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Grammar, ParseCommandTest, ::testing::ValuesIn(commandCases()));

// commandPrefix returns the matching list entry, not the text it was given: "statsFoo()" gives
// "stats". The comparison respects case, so "Stats" gives an empty result, which stands for no
// match. This is why db.statsFoo() is accepted as a database-level command above while
// db.ServerStatus() is refused.
TEST(CommandListTest, OrderAndPrefixes) {
  EXPECT_EQ(kCommands.front(), "stats");
  EXPECT_EQ(kCommands.back(), "lockInfo");
  EXPECT_EQ(commandPrefix("statsFoo()"), "stats");
  EXPECT_EQ(commandPrefix("dbStats()"), "dbStats");
  EXPECT_EQ(commandPrefix("buildInfo({arg: 1})"), "buildInfo");
  EXPECT_EQ(commandPrefix("find()"), "");
  EXPECT_EQ(commandPrefix("Stats"), "");
}

// Both helpers rewrite a quoted collection name into plain dotted form before the text is split.
// The dot inside the name becomes "___", so a split on dots leaves my___coll in one piece;
// parseCommand is expected to give the name back as my.coll.
TEST(HandleSyntaxTest, GetCollectionAndBrackets) {
  EXPECT_EQ(*handleGetCollectionSyntax("db.getCollection(\"my.coll\").find()"), "db.my___coll.find()");
  // The quotes go but the space before the parenthesis stays, so the name becomes "x " with a
  // trailing blank.
  EXPECT_EQ(*handleGetCollectionSyntax("db.getCollection(\"x\" ).find()"), "db.x .find()");
  // The first parenthesised text is not the getCollection call: unchanged.
  EXPECT_EQ(*handleGetCollectionSyntax("db.c.find({}).getCollection(\"x\")"), "db.c.find({}).getCollection(\"x\")");
  // Without a parenthesised part there is no name to take, and the result is an error rather than
  // the unchanged text.
  Result<std::string> none = handleGetCollectionSyntax("db.getCollection");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "bad query - db.getCollection");

  // The second argument is the part of the query before its argument list. Both texts must be
  // rewritten alike, hence the pair: first is the full query, second the shortened one.
  auto r = handleBracketSyntax("db[\"my.coll\"].find({\"x\": 1})", "db[\"my.coll\"].find");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "db.my___coll.find({\"x\": 1})");
  EXPECT_EQ(r->second, "db.my___coll.find");
  // A name with two dots is not rewritten. The result still has a value holding the original text,
  // which differs from the empty result at the end of this test.
  r = handleBracketSyntax("db[\"a.b.c\"].find()", "db[\"a.b.c\"].find");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "db[\"a.b.c\"].find()");
  // A name without a dot: the bracketed form "c.find" does not occur.
  r = handleBracketSyntax("db[\"c\"].find()", "db[\"c\"].find");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "db[\"c\"].find()");
  // Nothing after the bracket: no rewrite is defined.
  EXPECT_FALSE(handleBracketSyntax("db[\"c\"]", "db[\"c\"]").has_value());
}

// One row for parseAction. The name is compared only in rows that must succeed; in failing rows it
// has no effect.
struct ActionCase {
  std::string text;
  std::string name;
  // Canonical JSON of each argument; absent args when absent is true.
  std::vector<std::string> args;
  // Separates missing arguments from an empty list: "find()" must leave args unset, while "find(
  // )" must set it to a list with no documents.
  bool absent = false;
  std::string error;
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.text; }

// Rows for reading a call. The argument text runs to the last closing parenthesis, so " ignored"
// after it is dropped and the ")" inside the string "値(1)" does no harm. "find)(" fails because
// the closing parenthesis comes before the opening one. Of a repeated key the last value is kept:
// {a: 1, a: 2} becomes a = 2, unlike in the aggregate table further down.
std::vector<ActionCase> actionCases() {
  // The input 2024-01-02T05:04:05+02:00 is 03:04:05 UTC, which is 1704164645 seconds after the
  // epoch. BSON dates count milliseconds, hence the three extra zeros.
  const std::string kDate = R"({ "$date" : { "$numberLong" : "1704164645000" } })";
  // Integers take the smallest fitting type: 1 becomes a 32-bit value, while 5000000000 is above
  // 2147483647 and becomes a 64-bit one. A number too large for a double, such as 1e400, is an
  // error and not infinity.
  return {
      {"find({a: 1})", "find", {R"({ "a" : { "$numberInt" : "1" } })"}},
      {"find()", "find", {}, true},
      {"find(\"\")", "find", {}, true},
      {"find( )", "find", {}},
      {"find({}, {name: 1, _id: 0})", "find",
       {"{ }", R"({ "name" : { "$numberInt" : "1" }, "_id" : { "$numberInt" : "0" } })"}},
      {"sort({ts: -1})", "sort", {R"({ "ts" : { "$numberInt" : "-1" } })"}},
      {"find({n: 5000000000, f: 2.5, big: 1e400})", "find", {}, false,
       "error parsing find args - Number \"1e400\" is out of range"},
      {"find({n: 5000000000, f: 2.5})", "find",
       {R"({ "n" : { "$numberLong" : "5000000000" }, "f" : { "$numberDouble" : "2.5" } })"}},
      {"find({a: 1, a: 2})", "find", {R"({ "a" : { "$numberInt" : "2" } })"}},
      {R"(find({ts: {$gte: {"$date": "2024-01-02T05:04:05+02:00"}}}))", "find",
       {R"({ "ts" : { "$gte" : )" + kDate + " } }"}},
      {R"(find({_id: {"$oid": "5f0000000000000000000001"}}) ignored)", "find",
       {R"({ "_id" : { "$oid" : "5f0000000000000000000001" } })"}},
      {R"j(find({"名前": "値(1)"}))j", "find", {R"j({ "名前" : "値(1)" })j"}},
      {"serverStatus({arg: 1}, {\"connections.current\": 1})", "serverStatus",
       {R"({ "arg" : { "$numberInt" : "1" } })", R"({ "connections.current" : { "$numberInt" : "1" } })"}},
      {"find", "", {}, false, "bad find args - find"},
      {"find({a: 1}", "", {}, false, "bad find args - find({a: 1}"},
      {"find)(", "", {}, false, "bad find args - find)("},
      {"find(\"x\")", "", {}, false, "error parsing find args - cannot decode a string into a document"},
      {"find(5)", "", {}, false, "error parsing find args - cannot decode a 32-bit integer into a document"},
      {"find({a: 'x'})", "", {}, false,
       "error parsing find args - Got parse error at \"'\", position 7: \"SPECIAL_EXPECTED\""},
      {"find({d: new Date()})", "", {}, false,
       "error parsing find args - Got parse error at \"e\", position 8: \"SPECIAL_EXPECTED\""},
  };
}

class ParseActionTest : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ParseActionTest, ReadsArguments) {
  const ActionCase& c = GetParam();
  Result<ParsedAction> got = parseAction(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    // rfind with position 0 can match only at the start, so this is a prefix test. Errors that
    // wrap a failure of the argument reader must keep it as their cause; a "bad find args" error
    // is not checked for one.
    if (c.error.rfind("error parsing", 0) == 0) {
      EXPECT_FALSE(got.error().Cause().ok());
    }
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->name, c.name);
  // Checks presence first, because the loop below dereferences the optional. Rows with absent set
  // stop at the next line.
  ASSERT_EQ(got->args.has_value(), !c.absent);
  if (c.absent) return;
  std::vector<std::string> args;
  // Canonical Extended JSON spells out the number types and keeps the key order, so comparing
  // strings also catches an int that turned into a double or members that changed places.
  for (const BsonDoc& d : *got->args) args.push_back(d.ToCanonicalJson());
  EXPECT_EQ(args, c.args);
}

INSTANTIATE_TEST_SUITE_P(Calls, ParseActionTest, ::testing::ValuesIn(actionCases()));

// Checks the pipeline and the options of one call together. A single object in place of an array
// counts as a pipeline of one stage, and arguments after the second are ignored.
TEST(ParseAggregateTest, PipelineAndOptions) {
  struct Case {
    std::string text;
    std::vector<std::string> stages;
    // Canonical JSON of the driver options.
    std::string options;
    std::string error;
  };
  // The columns in the messages refer to the text the JSON parser sees: member names already
  // quoted and one "[" put in front. For the row with a second "aggregate(" that text begins
  // [[{"$limit": 1}]) and the stray parenthesis is its 17th character. A repeated key inside a
  // stage survives here: {a: 1, a: 2} keeps both members in order.
  const Case cases[] = {
      {"aggregate([{$match: {a: 1}}, {$group: {_id: \"$k\", n: {$sum: 1}}}], {allowDiskUse: true, maxTimeMS: 1500})",
       {R"({ "$match" : { "a" : { "$numberInt" : "1" } } })",
        R"({ "$group" : { "_id" : "$k", "n" : { "$sum" : { "$numberInt" : "1" } } } })"},
       R"({ "allowDiskUse" : true, "maxTimeMS" : { "$numberLong" : "1500" } })"},
      {"aggregate({$match: {a: 1}})", {R"({ "$match" : { "a" : { "$numberInt" : "1" } } })"}, "{ }"},
      {"aggregate([])", {}, "{ }"},
      {"aggregate([\n  {$match:\r\n {a: 1, a: 2}}\n]\n)",
       {R"({ "$match" : { "a" : { "$numberInt" : "1" }, "a" : { "$numberInt" : "2" } } })"}, "{ }"},
      {"aggregate(  [{$limit: 1}]  , {cursor: {batchSize: 2.9}}, {ignored: 1}  )",
       {R"({ "$limit" : { "$numberInt" : "1" } })"}, R"({ "batchSize" : { "$numberInt" : "2" } })"},
      // Only the text up to a second "aggregate(" counts.
      {"aggregate([{$limit: 1}]).aggregate([{$skip: 1}])", {}, "",
       "error parsing aggregate args - json: parse error at line 1, column 17: syntax error while parsing array - "
       "invalid literal; last read: '1}])'; expected ']'"},
      // Only a final ")" is dropped: text after it stays in the arguments.
      {"aggregate([]) ", {}, "",
       "error parsing aggregate args - json: parse error at line 1, column 4: syntax error while parsing array - "
       "invalid literal; last read: '[[])'; expected ']'"},
      {"aggregat([])", {}, "", "bad agg args - aggregat([])"},
      {"aggregate(", {}, "", "unexpected end of JSON input"},
      {"aggregate(5)", {}, "", "cannot decode a number into a document"},
      {"aggregate([5])", {}, "", "cannot decode a 32-bit integer into a document"},
      {"aggregate([{$match: {d: new Date()}}])", {}, "",
       "error parsing aggregate args - json: parse error at line 1, column 21: syntax error while parsing value - "
       "invalid literal; last read: '\"d\": ne'"},
      {"aggregate([{$match: {s: 'x'}}])", {}, "",
       "error parsing aggregate args - json: parse error at line 1, column 20: syntax error while parsing value - "
       "invalid literal; last read: '\"s\": ''"},
      {"aggregate([{$match: {a.b: 1}}])", {}, "",
       "error parsing aggregate args - json: parse error at line 1, column 15: syntax error while parsing object key - "
       "invalid literal; last read: '\"$match\": {a'; expected string literal"},
      // Plain JSON that the Extended JSON reader rejects.
      {R"(aggregate([{$match: {d: {"$date": "never"}}}]))", {}, "",
       R"(Could not parse "never" as date: use ISO8601 format yyyy-mm-ddThh:mm plus timezone, either "Z" or like "+0500")"},
  };
  // The rows share one test body, so a failed ASSERT ends the loop and later rows do not run,
  // whereas a failed EXPECT lets it go on. SCOPED_TRACE adds the row's text to each failure
  // message, since the line number alone would not tell the rows apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ParsedAggregate> got = parseAggregate(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->name, "aggregate");
    std::vector<std::string> stages;
    for (const BsonDoc& d : got->pipeline) stages.push_back(d.ToCanonicalJson());
    EXPECT_EQ(stages, c.stages);
    // Compares the options in the BSON form they are converted to, so member names, types and
    // order are checked along with the values.
    Result<BsonDoc> opts = got->options.ToBson();
    ASSERT_TRUE(opts.ok());
    EXPECT_EQ(opts->ToCanonicalJson(), c.options);
  }
}

// Here the text is the bare argument list, without "aggregate(" and the final parenthesis, and its
// member names are already quoted. This tests the options apart from the steps that prepare the
// text.
TEST(GetAggregateOptionsTest, Members) {
  struct Case {
    std::string text;
    std::string options;
    std::string error;
  };
  // A null member counts as not given, but null in place of the whole options object is an error.
  // Fractions are cut towards zero: -2.9 gives -2 and 1500.9 gives 1500. A collation strength is
  // stricter: 3.0 passes as 3, while 1.5 is refused. Numbers in a hint become doubles, and its
  // keys keep their order (b before a). Collation member names match in any case, come out in a
  // fixed order, and a false flag is left out. A batchSize of 3e9 fails since it exceeds
  // 2147483647.
  const Case cases[] = {
      {"[]", "{ }"},
      {"[], null", "", "error parsing aggregate args - options must be an object, not null"},
      {"[], {}", "{ }"},
      {R"([], {"cursor": {"batchSize": -2.9}, "allowDiskUse": false, "maxTimeMS": 1500.9, "other": 1})",
       R"({ "batchSize" : { "$numberInt" : "-2" }, "allowDiskUse" : false, "maxTimeMS" : { "$numberLong" : "1500" } })"},
      {R"([], {"cursor": null, "allowDiskUse": null, "hint": null, "collation": null, "maxTimeMS": null})", "{ }"},
      {R"([], {"hint": "a_1"})", R"({ "hint" : "a_1" })"},
      {R"([], {"hint": {"b": -1, "a": 1}})",
       R"({ "hint" : { "b" : { "$numberDouble" : "-1.0" }, "a" : { "$numberDouble" : "1.0" } } })"},
      {R"([], {"collation": {"LOCALE": "fr", "strength": 2, "caseLevel": true, "numericOrdering": false, "x": 1}})",
       R"({ "collation" : { "locale" : "fr", "caseLevel" : true, "strength" : { "$numberInt" : "2" } } })"},
      {R"([], {"collation": {"locale": "de", "caseFirst": "upper", "strength": 3.0, "alternate": "shifted",)"
       R"( "maxVariable": "punct", "normalization": true, "backwards": true, "numericordering": true}})",
       R"({ "collation" : { "locale" : "de", "caseFirst" : "upper", "strength" : { "$numberInt" : "3" }, )"
       R"("numericOrdering" : true, "alternate" : "shifted", "maxVariable" : "punct", "normalization" : true, )"
       R"("backwards" : true } })"},
      {R"([], {"collation": {"strength": "x"}})", "",
       "Failed to get collation settings - json: cannot unmarshal string into collation field strength of type int"},
      {R"([], {"collation": {"strength": 1.5}})", "",
       "Failed to get collation settings - json: cannot unmarshal number 1.5 into collation field strength of type int"},
      {R"([], {"collation": {"locale": 1}})", "",
       "Failed to get collation settings - json: cannot unmarshal number 1 into collation field locale of type string"},
      {R"([], {"collation": "fr"})", "", "Failed to get collation settings - json: cannot unmarshal string into a collation"},
      {R"([], {"cursor": {}})", "", "error parsing aggregate args - cursor must be an object with a numeric batchSize"},
      {R"([], {"cursor": 5})", "", "error parsing aggregate args - cursor must be an object with a numeric batchSize"},
      {R"([], {"cursor": {"batchSize": 3e9}})", "", "error parsing aggregate args - cursor.batchSize 3000000000.0 out of range"},
      {R"([], {"allowDiskUse": "yes"})", "", "error parsing aggregate args - allowDiskUse must be a boolean"},
      {R"([], {"maxTimeMS": "1"})", "", "error parsing aggregate args - maxTimeMS must be a number"},
      {"[], 5", "", "error parsing aggregate args - options must be an object, not number"},
      {"[] x", "", "error parsing aggregate args - json: parse error at line 1, column 5: syntax error while parsing array - "
                    "invalid literal; last read: '[[] x'; expected ']'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<AggregateOptions> got = getAggregateOptions(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    Result<BsonDoc> opts = got->ToBson();
    ASSERT_TRUE(opts.ok());
    EXPECT_EQ(opts->ToCanonicalJson(), c.options);
  }
}

// The JSON output shows just a number of milliseconds, so the unit of the stored value is checked
// here on its own.
TEST(GetAggregateOptionsTest, MaxTimeIsADuration) {
  Result<AggregateOptions> got = getAggregateOptions(R"([], {"maxTimeMS": 1500})");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->MaxTime.has_value());
  // 1500 ms times 1,000,000 ns per ms is 1,500,000,000 ns. Casting to nanoseconds keeps the check
  // independent of the unit in which MaxTime is stored.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(*got->MaxTime).count(), 1500000000);
  // An option that was not given stays unset instead of becoming zero, while a single given option
  // is enough to make the whole set non-empty.
  EXPECT_FALSE(got->BatchSize.has_value());
  EXPECT_FALSE(got->empty());
}

// parseInt takes the whole call text, such as "limit(10)", and not just the digits. The want field
// is ignored in rows where ok is false.
TEST(ParseIntTest, LimitCalls) {
  struct Case {
    std::string text;
    int64_t want;
    bool ok;
  };
  // The argument must be an optional sign and decimal digits: blanks, hex and digit separators are
  // refused. The closing parenthesis may be missing, which the decimal-point case in the splitter
  // relies on, but text such as ";" after it is an error. Both ends of the int64_t range parse,
  // and one above the maximum fails instead of wrapping round.
  const Case cases[] = {
      {"limit(10)", 10, true},
      {"limit(-5)", -5, true},
      {"limit(+5)", 5, true},
      {"limit(0)", 0, true},
      {"limit(1", 1, true},
      {"limit(10)(", 10, true},
      {"limit(9223372036854775807)", INT64_MAX, true},
      {"limit(-9223372036854775808)", INT64_MIN, true},
      {"limit(9223372036854775808)", 0, false},
      {"limit( 10)", 0, false},
      {"limit(10 )", 0, false},
      {"limit(10);", 0, false},
      {"limit(10)\n", 0, false},
      {"limit()", 0, false},
      {"limit(-)", 0, false},
      {"limit(0x10)", 0, false},
      {"limit(1_0)", 0, false},
      {"limit", 0, false},
      {"limits", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = parseInt(c.text);
    if (!c.ok) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), "bad args for - " + c.text);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A name is quoted when letters, digits, "_" or "$" run directly up to a colon. Quotes already
// around it, single, double or mixed, are replaced, so a name that is quoted properly comes out
// unchanged. White space outside the names is kept, line breaks included.
TEST(NormalizeJsonTest, QuotesMemberNames) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"{a: 1}", R"({"a": 1})"},
      {"{'a': 1}", R"({"a": 1})"},
      {R"({"a': 1})", R"({"a": 1})"},
      {R"({"a": 1})", R"({"a": 1})"},
      {"{$match: {x_1: 2, $or: [{b:3}]}}", R"({"$match": {"x_1": 2, "$or": [{"b":3}]}})"},
      {"{\n  a: 1,\n  b: 2\n}", "{\n  \"a\": 1,\n  \"b\": 2\n}"},
      {"[{a:1},{b:2}]", R"([{"a":1},{"b":2}])"},
      // White space before the colon, dots and hyphens prevent the match.
      {"{ a : 1}", "{ a : 1}"},
      {"{a.b: 1, c-d: 2}", "{a.b: 1, c-d: 2}"},
      // Values are not touched; the rewrite also applies inside strings.
      {"{a: 'x'}", R"({"a": 'x'})"},
      {R"({"s": "p, q: r"})", R"({"s": "p, "q": r"})"},
      {"find()", "find()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeJSON(c.in), c.out);
  }
}

// Queries that the grammar accepts but whose pieces then fail: the errors
// that users see for them.
TEST(GrammarConsequencesTest, PiecesThatFailLater) {
  Result<ParsedCommand> sortColl = parseCommand("db.sortme.find()");
  ASSERT_TRUE(sortColl.ok());
  Result<ParsedAction> sort = parseAction(sortColl->sort);
  ASSERT_FALSE(sort.ok());
  // parseAction also reads sort pieces, and its messages say "find" whatever the call was.
  // "sortme" fails because it has no parentheses.
  EXPECT_EQ(sort.error().message(), "bad find args - sortme");

  Result<ParsedCommand> limitColl = parseCommand("db.limits.find()");
  ASSERT_TRUE(limitColl.ok());
  Result<int64_t> limit = parseInt(limitColl->limit);
  ASSERT_FALSE(limit.ok());
  EXPECT_EQ(limit.error().message(), "bad args for - limits");

  Result<ParsedCommand> decimal = parseCommand("db.c.find({a: 1}).limit(1.5)");
  ASSERT_TRUE(decimal.ok());
  // The piece is "limit(1": parseInt accepts it without the closing parenthesis and returns 1, so
  // the query fails through its action and not through its limit.
  EXPECT_EQ(*parseInt(decimal->limit), 1);
  Result<ParsedAction> find = parseAction(decimal->action);
  ASSERT_FALSE(find.ok());
  EXPECT_THAT(find.error().message(), StartsWith("error parsing find args - "));
  // The cut-off "5)" was appended to the action, so the last closing parenthesis is now the one
  // after the 5 and the argument text no longer ends with the filter object.
  EXPECT_EQ(decimal->action, "find({a: 1}).5)");
}

// Every prefix of a few real queries, and some malformed texts, runs
// through the whole parse without harm: each step either succeeds or fails
// with an error value (the sanitizer builds check the memory accesses).
TEST(RobustnessTest, PrefixesAndMalformedTextsNeverCrash) {
  const std::string queries[] = {
      R"q(mydb.c.find({a: 1, "s": "x\"y", t: {$type: 2}}, {_id: 0}).sort({ts: -1}).limit(10).detect())q",
      R"q(db.getCollection("my.coll").aggregate([{$match: {d: {"$date": "2024-01-02T05:04:05+02:00"}}}],)q"
      R"q( {allowDiskUse: true, collation: {locale: "fr"}, hint: {a: 1}}))q",
      R"q(db["a.b"].find({"名前": "値(1)", n: 99999999999999999999}))q",
      R"q(admin.getLog({args: "global"}, {log: 1}))q",
      R"q("\)q", R"q({[(")q", R"q(db.c.find({"a": "\)q", "..(..)..", R"q(db[[[")q", R"q(db.c.aggregate([{"$type": ")q",
  };
  // Adds one for each step that succeeds, over all prefixes of all texts. The final check on it
  // guards against a loop in which nearly everything is refused and the later steps hardly run.
  size_t outcomes = 0;
  for (const std::string& q : queries) {
    // The bound is inclusive, so both the empty text and the complete query are tried. The cut
    // counts bytes, so some prefixes end in the middle of a multi-byte character.
    for (size_t n = 0; n <= q.size(); ++n) {
      std::string text = q.substr(0, n);
      Result<ParsedCommand> cmd = parseCommand(text);
      if (!cmd.ok()) {
        EXPECT_THAT(cmd.error().message(), StartsWith("bad query - ")) << text;
        continue;
      }
      // A view into cmd, which lives until the end of this iteration.
      std::string_view action = cmd->action;
      // The action's prefix decides which reader gets it, so a cut-off "aggreg" goes to
      // parseAction.
      if (action.rfind("aggregate", 0) == 0) {
        outcomes += parseAggregate(action).ok();
      } else {
        outcomes += parseAction(action).ok();
      }
      // An empty piece means that the query had no such call, so there is nothing to read.
      if (!cmd->sort.empty()) outcomes += parseAction(cmd->sort).ok();
      if (!cmd->limit.empty()) outcomes += parseInt(cmd->limit).ok();
      // Takes the whole query text rather than the action piece.
      outcomes += getPipeline(text).ok();
    }
  }
  // The complete queries parse.
  EXPECT_GT(outcomes, 4u);
}

}  // namespace
}  // namespace ombrel::mongo
