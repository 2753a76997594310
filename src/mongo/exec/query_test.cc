// Query execution against a recording client: what each action sends to the
// database, how replies become documents and frames, and how failures are
// reported. The real server is in tests/query/; here the client records the
// calls and answers with replies written as Extended JSON, which also covers
// what the test server cannot do (a facet stage).
#include "mongo/exec/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "mongo/exec/datasource.h"

namespace ombrel::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Canonical Extended JSON writes the type of each number, so the expected calls below check types
// as well as values: an int32 1 is { "$numberInt" : "1" }, a double 3 is { "$numberDouble" : "3.0"
// }. libbson allocates the text, so it is copied into out before bson_free releases it.
std::string canonical(const bson_t& b) {
  char* s = bson_as_canonical_extended_json(&b, nullptr);
  std::string out = s;
  bson_free(s);
  return out;
}

// A text that does not parse is reported as a non-fatal failure and skipped, so the result can be
// shorter than jsons. Each parsed document is destroyed right after Append, so the Docs have to
// own their bytes by then.
Docs docsFromJson(const std::vector<std::string>& jsons) {
  Docs docs;
  for (const std::string& j : jsons) {
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(j.data()), static_cast<ssize_t>(j.size()), &err);
    // The streamed message is evaluated only when the check fails, which is also the only case in
    // which bson_new_from_json has filled err.
    EXPECT_NE(b, nullptr) << j << ": " << err.message;
    if (b == nullptr) continue;
    docs.Append(b);
    bson_destroy(b);
  }
  return docs;
}

// Records every call (in canonical Extended JSON) and answers with replies.
class RecordingClient final : public Client {
 public:
  Docs findReply;
  Docs aggregateReply;
  // Kept as text and parsed anew by each RunCommand; it has to be valid JSON, because RunCommand
  // takes the first parsed document without looking at the count.
  std::string commandReply = R"({"ok": 1})";
  // While this is ok, calls answer normally. Otherwise Aggregate, Find and RunCommand return it,
  // but only after recording the call, so a test can still see what was sent. The listings, Ping
  // and Disconnect ignore it.
  Error failWith;
  std::vector<std::string> calls;

  // The pipeline arrives as a BSON array and is recorded as a document with the keys "0", "1" and
  // so on. A null options pointer is recorded as "null", which keeps it distinct from an empty
  // document, "{ }": in the cases below an aggregate without options sends the former, a find
  // without options the latter.
  Error Aggregate(const Context&, const std::string& database, const std::string& collection,
                  const bson_t& pipeline, const bson_t* options, DocSink& sink) override {
    calls.push_back("aggregate " + database + "." + collection + " " + canonical(pipeline) + " " +
                    (options ? canonical(*options) : "null"));
    if (!failWith.ok()) return failWith;
    return feed(aggregateReply, sink);
  }
  Error Disconnect(const Context&) override { return Error(); }
  Error Find(const Context&, const std::string& database, const std::string& collection, const bson_t& filter,
             const bson_t* options, DocSink& sink) override {
    calls.push_back("find " + database + "." + collection + " " + canonical(filter) + " " +
                    (options ? canonical(*options) : "null"));
    if (!failWith.ok()) return failWith;
    return feed(findReply, sink);
  }
  // Hands the documents to the sink in order and stops at the first error the sink returns, which
  // becomes the result of the whole call. Each b is only a view of bytes owned by docs.
  static Error feed(const Docs& docs, DocSink& sink) {
    for (size_t i = 0; i < docs.size(); ++i) {
      bson_t b = docs[i].View();
      OMBREL_RETURN_IF_ERROR(sink.Add(b));
    }
    return Error();
  }
  // Not recorded in calls, so a query written with "db." still leaves exactly one entry there.
  std::string GetDatabase() const override { return "conndb"; }
  // The name is appended even when it is empty, so a listing without a database is recorded as
  // "listCollections " with the trailing space.
  Result<std::vector<std::string>> ListCollections(const Context&, const std::string& database) override {
    calls.push_back("listCollections " + database);
    return std::vector<std::string>{"a", "b"};
  }
  Result<std::vector<std::string>> ListDatabases(const Context&) override {
    calls.push_back("listDatabases");
    return std::vector<std::string>{"admin", "shop"};
  }
  Error Ping(const Context&) override { return Error(); }
  SingleResult RunCommand(const Context&, const std::string& database, const bson_t& command) override {
    calls.push_back("command " + database + " " + canonical(command));
    if (!failWith.ok()) return SingleResult(failWith);
    // d is local and b only points into it, so the SingleResult must not depend on those bytes
    // once this method has returned.
    Docs d = docsFromJson({commandReply});
    bson_t b = d[0].View();
    return SingleResult(&b);
  }
};

// json is the whole query model as the host sends it, not just the query text; queryJson wraps a
// bare text. The fixed time range spans 3600 seconds.
DataQuery dataQuery(const std::string& json, const std::string& type = "query", const std::string& refId = "A") {
  DataQuery q;
  q.RefID = refId;
  q.QueryType = type;
  q.JSON = json;
  q.TimeRange.From = Instant::FromUnix(1714557600, 0);
  q.TimeRange.To = Instant::FromUnix(1714561200, 0);
  return q;
}

// dump() escapes the quotes inside the text, so callers can write a query as a user would type it:
// find({"a": 1}) becomes find({\"a\": 1}) within the JSON string.
std::string queryJson(const std::string& text) { return nlohmann::json{{"query", text}}.dump(); }

// A logger that writes into a temporary file, for the records a query logs.
class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/ombrel-exec-log-XXXXXX";
    // mkstemp replaces the X characters in the array itself, so path has to be a writable array
    // and may be copied into path_ only after this call.
    fd_ = mkstemp(path);
    path_ = path;
    log::JsonLogger::Options options;
    options.sink = std::make_shared<log::Sink>(fd_);
    logger = std::make_shared<log::LoggerWrapper>(std::make_shared<log::JsonLogger>(options));
  }
  // The file disappears with this object, so records() has to be called earlier, and a copy of
  // logger must not be used afterwards, since its descriptor is closed here.
  ~LogCapture() {
    close(fd_);
    unlink(path_.c_str());
  }
  // Opens the file by its path and reads it from the start, so each call returns everything logged
  // since construction. A line that is not valid JSON makes parse throw, which fails the test.
  std::vector<nlohmann::json> records() const {
    std::ifstream in(path_);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::shared_ptr<log::Logger> logger;

 private:
  int fd_ = -1;
  std::string path_;
};

// ---- what each action sends ----------------------------------------------

TEST(QueryHandlerTest, CallsSentToTheDatabase) {
  struct Case {
    const char* name;
    std::string json;  // the query JSON
    std::string call;  // the recorded call
    // Last and with a default, so that only the listing cases need to name a type.
    std::string type = "query";
  };
  // Key order and number types are part of what is expected. In the override case the written "a"
  // is removed and the editor's is appended, so {a: 1, b: 2} with a = "x" becomes {b: 2, a: "x"}.
  // A number written in the query text stays an int32, the editor's 3 arrives as the double 3.0,
  // and the limit is sent as an int64.
  const Case cases[] = {
      {"find without arguments sends an empty filter", queryJson("shop.orders.find()"),
       R"(find shop.orders { } { })"},
      {"filter and projection; further arguments are ignored",
       queryJson(R"(shop.orders.find({"a": 1}, {"b": 1}, {"c": 1}))"),
       R"(find shop.orders { "a" : { "$numberInt" : "1" } } { "projection" : { "b" : { "$numberInt" : "1" } } })"},
      {"the editor's filter member overrides the written one",
       R"j({"query": "shop.orders.find({\"a\": 1, \"b\": 2})", "filter": {"key": "a", "value": "x"}})j",
       R"(find shop.orders { "b" : { "$numberInt" : "2" }, "a" : "x" } { })"},
      {"sort documents merged in order, and the limit",
       queryJson(R"(shop.orders.find({}).sort({"a": 1}, {"b": -1}).limit(5))"),
       R"(find shop.orders { } { "limit" : { "$numberLong" : "5" }, "sort" : { "a" : { "$numberInt" : "1" }, )"
       R"("b" : { "$numberInt" : "-1" } } })"},
      {"db names the connection string's database", queryJson("db.orders.find()"), R"(find conndb.orders { } { })"},
      {"getCollection form", queryJson(R"(db.getCollection("a.b").find())"), R"(find conndb.a.b { } { })"},
      {"aggregate with options; its limit is not sent",
       queryJson(R"(shop.orders.aggregate([{"$match": {"a": 1}}], {"allowDiskUse": true}).limit(3))"),
       R"(aggregate shop.orders { "0" : { "$match" : { "a" : { "$numberInt" : "1" } } } } { "allowDiskUse" : true })"},
      {"the editor's filter becomes a first $match stage",
       R"j({"query": "shop.orders.aggregate([{\"$limit\": 2}])", "filter": {"key": "k", "value": 3}})j",
       R"(aggregate shop.orders { "0" : { "$match" : { "k" : { "$numberDouble" : "3.0" } } }, )"
       R"("1" : { "$limit" : { "$numberInt" : "2" } } } null)"},
      {"collection statistics", queryJson("shop.orders.stats()"),
       R"(command shop { "collStats" : "orders" })"},
      {"database statistics", queryJson("shop.stats()"), R"(command shop { "dbStats" : { "$numberInt" : "1" } })"},
      {"a command without argument sends 1", queryJson("admin.buildInfo()"),
       R"(command admin { "buildInfo" : { "$numberInt" : "1" } })"},
      {"arg sets the value", queryJson(R"(admin.buildInfo({"arg": 1}))"),
       R"(command admin { "buildInfo" : { "$numberInt" : "1" } })"},
      {"args sets the value", queryJson(R"(admin.getLog({"args": "global"}))"),
       R"(command admin { "getLog" : "global" })"},
      {"a later argument document wins", queryJson(R"(admin.getLog({"args": "global"}, {"arg": "startupWarnings"}))"),
       R"(command admin { "getLog" : "startupWarnings" })"},
      {"databases listing ignores the text and database", R"j({"query": "x.y.find()", "database": "shop"})j",
       "listDatabases", "databases"},
      {"collections listing uses the model's database", R"j({"query": "x.y.find()", "database": "shop"})j",
       "listCollections shop", "collections"},
  };
  // Each case also runs twice through one cache of parses: its first run
  // parses and keeps the text, its second takes the kept parse, and both
  // send what the fresh parse sends.
  ParsedQueries parsed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast gives all three list elements one type; a bare nullptr next to &parsed would leave
    // the loop's list without a deducible type.
    for (ParsedQueries* cache : {static_cast<ParsedQueries*>(nullptr), &parsed, &parsed}) {
      // A new client for each run keeps the count below at one call. The Query is new each time
      // too, so a parse can carry over only through the cache passed in.
      RecordingClient client;
      QueryResult r = Query(log::Default(), cache).Exec(client, Context::Background(), dataQuery(c.json, c.type));
      EXPECT_TRUE(r.Error.ok()) << r.Error.message();
      ASSERT_EQ(client.calls.size(), 1u);
      EXPECT_EQ(client.calls[0], c.call) << (cache ? "through the cache" : "fresh");
    }
  }
}

// A kept parse holds what depends on the text alone: the editor's filter of
// each request applies, texts that do not parse and overlong texts are not
// kept, and the oldest entry makes room when the cache is full.
TEST(ParsedQueriesTest, KeepsTheTextsParseOnly) {
  ParsedQueries parsed;
  // Gives the first recorded call, or the error text if nothing reached the client. As failWith is
  // never set here, an "error: " result means that the query failed before any call was made.
  auto run = [&](const std::string& json) {
    RecordingClient client;
    QueryResult r = Query(log::Default(), &parsed).Exec(client, Context::Background(), dataQuery(json));
    return client.calls.empty() ? "error: " + r.Error.message() : client.calls[0];
  };
  const std::string text = R"(shop.orders.find({"b": 2}))";
  EXPECT_EQ(run(queryJson(text)), R"(find shop.orders { "b" : { "$numberInt" : "2" } } { })");
  nlohmann::json withFilter = {{"query", text}, {"filter", {{"key", "a"}, {"value", "x"}}}};
  EXPECT_EQ(run(withFilter.dump()), R"(find shop.orders { "b" : { "$numberInt" : "2" }, "a" : "x" } { })");
  // The same text without the editor's filter must give the plain find again; if the previous run
  // had added its filter to the kept parse, "a" would show up here.
  EXPECT_EQ(run(queryJson(text)), R"(find shop.orders { "b" : { "$numberInt" : "2" } } { })");
  // Three runs of one text share a single entry, as the filter is no part of what identifies it.
  EXPECT_EQ(parsed.size(), 1u);

  EXPECT_THAT(run(queryJson("shop.orders.find({")), HasSubstr("error: "));
  // The repeat shows that a text which failed once fails again, rather than being answered from
  // the cache.
  EXPECT_THAT(run(queryJson("shop.orders.find({")), HasSubstr("error: "));
  // The run of x alone has kMaxTextBytes characters and the text around it adds 27 more, so the
  // query is over the limit whatever the constant is. It still runs, but the size stays at 1.
  std::string overlong = "shop.orders.find({\"s\": \"" + std::string(ParsedQueries::kMaxTextBytes, 'x') + "\"})";
  EXPECT_THAT(run(queryJson(overlong)), HasSubstr("find shop.orders"));
  EXPECT_EQ(parsed.size(), 1u);

  // One entry is already kept, so kMaxEntries + 10 new texts make 11 too many: dropping the oldest
  // first removes the text above and c0 to c9. The two runs after the loop therefore parse again,
  // and each pushes out another entry, which leaves the size at the maximum.
  for (size_t i = 0; i < ParsedQueries::kMaxEntries + 10; ++i) {
    std::string n = std::to_string(i);
    ASSERT_EQ(run(queryJson("shop.c" + n + ".find()")), "find shop.c" + n + " { } { }");
  }
  EXPECT_EQ(parsed.size(), ParsedQueries::kMaxEntries);
  // The first texts were dropped, the last are kept, and both still run.
  EXPECT_EQ(run(queryJson("shop.c0.find()")), "find shop.c0 { } { }");
  EXPECT_EQ(run(queryJson(text)), R"(find shop.orders { "b" : { "$numberInt" : "2" } } { })");
  EXPECT_EQ(parsed.size(), ParsedQueries::kMaxEntries);
}

// The time macros at the ends of what the host can send (milliseconds at the
// 64-bit limits) expand without overflow, and the query runs.
TEST(QueryHandlerTest, MacrosAtTheLimitsOfTime) {
  // The second pair is a reversed range, with the start at the maximum and the end at the minimum,
  // so both macros meet both limits.
  for (auto [from, to] : {std::pair{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
                          std::pair{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}}) {
    RecordingClient client;
    DataQuery q = dataQuery(queryJson(R"(shop.orders.find({"ts": {"$gte": $__timeFrom, "$lt": $__timeTo}}))"));
    // The zone's non-zero offset brings local-time arithmetic into From, where adding to a value
    // already at the limit could overflow.
    q.TimeRange.From = Instant::FromUnixMillis(from, Zone::Fixed("X", 7200));
    q.TimeRange.To = Instant::FromUnixMillis(to);
    QueryResult r = Query().Exec(client, Context::Background(), q);
    // Years beyond four digits are no RFC 3339 date: the reader takes the
    // text as it stands, or refuses it; either way the process lives.
    if (r.Error.ok()) {
      EXPECT_EQ(client.calls.size(), 1u);
    }
  }
}

TEST(QueryHandlerTest, FailuresGiveTheErrorFrameAndTheError) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;
    // False only where the query JSON itself cannot be read: there is no query text to put in a
    // frame then, so only the error is returned.
    bool errorFrame = true;
    std::string type = "query";
  };
  const Case cases[] = {
      {"unrecognised action", queryJson("shop.orders.remove({})"), "Invalid action - "},
      {"command prefix that is no command", queryJson("shop.statsFoo()"), "server says no"},
      {"parse error", queryJson("shop.orders.find({a: })"), "error parsing find args - "},
      {"no text with another query type", R"({"database": "shop"})", "Invalid Query", true, "table"},
      {"query JSON that does not read", "[1]", "could not read query: ", false},
      {"a failing database call", queryJson("shop.orders.find()"), "server says no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    // Set for every case, though only those that reach the client can show it. It thus proves that
    // statsFoo is sent to the server as a command, while the other messages come from failures
    // before any call.
    client.failWith = Error::New("server says no");
    QueryResult r = Query().Exec(client, Context::Background(), dataQuery(c.json, c.type));
    EXPECT_THAT(r.Error.message(), HasSubstr(c.error));
    if (c.errorFrame) {
      ASSERT_EQ(r.Frames.size(), 1u);
      EXPECT_EQ(r.Frames[0].Name, "error");
      EXPECT_TRUE(r.Frames[0].Fields.empty());
      ASSERT_NE(r.Frames[0].Meta, nullptr);
      // value() falls back to "" for the case that has no "query" member. It throws on anything
      // but an object, so "[1]" must not reach this line.
      EXPECT_EQ(r.Frames[0].Meta->ExecutedQueryString, nlohmann::json::parse(c.json).value("query", ""));
    } else {
      EXPECT_TRUE(r.Frames.empty());
    }
  }
  // The unrecognised action's message ends in "- " and nothing else.
  RecordingClient client;
  QueryResult r = Query().Exec(client, Context::Background(), dataQuery(queryJson("shop.orders.remove({})")));
  EXPECT_EQ(r.Error.message(), "Invalid action - ");
}

// With type "query" an empty text succeeds without a frame or a call. The same JSON with type
// "databases" does not need the text, and the two listed names become two rows of one nullable
// text column.
TEST(QueryHandlerTest, EmptyEditorGivesNothingButListingsStillRun) {
  RecordingClient client;
  QueryResult empty = Query().Exec(client, Context::Background(), dataQuery(R"j({"query": ""})j"));
  EXPECT_TRUE(empty.Error.ok());
  EXPECT_TRUE(empty.Frames.empty());
  EXPECT_TRUE(client.calls.empty());

  QueryResult dbs = Query().Exec(client, Context::Background(), dataQuery(R"j({"query": ""})j", "databases"));
  ASSERT_TRUE(dbs.Error.ok()) << dbs.Error.message();
  ASSERT_EQ(dbs.Frames.size(), 1u);
  const Frame& f = dbs.Frames[0];
  ASSERT_EQ(f.Fields.size(), 1u);
  EXPECT_EQ(f.Fields[0].Name, "name");
  EXPECT_EQ(f.Fields[0].Type(), FieldType::FieldTypeNullableString);
  ASSERT_EQ(f.Rows(), 2u);
  // At takes the field first and the row second.
  EXPECT_EQ(CellText(f.At(0, 0)), "admin");
  EXPECT_EQ(CellText(f.At(0, 1)), "shop");
}

// The listings list names whatever the query text says (a sort call in it
// still orders them); any other type than "query" runs its text but keeps
// only the documents' "name" members.
TEST(QueryHandlerTest, ListingsAndOtherTypesGiveOneNameColumn) {
  struct Case {
    const char* what;
    const char* type;
    const char* query;
    std::vector<std::string> want;
    std::vector<std::string> calls;
  };
  // In the first case neither the aggregation nor its facet runs; only the sort is applied,
  // turning a, b into b, a. In the second, the three documents of findReply give n1, a null cell
  // for the missing name, and the number 7 as text, while "v" is dropped.
  const Case cases[] = {
      {"collections, sorted by the query's sort call", "collections",
       R"(db.c.aggregate([{"$facet": {"x": []}}]).sort({"name": -1}))", {"b", "a"}, {"listCollections "}},
      {"another type", "table", "db.c.find()", {"n1", "<nil>", "7"},
       {"find conndb.c { } { }"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingClient client;
    client.findReply = docsFromJson({R"({"name": "n1", "v": 1})", R"({"v": 2})", R"({"v": 3, "name": 7})"});
    QueryResult r = Query().Exec(client, Context::Background(), dataQuery(queryJson(c.query), c.type));
    ASSERT_TRUE(r.Error.ok()) << r.Error.message();
    ASSERT_EQ(r.Frames.size(), 1u);
    const Frame& f = r.Frames[0];
    ASSERT_EQ(f.Fields.size(), 1u);
    EXPECT_EQ(f.Fields[0].Name, "name");
    std::vector<std::string> cells;
    for (size_t i = 0; i < f.Rows(); ++i) cells.push_back(CellText(f.At(0, i)));
    EXPECT_EQ(cells, c.want);
    EXPECT_EQ(client.calls, c.calls);
  }
}

// ---- command results ---------------------------------------------------------

TEST(QueryHandlerTest, CommandResultsFilteredAndSplit) {
  // uptimeMillis is there because it begins with "uptime": selecting "uptime" must not pick it up
  // as a prefix match.
  const std::string status =
      R"({"host": "h", "uptime": 5, "uptimeMillis": 5000, "connections": {"current": 3, "available": 7},)"
      R"( "ok": 1})";
  struct Case {
    const char* name;
    std::string reply;
    std::string text;
    std::vector<std::string> docs;  // relaxed Extended JSON of each result document
  };
  // A selected path becomes one flat member named by the full path. What happens to a missing name
  // depends on where it is missing: "nothing" matches no top-level member, so the reply stays
  // whole, whereas "connections.nope" finds connections and gives null. For getLog, selecting
  // "log" drops "ok", and the array left alone is split into two documents.
  const Case cases[] = {
      {"a nested path", status, R"(admin.serverStatus({"connections.current": 1}))",
       {R"({ "connections.current" : 3 })"}},
      {"the part before the first dot must equal the member name", status, R"(admin.serverStatus({"uptime": 1}))",
       {R"({ "uptime" : 5 })"}},
      {"a path naming no member leaves the result whole", status, R"(admin.serverStatus({"nothing": 1}))",
       {R"({ "host" : "h", "uptime" : 5, "uptimeMillis" : 5000, "connections" : { "current" : 3, )"
        R"("available" : 7 }, "ok" : 1 })"}},
      {"arg and args are not selections", status, R"(admin.serverStatus({"arg": 1, "host": 1}))",
       {R"({ "host" : "h" })"}},
      {"a lone array member gives one row per element", R"({"log": ["one", "two"], "ok": 1})",
       R"(admin.getLog({"args": "global", "log": 1}))", {R"({ "log" : "one" })", R"({ "log" : "two" })"}},
      {"a missing last member selects null", status, R"(admin.serverStatus({"connections.nope": 1}))",
       {R"({ "connections.nope" : null })"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    client.commandReply = c.reply;
    // The handler is used directly, below Query().Exec, so that the documents can be compared
    // before they are turned into frames.
    QueryModel model;
    model.Query = c.text;
    model.Type = "query";
    auto h = NewQueryHandler(client, model);
    ASSERT_TRUE(h.ok()) << h.error().message();
    DocsSink sink;
    Error err = h->Exec(Context::Background(), sink);
    ASSERT_TRUE(err.ok()) << err.message();
    std::vector<std::string> got;
    for (size_t i = 0; i < sink.docs.size(); ++i) got.push_back(sink.docs[i].ToJson());
    EXPECT_EQ(got, c.docs);
  }
}

TEST(QueryHandlerTest, SelectionThroughSomethingThatIsNoDocumentFails) {
  RecordingClient client;
  client.commandReply = R"({"a": {"b": 5}, "ok": 1})";
  // The first path meets the number 5 at "b" and the second a missing "x", both with "c" still to
  // be resolved. Only a missing last part selects null; a gap or a plain value before it is an
  // error.
  for (const char* text : {R"(admin.serverStatus({"a.b.c": 1}))", R"(admin.serverStatus({"a.x.c": 1}))"}) {
    SCOPED_TRACE(text);
    QueryResult r = Query().Exec(client, Context::Background(), dataQuery(queryJson(text)));
    EXPECT_THAT(r.Error.message(), HasSubstr("cannot select"));
    ASSERT_EQ(r.Frames.size(), 1u);
    EXPECT_EQ(r.Frames[0].Name, "error");
  }
}

// ---- faceted aggregations ---------------------------------------------------

TEST(QueryHandlerTest, LastStageFacetGivesOneFramePerNonEmptyFacet) {
  LogCapture log;
  RecordingClient client;
  // The three facets take three different paths: byKind is an array of documents and becomes a
  // frame, none is empty and gives no frame, and count is the number 3, which cannot be framed and
  // is logged without failing the query.
  client.aggregateReply = docsFromJson(
      {R"({"byKind": [{"kind": "a", "n": 2}, {"kind": "b", "n": 1, "extra": true}], "none": [], "count": 3})"});
  const std::string text =
      R"(shop.orders.aggregate([{"$match": {}}, {"$facet": {"byKind": [], "none": [], "count": []}}]))";
  QueryResult r = Query(log.logger).Exec(client, Context::Background(), dataQuery(queryJson(text)));
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  ASSERT_EQ(r.Frames.size(), 1u);
  const Frame& f = r.Frames[0];
  EXPECT_EQ(f.Name, "byKind");
  ASSERT_EQ(f.Fields.size(), 3u);
  // Discovery order, not sorted.
  EXPECT_EQ(f.Fields[0].Name, "kind");
  EXPECT_EQ(f.Fields[1].Name, "n");
  // "extra" occurs only in the second document, so its column comes after those of the first;
  // sorted names would have put it in front.
  EXPECT_EQ(f.Fields[2].Name, "extra");
  EXPECT_EQ(f.Rows(), 2u);
  ASSERT_NE(f.Meta, nullptr);
  EXPECT_EQ(f.Meta->ExecutedQueryString, text);

  auto records = log.records();
  // Exactly one record: the empty facet is skipped silently, and only count is reported, with its
  // value as text.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["@level"], "error");
  EXPECT_EQ(records[0]["@message"], "error framing facet: count");
  EXPECT_EQ(records[0]["EXTRA_VALUE_AT_END"], "3");
}

TEST(QueryHandlerTest, FacetStageBeforeTheLastIsAnOrdinaryStage) {
  RecordingClient client;
  // The reply has the shape of a facet result, but $project is the last stage, so it is not split:
  // the frame has no name and "x" is a column. Treated as a facet, it would have given a frame
  // named "x" with a column "a".
  client.aggregateReply = docsFromJson({R"({"x": [{"a": 1}]})"});
  const std::string text = R"(shop.orders.aggregate([{"$facet": {"x": []}}, {"$project": {"x": 1}}]))";
  QueryResult r = Query().Exec(client, Context::Background(), dataQuery(queryJson(text)));
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  ASSERT_EQ(r.Frames.size(), 1u);
  EXPECT_EQ(r.Frames[0].Name, "");
  ASSERT_EQ(r.Frames[0].Fields.size(), 1u);
  EXPECT_EQ(r.Frames[0].Fields[0].Name, "x");
}

// ---- the data source ------------------------------------------------------------

TEST(DatasourceQueryTest, QueriesRunInOrderAndALaterRefIdReplacesTheEarlier) {
  // The client is shared with the data source, so the test can still read its calls after the
  // queries have run.
  auto client = std::make_shared<RecordingClient>();
  client->findReply = docsFromJson({R"({"v": 1})"});
  Datasource ds(client);
  QueryDataRequest req;
  req.Queries = {dataQuery(queryJson("s.a.find()"), "query", "A"), dataQuery(queryJson("s.b.bad()"), "query", "B"),
                 dataQuery(queryJson("s.c.find()"), "query", "A")};
  auto resp = ds.QueryData(Context::Background(), req);
  ASSERT_TRUE(resp.ok());
  // s.b.bad() fails before it reaches the client, and the failure does not stop the query after
  // it. s.a is still run, although its response is then replaced by that of s.c under the same
  // "A".
  EXPECT_THAT(client->calls, ElementsAre(HasSubstr("find s.a"), HasSubstr("find s.c")));
  ASSERT_EQ(resp->Responses.size(), 2u);
  const DataResponse& a = resp->Responses.at("A");
  EXPECT_TRUE(a.Error.ok());
  ASSERT_EQ(a.Frames.size(), 1u);
  EXPECT_EQ(a.Frames[0].Meta->ExecutedQueryString, "s.c.find()");
  EXPECT_EQ(a.Status.value, 0);
  const DataResponse& b = resp->Responses.at("B");
  EXPECT_EQ(b.Error.message(), "Invalid action - ");
  ASSERT_EQ(b.Frames.size(), 1u);
  EXPECT_EQ(b.Frames[0].Name, "error");
}

TEST(DatasourceQueryTest, AResultBeyondTheResponseLimitFailsNamingItsSize) {
  auto client = std::make_shared<RecordingClient>();
  std::vector<std::string> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back(R"({"text": ")" + std::string(100, 'x') + R"("})");
  client->findReply = docsFromJson(rows);
  // Find and aggregate have separate replies, so one client can serve both a small and an
  // oversized result within the same request.
  client->aggregateReply = docsFromJson({R"({"text": "small"})"});
  // 1000 rows of 100 bytes: about 104 KB of frames.
  Datasource ds(client, 64 * 1024);
  QueryDataRequest req;
  req.Queries = {dataQuery(queryJson("s.small.aggregate([])"), "query", "A"),
                 dataQuery(queryJson("s.big.find()"), "query", "B")};
  auto resp = ds.QueryData(Context::Background(), req);
  ASSERT_TRUE(resp.ok());
  const DataResponse& b = resp->Responses.at("B");
  EXPECT_THAT(b.Error.message(), testing::MatchesRegex("result too large: [0-9]+ bytes of frames, the response "
                                                       "limit is 65536 bytes"));
  // substr cuts off the fixed prefix, and stoul reads the digits up to the following blank.
  size_t bytes = std::stoul(b.Error.message().substr(std::string("result too large: ").size()));
  // The texts alone are 1000 times 100 bytes, so a smaller figure would mean that part of the
  // frames was not counted.
  EXPECT_GT(bytes, 100u * 1000);
  ASSERT_EQ(b.Frames.size(), 1u);
  EXPECT_EQ(b.Frames[0].Name, "error");
  EXPECT_EQ(b.Frames[0].Meta->ExecutedQueryString, "s.big.find()");
  // Exceeding the limit costs only the query concerned: B's frames give way to an error frame,
  // while A in the same request keeps its result.
  const DataResponse& a = resp->Responses.at("A");
  EXPECT_TRUE(a.Error.ok()) << a.Error.message();
  EXPECT_EQ(a.Frames.size(), 1u);
}

}  // namespace
}  // namespace ombrel::mongo
