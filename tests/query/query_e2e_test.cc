// Data queries end to end: the test host starts the real plugin executable,
// sends QueryData over gRPC exactly as the dashboard host does, the plugin
// runs the queries against the real MongoDB-wire test server, and every
// returned frame is decoded from its Arrow bytes by pyarrow (an independent
// reader) and compared as a small text table.
//
// Every test runs against both MongoDB-wire test servers, FerretDB (SQLite
// backend) and mongo-java-server (in-memory backend); the test names end in
// the server's name. Where the two answer differently, the case says what
// each one gives.
//
// The plugin runs in a zone two hours east of UTC, so the time macros expand
// to dates with a "+02:00" offset, which the query reader must take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>

#include "proto/backend.grpc.pb.h"
#include "reader_harness.h"
#include "test_host.h"
#include "test_server.h"

namespace ombrel::testmongo {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr char kPluginId[] = "corvane-ombrel-datasource";

// 2024-05-01T09:30:00Z .. 2024-05-01T11:30:00Z
constexpr int64_t kFromMs = 1714555800000;
constexpr int64_t kToMs = 1714563000000;

// A decoded frame as text lines: "name=<frame name>", one line of
// "column:type{labels}" entries, then one line per row.
std::vector<std::string> tableLines(const json& desc) {
  std::vector<std::string> lines;
  if (desc.contains("error")) return {"read error: " + desc["error"].get<std::string>()};
  std::string name;
  for (const auto& kv : desc["metadata"]) {
    if (kv[0] == "name") name = kv[1];
  }
  lines.push_back("name=" + name);
  std::string header;
  for (const auto& f : desc["fields"]) {
    if (!header.empty()) header += " | ";
    header += f["name"].get<std::string>() + ":" + f["type"].get<std::string>();
    for (const auto& kv : f["metadata"]) {
      if (kv[0] == "labels" && kv[1] != "{}") header += kv[1].get<std::string>();
    }
  }
  lines.push_back(header);
  const auto& fields = desc["fields"];
  for (size_t row = 0; row < desc["rows"].get<size_t>(); ++row) {
    std::string line;
    for (size_t col = 0; col < fields.size(); ++col) {
      if (col > 0) line += " | ";
      line += ombrel::testing::CellText(fields[col]["type"], desc["columns"][col][row]);
    }
    lines.push_back(line);
  }
  return lines;
}

// The schema metadata value under key, or empty.
std::string schemaMeta(const json& desc, const std::string& key) {
  for (const auto& kv : desc["metadata"]) {
    if (kv[0] == key) return kv[1];
  }
  return "";
}

struct Query {
  std::string refId;
  std::string json;
  std::string type = "query";
};

class QueryE2E : public ::testing::TestWithParam<ServerKind> {
 protected:
  // One server of each kind, started by the first test that needs it
  // (gtest runs the tests of both kinds in one suite, interleaved).
  static void startServer(ServerKind kind) {
    ServerOptions options;
    options.kind = kind;
    auto server = TestServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    servers_[static_cast<int>(kind)] = server->release();
    seed();
  }
  static void TearDownTestSuite() {
    for (TestServer*& s : servers_) {
      delete s;
      s = nullptr;
    }
  }

  static void seed() {
    auto insert = [](const std::string& coll, const std::vector<std::string>& docs) {
      Error err = server()->Insert("shop", coll, docs);
      ASSERT_TRUE(err.ok()) << coll << ": " << err.message();
    };
    insert("orders", {
        R"({"_id": 1, "item": "apple", "qty": 5, "price": 1.5, "ts": {"$date": "2024-05-01T10:00:00Z"},)"
        R"( "tags": ["a", "b"], "info": {"origin": "NL", "organic": true}})",
        R"({"_id": 2, "item": "pear", "qty": 2, "price": 2.25, "ts": {"$date": "2024-05-01T11:00:00Z"},)"
        R"( "tags": [], "info": {"origin": "BE", "organic": false}})",
        R"({"_id": 3, "item": "plum", "qty": 9, "price": 0.5, "ts": {"$date": "2024-05-02T09:00:00Z"},)"
        R"( "tags": ["c"], "info": {"origin": "NL", "organic": false}})",
    });
    insert("readings.raw", {R"({"_id": 1, "v": 10})", R"({"_id": 2, "v": 20})"});
    insert("events", {R"({"_id": 1, "when": "soon"})", R"({"_id": 2, "when": {"$date": "2024-05-01T10:00:00Z"}})"});
    insert("sensors", {
        R"({"_id": 1, "time": {"$date": "2024-05-01T10:00:00Z"}, "__metric": "temp", "value": 20.5})",
        R"({"_id": 2, "time": {"$date": "2024-05-01T10:00:00Z"}, "__metric": "hum", "value": 40})",
        R"({"_id": 3, "time": {"$date": "2024-05-01T10:01:00Z"}, "__metric": "temp", "value": 21})",
    });
    insert("hosts", {
        R"({"_id": 1, "time": {"$date": "2024-05-01T10:00:00Z"}, "host": "a", "cpu": 1.5})",
        R"({"_id": 2, "time": {"$date": "2024-05-01T10:00:00Z"}, "host": "b", "cpu": 2.5})",
        R"({"_id": 3, "time": {"$date": "2024-05-01T10:01:00Z"}, "host": "a", "cpu": 3})",
    });
  }

  void SetUp() override {
    if (server() == nullptr) {
      startServer(GetParam());
      ASSERT_FALSE(HasFatalFailure());
    }
    auto env = testhost::HostEnvironment();
    // A fixed zone two hours east of UTC, written as a POSIX rule so that no
    // time zone database is needed.
    env["TZ"] = "CEST-2";
    ASSERT_EQ(plugin_.Start(OMBREL_PLUGIN_EXE, env), "");
    auto hs = plugin_.WaitHandshake();
    ASSERT_TRUE(hs.has_value()) << plugin_.StderrText();
    // Like the host, take responses up to 16 MiB (the gRPC client default is 4).
    channel_ = plugin_.Connect(16 * 1024 * 1024);
    data_ = pluginv2::Data::NewStub(channel_);
  }

  void TearDown() override {
    ASSERT_TRUE(plugin_.running()) << "the plugin ended: " << plugin_.StderrText();
    testhost::Shutdown(channel_);
    EXPECT_EQ(plugin_.WaitExit(), 0);
    // Nothing but JSON records on standard error.
    EXPECT_EQ(plugin_.StderrLines().size(), plugin_.StderrRecords().size()) << plugin_.StderrText();
  }

  // One QueryData call with the given queries.
  pluginv2::QueryDataResponse query(const std::vector<Query>& queries, grpc::Status* status = nullptr,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    pluginv2::QueryDataRequest req;
    auto* p = req.mutable_plugincontext();
    p->set_orgid(1);
    p->set_pluginid(kPluginId);
    auto* ds = p->mutable_datasourceinstancesettings();
    ds->set_id(7);
    ds->set_uid("uid-7");
    ds->set_jsondata(json{{"connection", server()->address() + "/shop?serverSelectionTimeoutMS=3000"}}.dump());
    ds->set_lastupdatedms(1000);
    for (const Query& q : queries) {
      auto* dq = req.add_queries();
      dq->set_refid(q.refId);
      dq->set_querytype(q.type);
      dq->set_json(q.json);
      dq->mutable_timerange()->set_fromepochms(kFromMs);
      dq->mutable_timerange()->set_toepochms(kToMs);
    }
    pluginv2::QueryDataResponse resp;
    auto ctx = testhost::ContextWithTimeout(timeout);
    grpc::Status st = data_->QueryData(ctx.get(), req, &resp);
    if (status != nullptr) {
      *status = st;
    } else {
      EXPECT_TRUE(st.ok()) << st.error_message();
    }
    return resp;
  }

  // One request holding the query of each case, its refId the case's index.
  template <class Cases>
  pluginv2::QueryDataResponse queryEach(const Cases& cases) {
    std::vector<Query> queries;
    for (size_t i = 0; i < std::size(cases); ++i) {
      Query q = cases[i].query;
      q.refId = std::to_string(i);
      queries.push_back(q);
    }
    return query(queries);
  }

  // Every frame of every response, decoded by pyarrow: keyed "<refId>/<n>".
  static json decode(const pluginv2::QueryDataResponse& resp) {
    std::map<std::string, std::string> files;
    for (const auto& [refId, r] : resp.responses()) {
      for (int i = 0; i < r.frames_size(); ++i) files[refId + "-" + std::to_string(i)] = r.frames(i);
    }
    if (files.empty()) return json::object();
    return testing::ReadWithReader(testing::ArrowReader::kPyArrow, files);
  }

  // The server of this test's kind.
  static TestServer* server() { return servers_[static_cast<int>(GetParam())]; }
  static bool onJava() { return GetParam() == ServerKind::kMongoJavaServer; }

  static inline TestServer* servers_[2] = {};
  testhost::PluginProcess plugin_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
};

std::string q(const std::string& text) { return json{{"query", text}}.dump(); }

// Queries whose frames are compared whole. All go in one request (refIds
// are the case numbers), so the table also shows that queries of one
// request do not disturb each other.
TEST_P(QueryE2E, TablesDecodedByAnIndependentReader) {
  struct Case {
    const char* name;
    Query query;
    std::vector<std::vector<std::string>> frames;  // tableLines of each frame
    // What mongo-java-server gives instead, where it differs.
    std::optional<std::vector<std::vector<std::string>>> onJava = std::nullopt;
  };
  const std::string ordersHeader =
      "_id:float64 | ts:timestamp[ns] | info.organic:bool | info.origin:utf8 | item:utf8 | price:float64 | "
      "qty:float64 | tags:utf8";
  const Case cases[] = {
      {"find everything: typed columns, sorted column names, nested members, arrays",
       {"", q("shop.orders.find()")},
       {{"name=", ordersHeader, "1 | 2024-05-01T10:00:00Z | true | NL | apple | 1.5 | 5 | [a b]",
         "2 | 2024-05-01T11:00:00Z | false | BE | pear | 2.25 | 2 | []",
         "3 | 2024-05-02T09:00:00Z | false | NL | plum | 0.5 | 9 | [c]"}}},
      {"filter, projection, sort and limit",
       {"", q(R"(shop.orders.find({"qty": {"$gt": 1}}, {"item": 1, "qty": 1, "_id": 0}).sort({"qty": -1}).limit(2))")},
       {{"name=", "item:utf8 | qty:float64", "plum | 9", "apple | 5"}}},
      {"db is the connection string's database; getCollection form",
       {"", q(R"(db.getCollection("readings.raw").find({"v": {"$gt": 10}}))")},
       {{"name=", "_id:float64 | v:float64", "2 | 20"}}},
      {"bracket form", {"", q(R"(shop["readings.raw"].find().sort({"v": -1}))")},
       {{"name=", "_id:float64 | v:float64", "2 | 20", "1 | 10"}}},
      {"aggregate with options; the sort call orders the rows",
       {"", q(R"(shop.orders.aggregate([{"$group": {"_id": "$info.origin", "total": {"$sum": "$qty"}}}],)"
              R"( {"allowDiskUse": true, "cursor": {"batchSize": 1}}).sort({"total": -1}))")},
       {{"name=", "_id:utf8 | total:float64", "NL | 14", "BE | 2"}}},
      {"the editor's filter becomes a first $match stage",
       {"", R"j({"query": "shop.orders.aggregate([{\"$project\": {\"item\": 1}}])", "filter": {"key": "item", "value": "pear"}})j"},
       {{"name=", "_id:float64 | item:utf8", "2 | pear"}}},
      {"time macros in a zone with an offset",
       {"", q(R"(shop.orders.find({"ts": {"$gte": $__timeFrom, "$lt": $__timeTo}}, {"item": 1}))")},
       {{"name=", "_id:float64 | item:utf8", "1 | apple", "2 | pear"}}},
      {"a column typed by its first value", {"", q("shop.events.find()")},
       {{"name=", "_id:float64 | when:utf8", "1 | soon", "2 | 2024-05-01 10:00:00 +0000 UTC"}}},
      {"date detection retypes it; the text that does not fit is left empty",
       {"", q("shop.events.find().detect()")},
       {{"name=", "_id:float64 | when:timestamp[ns]", "1 | null", "2 | 2024-05-01T10:00:00Z"}}},
      {"a time column gives the wide form",
       {"", q(R"(shop.hosts.find({}, {"_id": 0}))")},
       {{"name=", R"(time:timestamp[ns] | cpu:float64{"host":"a"} | cpu:float64{"host":"b"})",
         "2024-05-01T10:00:00Z | 1.5 | 2.5", "2024-05-01T10:01:00Z | 3 | null"}}},
      {"__metric gives one frame per series",
       {"", q(R"(shop.sensors.find({}, {"_id": 0}))")},
       {{"name=", R"(time:timestamp[ns] | value:float64{"__metric":"temp"})", "2024-05-01T10:00:00Z | 20.5",
         "2024-05-01T10:01:00Z | 21"},
        {"name=", R"(time:timestamp[ns] | value:float64{"__metric":"hum"})", "2024-05-01T10:00:00Z | 40"}}},
      {"collections of the model's database",
       {"", R"j({"query": "other.things.find()", "database": "shop"})j", "collections"},
       {{"name=", "name:utf8", "events", "hosts", "orders", "readings.raw", "sensors"}},
       // The plugin keeps the server's order: FerretDB's is by name,
       // mongo-java-server's the order the collections were made in.
       {{{"name=", "name:utf8", "orders", "readings.raw", "events", "sensors", "hosts"}}}},
      {"a command result filtered by a selection path",
       {"", q(R"(admin.getLog({"args": "startupWarnings", "totalLinesWritten": 1}))")},
       {{"name=", "totalLinesWritten:float64", "2"}},
       // mongo-java-server keeps no start-up warnings.
       {{{"name=", "totalLinesWritten:float64", "0"}}}},
  };
  auto resp = queryEach(cases);
  json decoded = decode(resp);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string refId = std::to_string(i);
    ASSERT_EQ(resp.responses().count(refId), 1u);
    const auto& r = resp.responses().at(refId);
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.status(), 200);
    const auto& frames = onJava() && c.onJava ? *c.onJava : c.frames;
    ASSERT_EQ(r.frames_size(), static_cast<int>(frames.size()));
    for (size_t f = 0; f < frames.size(); ++f) {
      const json& desc = decoded[refId + "-" + std::to_string(f)];
      EXPECT_EQ(tableLines(desc), frames[f]);
      EXPECT_EQ(schemaMeta(desc, "refId"), refId);
    }
  }
}

// The macros reach the executed query string expanded in the plugin's zone.
TEST_P(QueryE2E, ExecutedQueryStringShowsTheExpandedMacros) {
  auto resp = query({{"A", q(R"(shop.orders.find({"ts": {"$gte": $__timeFrom}}))")}});
  json decoded = decode(resp);
  json meta = json::parse(schemaMeta(decoded["A-0"], "meta"));
  EXPECT_EQ(meta["executedQueryString"],
            R"(shop.orders.find({"ts": {"$gte": {"$date": "2024-05-01T11:30:00+02:00"}}}))");
}

// Result shapes whose exact columns belong to the server: statistics, the
// diagnostic commands, the database listing. A command the server lacks
// fails alone, with the server's error text.
TEST_P(QueryE2E, StatisticsCommandsAndListings) {
  struct Case {
    const char* name;
    Query query;
    std::vector<std::string> columns;  // some of the columns
    // The error on mongo-java-server, which lacks the command (empty: it has it).
    std::string javaError = {};
  };
  const Case cases[] = {
      {"collection statistics", {"", q("shop.orders.stats()")}, {"ns", "count"}},
      {"database statistics", {"", q("shop.stats()")}, {"db", "collections"}},
      {"buildInfo", {"", q("db.buildInfo()")}, {"version", "ok"}},
      {"serverStatus picked by path", {"", q(R"(db.serverStatus({"uptime": 1}))")}, {"uptime"}},
      {"connectionStatus", {"", q("db.connectionStatus()")}, {"ok"}, "no such command: 'connectionStatus'"},
      {"hostInfo", {"", q("db.hostInfo()")}, {"ok"}, "no such command: 'hostInfo'"},
      {"databases", {"", q(""), "databases"}, {"name"}},
  };
  auto resp = queryEach(cases);
  json decoded = decode(resp);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& r = resp.responses().at(std::to_string(i));
    ASSERT_EQ(r.frames_size(), 1);
    const json& desc = decoded[std::to_string(i) + "-0"];
    if (onJava() && !c.javaError.empty()) {
      EXPECT_EQ(r.error(), c.javaError);
      EXPECT_EQ(r.status(), 500);
      EXPECT_EQ(tableLines(desc), (std::vector<std::string>{"name=error", ""}));
      continue;
    }
    EXPECT_EQ(r.error(), "");
    ASSERT_FALSE(desc.contains("error")) << desc.dump();
    std::vector<std::string> names;
    for (const auto& f : desc["fields"]) names.push_back(f["name"]);
    for (const std::string& want : c.columns) EXPECT_THAT(names, ::testing::Contains(want));
    EXPECT_GE(desc["rows"].get<int>(), 1);
  }
  // The database listing names the seeded database.
  json dbs = decoded["6-0"];
  std::vector<std::string> names;
  for (const auto& v : dbs["columns"][0]) names.push_back(v);
  EXPECT_THAT(names, ::testing::Contains("shop"));
}

// Failures stay inside their query's response: the error frame, the error
// text and a status derived from it; the other queries of the request are
// answered, and a later query with the same refId replaces the earlier one.
TEST_P(QueryE2E, FailedQueriesAndDuplicateRefIds) {
  auto resp = query({
      {"A", q("shop.orders.find().limit(1)")},
      {"B", q("shop.orders.remove({})")},
      {"C", q("db.replSetGetStatus()")},
      {"D", q("shop.orders.find({a: })")},
      {"A", q(R"(shop.orders.find({}, {"item": 1, "_id": 0}).limit(2))")},
      {"E", R"({"query": 5})"},
  });
  ASSERT_EQ(resp.responses_size(), 5);
  json decoded = decode(resp);
  EXPECT_EQ(tableLines(decoded["A-0"]), (std::vector<std::string>{"name=", "item:utf8", "apple", "pear"}));

  struct Case {
    const char* refId;
    std::string error;
    bool errorFrame;
  };
  const Case cases[] = {
      {"B", "Invalid action - ", true},
      {"C", "", true},  // the server's own error text
      {"D", "error parsing find args - ", true},
      {"E", "could not read query: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refId);
    const auto& r = resp.responses().at(c.refId);
    EXPECT_THAT(r.error(), HasSubstr(c.error));
    EXPECT_NE(r.error(), "");
    EXPECT_EQ(r.status(), 500);
    if (c.errorFrame) {
      ASSERT_EQ(r.frames_size(), 1);
      EXPECT_EQ(tableLines(decoded[std::string(c.refId) + "-0"]), (std::vector<std::string>{"name=error", ""}));
    } else {
      EXPECT_EQ(r.frames_size(), 0);
    }
  }
}

// Queries that once ended the whole process: each now fails alone with a
// clear error, and the process goes on serving (TearDown checks it runs).
TEST_P(QueryE2E, MalformedQueriesFailAloneAndTheProcessLives) {
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"a":)";
    s += "1";
    s += std::string(static_cast<size_t>(levels), '}');
    return s;
  };
  // Deep enough to overflow the stack of a reader that recurses per level.
  const std::string deep = nested(100000);
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"empty collection", q("shop..find({})"), "Invalid namespace specified 'shop.'"},
      {"empty collection, aggregate", q("shop..aggregate([])"), "Invalid namespace specified 'shop.'"},
      {"empty collection, bracket form", q(R"j(shop[""].find({}))j"), "bad query - "},
      {"empty database", q(".orders.find({})"), "Invalid namespace specified '.orders'"},
      {"deep filter value", R"j({"query":"shop.orders.find({})","filter":{"key":"a","value":)j" + deep + "}}",
       "could not read query: json: JSON nested too deeply: more than 100 levels"},
      {"deep find argument", q("shop.orders.find(" + nested(5000) + ")"),
       "error parsing find args - JSON nested too deeply: more than 98 levels"},
      {"deep aggregate options", q("shop.orders.aggregate([{\"$match\": {}}], " + nested(1000) + ")"),
       "error parsing aggregate args - json: JSON nested too deeply: more than 99 levels"},
      {"deep collation", q("shop.orders.aggregate([], {\"collation\": " + nested(150) + "})"),
       "nested too deeply"},
      // The error quotes the bytes it read: they come back as U+FFFD.
      {"invalid UTF-8 in the query JSON", "{\"query\": \"shop.orders.fin\xff\xfe(\"}",
       "could not read query: json: parse error"},
  };
  std::vector<Query> queries;
  for (size_t i = 0; i < std::size(cases); ++i) queries.push_back({std::to_string(i), cases[i].json});
  queries.push_back({"ok", q("shop.orders.find().limit(1)")});
  grpc::Status st;
  auto resp = query(queries, &st);
  // The call itself succeeds: a strict decoder on the host side took every
  // string field (gRPC's own parser checks UTF-8 of proto3 strings).
  ASSERT_TRUE(st.ok()) << st.error_message();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& r = resp.responses().at(std::to_string(i));
    EXPECT_NE(r.error(), "");
    EXPECT_THAT(r.error(), HasSubstr(c.error));
  }
  EXPECT_EQ(resp.responses().at("ok").error(), "");
  EXPECT_EQ(resp.responses().at("ok").frames_size(), 1);
}

// The plugin sets no response limit of its own: a 20 MB result reaches a
// host that takes it. With the operator's limit set, a result beyond it fails
// with a clear error naming its size instead of failing the whole call in the
// host's transport.
TEST_P(QueryE2E, ResultBeyondTheResponseLimit) {
  std::vector<std::string> docs;
  const std::string blob(100000, 'x');
  for (int i = 0; i < 200; ++i) docs.push_back(R"({"_id": )" + std::to_string(i) + R"(, "blob": ")" + blob + R"("})");
  // Inserted in parts: one insert message must stay below the server's limit.
  for (size_t i = 0; i < docs.size(); i += 50) {
    std::vector<std::string> part(docs.begin() + i, docs.begin() + i + 50);
    ASSERT_TRUE(server()->Insert("big", "blobs", part).ok());
  }
  {
    auto wide = pluginv2::Data::NewStub(plugin_.Connect(64 * 1024 * 1024));
    std::swap(data_, wide);
    auto resp = query({{"A", q("big.blobs.find()")}, {"B", q("big.blobs.find().limit(2)")}});
    std::swap(data_, wide);
    EXPECT_EQ(resp.responses().at("A").error(), "");
    ASSERT_EQ(resp.responses().at("A").frames_size(), 1);
    EXPECT_GT(resp.responses().at("A").frames(0).size(), 20000000u);
  }
  testhost::PluginProcess capped;
  auto env = testhost::HostEnvironment();
  env["TZ"] = "CEST-2";
  env["CV_PLUGIN_MAX_RESPONSE_BYTES"] = "16777216";
  ASSERT_EQ(capped.Start(OMBREL_PLUGIN_EXE, env), "");
  ASSERT_TRUE(capped.WaitHandshake().has_value()) << capped.StderrText();
  auto cappedChannel = capped.Connect(16 * 1024 * 1024);
  auto cappedData = pluginv2::Data::NewStub(cappedChannel);
  std::swap(data_, cappedData);
  grpc::Status st;
  auto resp = query({{"A", q("big.blobs.find()")}, {"B", q("big.blobs.find().limit(2)")}}, &st);
  std::swap(data_, cappedData);
  testhost::Shutdown(cappedChannel);
  EXPECT_EQ(capped.WaitExit(), 0);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const auto& a = resp.responses().at("A");
  EXPECT_THAT(a.error(), ::testing::MatchesRegex(
                             "result too large: 200[0-9]{5} bytes of frames, the response limit is 16777216 bytes"));
  EXPECT_EQ(a.frames_size(), 1);
  const auto& b = resp.responses().at("B");
  EXPECT_EQ(b.error(), "");
  ASSERT_EQ(b.frames_size(), 1);
}

// A request whose deadline passes while its query reads a cursor: the call
// ends, the plugin stops reading and stays healthy for the next request.
// mongo-java-server (in memory, the whole result in one reply) answers a
// find of 5,000 such documents before the deadline: it gets ten times as many.
TEST_P(QueryE2E, DeadlineDuringARunningQuery) {
  const int count = onJava() ? 50000 : 5000;
  std::vector<std::string> docs;
  for (int i = 0; i < count; ++i) docs.push_back(R"({"_id": )" + std::to_string(i) + R"(, "v": )" + std::to_string(i) + "}");
  Error seeded = server()->InsertMany("many", "rows", docs);
  ASSERT_TRUE(seeded.ok()) << seeded.message();
  grpc::Status st;
  query({{"A", q("many.rows.find()")}}, &st, std::chrono::milliseconds(5));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  auto resp = query({{"A", q(R"(many.rows.find({"v": {"$lt": 3}}))")}});
  EXPECT_EQ(resp.responses().at("A").error(), "");
  json decoded = decode(resp);
  EXPECT_EQ(decoded["A-0"]["rows"], 3);
}

// Text columns that end in empty, null or missing cells: every frame reads
// back under pyarrow's full validation (offsets, UTF-8, buffer sizes) with
// the cells it should hold, small results again and again (what freed memory
// holds differs from run to run), and sorted results of 40,000, 100,000 and
// 300,000 documents whose last 40% lack the text; the process lives through
// all of them.
TEST_P(QueryE2E, TextColumnsEndingInEmptyCells) {
  ASSERT_TRUE(server()->Insert("probe", "empties", std::vector<std::string>(8, R"({"s": ""})")).ok());
  ASSERT_TRUE(server()->Insert("probe", "nulls", std::vector<std::string>(8, R"({"s": null})")).ok());
  std::vector<std::string> first(8, R"({"t": 1})");
  first[0] = R"({"s": "only", "t": 1})";
  ASSERT_TRUE(server()->Insert("probe", "first", first).ok());
  const struct {
    const char* query;
    const char* type;
    std::vector<std::string> cells;
  } small[] = {
      {R"(probe.empties.find({}, {"_id": 0}))", "utf8", std::vector<std::string>(8, "")},
      {R"(probe.nulls.find({}, {"_id": 0}))", "utf8", std::vector<std::string>(8, "null")},
      {R"(probe.first.find({}, {"_id": 0, "s": 1}))", "utf8",
       {"only", "null", "null", "null", "null", "null", "null", "null"}},
  };
  for (int run = 0; run < 8; ++run) {
    for (const auto& c : small) {
      SCOPED_TRACE(std::string(c.query) + " run " + std::to_string(run));
      auto resp = query({{"A", q(c.query)}});
      json d = decode(resp)["A-0"];
      ASSERT_FALSE(d.contains("error")) << d.dump();
      ASSERT_EQ(d["fields"][0]["name"], "s");
      std::vector<std::string> cells;
      for (const auto& v : d["columns"][0]) cells.push_back(testing::CellText(d["fields"][0]["type"], v));
      EXPECT_EQ(cells, c.cells);
    }
  }

  // s is there for n in [0, 24000), [40000, 60000) and [100000, 180000):
  // each of the three sorted results below ends in 40% without it.
  auto hasText = [](int n) { return n < 24000 || (n >= 40000 && n < 60000) || (n >= 100000 && n < 180000); };
  std::vector<std::string> docs;
  docs.reserve(300000);
  for (int n = 299999; n >= 0; --n) {
    std::string d = R"({"n": )" + std::to_string(n);
    if (hasText(n)) d += R"(, "s": "text-)" + std::to_string(n) + "\"";
    docs.push_back(d + "}");
  }
  for (size_t i = 0; i < docs.size(); i += 50000) {
    std::vector<std::string> part(docs.begin() + i, docs.begin() + std::min(docs.size(), i + 50000));
    Error seeded = server()->InsertMany("probe", "sparse", part);
    ASSERT_TRUE(seeded.ok()) << seeded.message();
  }
  auto wide = pluginv2::Data::NewStub(plugin_.Connect(64 * 1024 * 1024));
  std::swap(data_, wide);
  for (int rows : {40000, 100000, 300000}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    auto resp = query({{"A", q(R"(probe.sparse.find({"n": {"$lt": )" + std::to_string(rows) +
                                R"(}}, {"_id": 0}).sort({"n": 1}))")}},
                      nullptr, std::chrono::milliseconds(120000));
    ASSERT_TRUE(plugin_.running()) << plugin_.StderrText();
    ASSERT_EQ(resp.responses().at("A").error(), "");
    json d = decode(resp)["A-0"];
    ASSERT_FALSE(d.contains("error")) << d.dump().substr(0, 2000);
    ASSERT_EQ(d["rows"], rows);
    ASSERT_EQ(d["fields"][0]["name"], "n");
    ASSERT_EQ(d["fields"][1]["name"], "s");
    const json& ns = d["columns"][0];
    const json& ss = d["columns"][1];
    const std::string nType = d["fields"][0]["type"];
    const std::string sType = d["fields"][1]["type"];
    for (int row = 0; row < rows; ++row) {
      ASSERT_EQ(std::stod(testing::CellText(nType, ns[row])), row) << row;
      ASSERT_EQ(testing::CellText(sType, ss[row]), hasText(row) ? "text-" + std::to_string(row) : "null") << row;
    }
  }

  // Only the first document has a, only the last has b; sorted by a.
  docs.clear();
  for (int n = 0; n < 40000; ++n) {
    std::string d = R"({"n": )" + std::to_string(n);
    if (n == 0) d += R"(, "a": "first")";
    if (n == 39999) d += R"(, "b": "last")";
    docs.push_back(d + "}");
  }
  ASSERT_TRUE(server()->InsertMany("probe", "ends", docs).ok());
  auto resp = query({{"A", q(R"(probe.ends.find({}, {"_id": 0}).sort({"a": -1}))")}}, nullptr,
                    std::chrono::milliseconds(120000));
  ASSERT_TRUE(plugin_.running()) << plugin_.StderrText();
  ASSERT_EQ(resp.responses().at("A").error(), "");
  json d = decode(resp)["A-0"];
  ASSERT_FALSE(d.contains("error")) << d.dump().substr(0, 2000);
  ASSERT_EQ(d["rows"], 40000);
  std::map<std::string, size_t> texts;  // column -> its non-null cells
  for (size_t col = 0; col < d["fields"].size(); ++col) {
    for (const auto& v : d["columns"][col]) texts[d["fields"][col]["name"]] += v.is_string();
  }
  EXPECT_EQ(texts["a"], 1u);
  EXPECT_EQ(texts["b"], 1u);
  std::swap(data_, wide);
}

INSTANTIATE_TEST_SUITE_P(Servers, QueryE2E,
                         ::testing::Values(ServerKind::kFerretDB, ServerKind::kMongoJavaServer),
                         [](const ::testing::TestParamInfo<ServerKind>& info) { return ServerKindName(info.param); });

}  // namespace
}  // namespace ombrel::testmongo
