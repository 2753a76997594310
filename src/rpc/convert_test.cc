/*
 * Builds wire messages or model responses by hand, converts them and compares the outcome with
 * literal values. The tests from the wire cover copied fields, absent sub-messages, query order
 * and numbers at the 64-bit limits; those to the wire cover status codes, error texts, Arrow
 * frames and resource headers. wirePluginContext supplies a filled context to the first group,
 * oneFrame a small valid frame to the second. Each test builds its own messages, so they can run
 * in any order.
 */
#include "rpc/convert.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "encode/arrow.h"
#include "frame/field.h"
#include "frame/frame.h"
#include "rpc/query_data_proto_testing.h"

namespace ombrel::runtime {
namespace {

// The string values of the data source differ from one another, so a converter that mixes up two
// fields fails. Several tests compare against these literals, for example the id 42, so a change
// here must be followed there.
pluginv2::PluginContext wirePluginContext() {
  pluginv2::PluginContext p;
  p.set_orgid(3);
  p.set_pluginid("corvane-ombrel-datasource");
  auto* u = p.mutable_user();
  u->set_login("ada");
  u->set_name("Ada");
  u->set_email("ada@example.org");
  u->set_role("Admin");
  auto* ds = p.mutable_datasourceinstancesettings();
  ds->set_id(42);
  ds->set_uid("uid-42");
  ds->set_name("orders");
  ds->set_url("mongodb://db:27017");
  ds->set_user("reader");
  ds->set_database("shop");
  ds->set_basicauthenabled(true);
  ds->set_basicauthuser("basic");
  ds->set_jsondata(R"({"a":1})");
  (*ds->mutable_decryptedsecurejsondata())["password"] = "pw";
  // Deliberately not a whole second: a conversion that dropped the 123 milliseconds would fail the
  // nanosecond checks.
  ds->set_lastupdatedms(1700000000123);
  auto* app = p.mutable_appinstancesettings();
  app->set_jsondata("{}");
  // Zero is also what an unset field reads as; the sub-message counts as present because of the
  // mutable call above.
  app->set_lastupdatedms(0);
  return p;
}

TEST(ConvertFromWire, PluginContextFieldByField) {
  PluginContext c = PluginContextFromProto(wirePluginContext());
  EXPECT_EQ(c.OrgID, 3);
  EXPECT_EQ(c.PluginID, "corvane-ombrel-datasource");
  // ASSERT rather than EXPECT, since the next lines dereference the pointer and a null one would
  // crash the test program instead of failing one test.
  ASSERT_TRUE(c.User);
  EXPECT_EQ(c.User->Login, "ada");
  EXPECT_EQ(c.User->Email, "ada@example.org");
  EXPECT_EQ(c.User->Role, "Admin");
  ASSERT_TRUE(c.AppInstanceSettings);
  EXPECT_EQ(c.AppInstanceSettings->Updated.UnixNanos(), 0) << "0 ms is the Unix epoch";
  ASSERT_TRUE(c.DataSourceInstanceSettings);
  const auto& ds = *c.DataSourceInstanceSettings;
  EXPECT_EQ(ds.ID, 42);
  EXPECT_EQ(ds.UID, "uid-42");
  EXPECT_EQ(ds.Type, "corvane-ombrel-datasource") << "the type comes from the plugin id";
  EXPECT_EQ(ds.Name, "orders");
  EXPECT_EQ(ds.URL, "mongodb://db:27017");
  EXPECT_EQ(ds.User, "reader");
  EXPECT_EQ(ds.Database, "shop");
  EXPECT_TRUE(ds.BasicAuthEnabled);
  EXPECT_EQ(ds.BasicAuthUser, "basic");
  EXPECT_EQ(ds.JSONData, R"({"a":1})");
  ASSERT_TRUE(ds.DecryptedSecureJSONData);
  EXPECT_EQ(ds.DecryptedSecureJSONData->at("password"), "pw");
  EXPECT_EQ(ds.Updated.UnixNanos(), 1700000000123000000);
  EXPECT_EQ(ds.Updated.nsec, 123000000) << "the last three digits are the milliseconds";
  // The zone needs a check of its own: the nanosecond count is the same in every zone.
  EXPECT_EQ(ds.Updated.zone, Zone::Local());
}

TEST(ConvertFromWire, AbsentPartsStayAbsentAndNeverFail) {
  // No plugin context at all: an empty context, no user, no settings.
  pluginv2::QueryDataRequest wire;
  wire.add_queries()->set_refid("A");  // and a query without a time range
  QueryDataRequest req = QueryDataRequestFromProto(wire);
  EXPECT_EQ(req.PluginContext.OrgID, 0);
  EXPECT_EQ(req.PluginContext.PluginID, "");
  EXPECT_FALSE(req.PluginContext.User);
  EXPECT_FALSE(req.PluginContext.AppInstanceSettings);
  EXPECT_FALSE(req.PluginContext.DataSourceInstanceSettings);
  // Checks for an unset optional, which is not the same as an empty map; the health request below
  // expects the opposite.
  EXPECT_FALSE(req.Headers.has_value());
  ASSERT_EQ(req.Queries.size(), 1u);
  EXPECT_EQ(req.Queries[0].TimeRange.From.UnixNanos(), 0) << "an absent range reads as the epoch";
  EXPECT_EQ(req.Queries[0].TimeRange.To.UnixNanos(), 0);
  EXPECT_EQ(req.Queries[0].TimeRange.Duration().count(), 0);

  // Health requests always get a headers map.
  CheckHealthRequest health = CheckHealthRequestFromProto(pluginv2::CheckHealthRequest());
  ASSERT_TRUE(health.Headers.has_value());
  EXPECT_TRUE(health.Headers->empty());
}

TEST(ConvertFromWire, QueriesInOrderWithIntervalsAndHeaders) {
  pluginv2::QueryDataRequest wire;
  *wire.mutable_plugincontext() = wirePluginContext();
  (*wire.mutable_headers())["http_X-Custom"] = "c";
  (*wire.mutable_headers())["Authorization"] = "Bearer t";
  (*wire.mutable_headers())["other"] = "ignored";
  // B comes before A so that a conversion that sorted by RefID would fail.
  for (const char* ref : {"B", "A"}) {
    auto* q = wire.add_queries();
    q->set_refid(ref);
    q->set_querytype("table");
    q->set_maxdatapoints(500);
    q->set_intervalms(1000);
    // A start before the epoch: -1500 ms is -1500000000 ns, and the span up to 2500 ms is 4000 ms,
    // the four seconds checked below.
    q->mutable_timerange()->set_fromepochms(-1500);
    q->mutable_timerange()->set_toepochms(2500);
    q->set_json(R"q({"queryText":"db.c.find({})"})q");
  }
  QueryDataRequest req = QueryDataRequestFromProto(wire);
  ASSERT_EQ(req.Queries.size(), 2u);
  EXPECT_EQ(req.Queries[0].RefID, "B");
  EXPECT_EQ(req.Queries[1].RefID, "A");
  const DataQuery& q = req.Queries[0];
  EXPECT_EQ(q.QueryType, "table");
  EXPECT_EQ(q.MaxDataPoints, 500);
  EXPECT_EQ(q.Interval, std::chrono::seconds(1));
  EXPECT_EQ(q.TimeRange.From.UnixNanos(), -1500000000);
  EXPECT_EQ(q.TimeRange.Duration(), std::chrono::seconds(4));
  EXPECT_EQ(q.JSON, R"q({"queryText":"db.c.find({})"})q");
  // The conversion keeps all three wire entries. Selection happens only in GetHTTPHeaders, which
  // drops "other" and strips the "http_" prefix from "http_X-Custom".
  EXPECT_EQ(req.Headers->size(), 3u);
  HTTPHeaders h = req.GetHTTPHeaders();
  EXPECT_EQ(h, (HTTPHeaders{{"Authorization", {"Bearer t"}}, {"X-Custom", {"c"}}}));
}

// Host input at the 64-bit limits saturates instead of overflowing (the
// sanitizer build stops on signed overflow); the instants still print.
TEST(ConvertFromWire, ExtremeIntervalsAndTimeRanges) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t intervalMs, fromMs, toMs;
    Duration wantInterval;
  };
  // The third and fourth rows sit on either side of the saturation limit: 9223372036855 ms is the
  // first value that becomes Duration::max(), while -9223372036854 ms is the last negative one
  // that still converts exactly. The second row also runs its time range backwards.
  const Case cases[] = {
      {kMax, kMin, kMax, Duration::max()},
      {kMin, kMax, kMin, Duration::min()},
      {kMax / 1000000 + 1, kMin, kMin, Duration::max()},
      {-(kMax / 1000000), 0, kMax, std::chrono::milliseconds(-(kMax / 1000000))},
      {1000, -1, 1, std::chrono::seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.intervalMs) + " " + std::to_string(c.fromMs) + " " + std::to_string(c.toMs));
    pluginv2::DataQuery wire;
    wire.set_intervalms(c.intervalMs);
    // No expectation follows for this value; it only has to pass through the conversion without
    // trouble.
    wire.set_maxdatapoints(kMin);
    wire.mutable_timerange()->set_fromepochms(c.fromMs);
    wire.mutable_timerange()->set_toepochms(c.toMs);
    DataQuery q = DataQueryFromProto(wire);
    EXPECT_EQ(q.Interval, c.wantInterval);
    // Compared in milliseconds because the nanoseconds of the extreme instants do not fit in 64
    // bits.
    EXPECT_EQ(q.TimeRange.From.UnixMillisFloor(), c.fromMs);
    EXPECT_EQ(q.TimeRange.To.UnixMillisFloor(), c.toMs);
    auto span = q.TimeRange.Duration();
    // Only the sign is checked, since the true distance between the extreme ends is too large for
    // a Duration. Equal ends, as in the third row, belong to the first branch.
    if (c.toMs >= c.fromMs) {
      EXPECT_GE(span.count(), 0);
    } else {
      EXPECT_LT(span.count(), 0);
    }
    // The text itself is not pinned down, only that formatting such distant years yields
    // something.
    EXPECT_FALSE(q.TimeRange.From.Rfc3339Nano().empty());
    EXPECT_FALSE(q.TimeRange.To.String().empty());
  }
}

// Every string field of a response is valid UTF-8, whatever the error text
// quotes: a strict reader refuses the whole message otherwise.
TEST(ConvertToWire, ErrorTextsAreValidUtf8) {
  QueryDataResponse resp;
  // The bytes ff and fe never occur in UTF-8, and each becomes its own replacement character, ef
  // bf bd, in the expected text. The pair c3 a9 is a valid character and must survive unchanged.
  resp.Responses["A"] = DataResponse{{}, Error::New("bad query - db.c\xff\xfe.find({\"caf\xc3\xa9\": 1})"), Status{}};
  auto wire = QueryDataResponseToProto(resp);
  ASSERT_TRUE(wire.ok()) << wire.error().message();
  EXPECT_EQ(wire->responses().at("A").error(),
            "bad query - db.c\xef\xbf\xbd\xef\xbf\xbd.find({\"caf\xc3\xa9\": 1})");
  std::string bytes;
  // The round trip sends the text through the protobuf parser as well, beyond comparing the string
  // in memory.
  ASSERT_TRUE(wire->SerializeToString(&bytes));
  pluginv2::QueryDataResponse back;
  EXPECT_TRUE(back.ParseFromString(bytes));
}

TEST(ConvertFromWire, ResourceAndStreamRequests) {
  pluginv2::CallResourceRequest wire;
  *wire.mutable_plugincontext() = wirePluginContext();
  wire.set_path("p/q");
  wire.set_method("POST");
  wire.set_url("/api/p/q?x=1");
  // The explicit length keeps the zero byte and what follows it; built from the bare literal, the
  // string would end after "b".
  wire.set_body(std::string("b\0dy", 4));
  auto* list = (*wire.mutable_headers())["accept"].mutable_values();
  list->Add("a/b");
  list->Add("c/d");
  CallResourceRequest req = CallResourceRequestFromProto(wire);
  EXPECT_EQ(req.Path, "p/q");
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.URL, "/api/p/q?x=1");
  EXPECT_EQ(req.Body, std::string("b\0dy", 4));
  EXPECT_EQ(req.Headers.at("accept"), (std::vector<std::string>{"a/b", "c/d"}));
  // The lookup ignores case, since the stored key is "accept", and it returns the first of the two
  // values.
  EXPECT_EQ(req.GetHTTPHeader("Accept"), "a/b");
  EXPECT_EQ(req.PluginContext.DataSourceInstanceSettings->ID, 42);

  // This request has no plugin context, so the settings pointer checked at the end must be null.
  pluginv2::RunStreamRequest run;
  run.set_path("live/1");
  run.set_data("{}");
  RunStreamRequest r = RunStreamRequestFromProto(run);
  EXPECT_EQ(r.Path, "live/1");
  EXPECT_EQ(r.Data, "{}");
  EXPECT_FALSE(r.PluginContext.DataSourceInstanceSettings);
}

// A valid frame with one column of three rows. Its RefID is left unset, which the test of
// filled-in ids relies on.
Frame oneFrame(std::string name) {
  return NewFrame(std::move(name), NewField("v", std::nullopt, std::vector<int64_t>{1, 2, 3}));
}

// A usable status is kept, with or without an error. Otherwise the error decides: a refused
// connection gives 502 even when wrapped, a timeout 504, anything else here 500. With no error
// either, status 0 becomes 200, but 700 is not replaced by 200: the wire field stays 0.
TEST(ConvertToWire, StatusRules) {
  struct Case {
    const char* name;
    int status;
    Error error;
    int wantStatus;
    const char* wantError;
  };
  const Case cases[] = {
      {"no status, no error", 0, Error(), 200, ""},
      {"valid status kept with its error", 404, Error::New("not here"), 404, "not here"},
      {"derived from a wrapped refused connection", 0,
       Error::Wrap("query", Error::System(ECONNREFUSED, "connect: connection refused")), 502,
       "query: connect: connection refused"},
      {"derived from a timeout", 0, Error::Timeout("context deadline exceeded"), 504,
       "context deadline exceeded"},
      {"plain error is 500", 0, Error::New("boom"), 500, "boom"},
      {"invalid status with an error is derived", 700, Error::New("boom"), 500, "boom"},
      {"invalid status without an error is left out", 700, Error(), 0, ""},
      {"valid status without an error", 201, Error(), 201, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryDataResponse resp;
    resp.Responses["A"] = DataResponse{{}, c.error, Status{c.status}};
    auto wire = QueryDataResponseToProto(resp);
    // Stops the test here, because the lines below read through wire and a failed result holds no
    // message.
    ASSERT_TRUE(wire.ok()) << wire.error().message();
    const auto& dr = wire->responses().at("A");
    EXPECT_EQ(dr.status(), c.wantStatus);
    EXPECT_EQ(dr.error(), c.wantError);
    EXPECT_EQ(dr.frames_size(), 0);
  }
}

TEST(ConvertToWire, FramesAreArrowFilesWithTheirRefIdFilledIn) {
  QueryDataResponse resp;
  Frame keeps = oneFrame("keeps");
  keeps.RefID = "own";
  // The list copies keeps, so the later checks must read the frames inside resp, not this local
  // variable.
  resp.Responses["A"].Frames = {oneFrame("first"), oneFrame("second"), keeps};
  resp.Responses["B"].Frames = {oneFrame("other")};
  auto wire = QueryDataResponseToProto(resp);
  ASSERT_TRUE(wire.ok()) << wire.error().message();
  ASSERT_EQ(wire->responses().size(), 2u);

  const auto& a = wire->responses().at("A");
  ASSERT_EQ(a.frames_size(), 3);
  // The first two frames have no RefID and take the key of their response; the third keeps its
  // own.
  const char* wantRef[] = {"A", "A", "own"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Read after the conversion, which writes the RefID into the frames of resp. The expected
    // bytes below are therefore encoded from a frame that already has its id.
    const Frame& f = resp.Responses["A"].Frames[static_cast<size_t>(i)];
    EXPECT_EQ(f.RefID, wantRef[i]) << "the frame itself is updated";
    auto expected = MarshalArrow(f);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(a.frames(i), *expected) << "in list order";
    // The Arrow file format opens with this marker; the Arrow stream format does not.
    EXPECT_EQ(a.frames(i).substr(0, 6), "ARROW1");
  }
  EXPECT_EQ(resp.Responses["B"].Frames[0].RefID, "B");
}

// Response A is valid and B is not, as its columns have two rows and one. The conversion must
// return an error for both together instead of a message that holds only A.
TEST(ConvertToWire, EncodingErrorFailsTheWholeResponse) {
  QueryDataResponse resp;
  resp.Responses["A"].Frames = {oneFrame("fine")};
  Frame bad = NewFrame("bad", NewField("a", std::nullopt, std::vector<int64_t>{1, 2}),
                       NewField("b", std::nullopt, std::vector<int64_t>{1}));
  resp.Responses["B"].Frames = {bad};
  auto wire = QueryDataResponseToProto(resp);
  ASSERT_FALSE(wire.ok());
  // Searches for a part of the text, so words added around it do not break the test.
  EXPECT_NE(wire.error().message().find("frame has different field lengths"), std::string::npos)
      << wire.error().message();
}

TEST(ConvertToWire, ResourceResponse) {
  CallResourceResponse r{418, {{"Content-Type", {"text/plain"}}, {"X-Two", {"1", "2"}}}, "teapot"};
  pluginv2::CallResourceResponse wire = CallResourceResponseToProto(r);
  EXPECT_EQ(wire.code(), 418);
  EXPECT_EQ(wire.body(), "teapot");
  ASSERT_EQ(wire.headers().size(), 2u);
  EXPECT_EQ(wire.headers().at("X-Two").values_size(), 2);
  // Indexes start at zero, so this is the second value: both values arrive, in their original
  // order.
  EXPECT_EQ(wire.headers().at("X-Two").values(1), "2");
}

}  // namespace
}  // namespace ombrel::runtime
