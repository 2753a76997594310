// Requests through the plugin process to data source instances and back:
// the test host starts the routing test plugin (the real data source entry
// with a scriptable instance factory, see test_datasource_plugin.cc) or the
// shipped executable, and talks to it over the announced socket.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "encode/arrow.h"
#include "frame/field.h"
#include "frame/frame.h"
#include "proto/backend.grpc.pb.h"
#include "test_host.h"

namespace ombrel::testhost {
namespace {

using nlohmann::json;

const char* const kPluginId = "corvane-ombrel-datasource";
// Compared word for word on two roads: as the gRPC error message of a query and as the message of
// a health response.
const char* const kNoSettings = "data source instance settings cannot be nil";

// Equal arguments give equal contexts, so tests rebuild a context to reach the same instance again
// instead of keeping one. The uid follows from the id: 7 gives "uid-7".
pluginv2::PluginContext pluginContext(int64_t id, int64_t updatedMs = 1000, const std::string& url = "mongodb://a",
                                      const std::string& jsonData = "{}") {
  pluginv2::PluginContext p;
  p.set_orgid(1);
  p.set_pluginid(kPluginId);
  auto* ds = p.mutable_datasourceinstancesettings();
  ds->set_id(id);
  ds->set_uid("uid-" + std::to_string(id));
  ds->set_url(url);
  ds->set_jsondata(jsonData);
  // The instance for an id is rebuilt when this value differs from the one it was built with. A
  // changed url with the same time still reaches the old instance.
  ds->set_lastupdatedms(updatedMs);
  return p;
}

// Runs one plugin process per test. A test calls start() itself instead of relying on SetUp,
// because the executable and environment differ between tests and are fixed at launch.
class RoutingE2E : public ::testing::Test {
 protected:
  // Has to return void, since the ASSERT macros leave the function with a plain return.
  void start(const char* exe = OMBREL_ROUTING_PLUGIN_EXE, std::map<std::string, std::string> env = HostEnvironment()) {
    ASSERT_EQ(plugin_.Start(exe, env), "");
    // The socket to connect to is announced in the handshake, so Connect() has to come after this
    // wait.
    ASSERT_TRUE(plugin_.WaitHandshake().has_value()) << plugin_.StderrText();
    channel_ = plugin_.Connect();
    data_ = pluginv2::Data::NewStub(channel_);
    diag_ = pluginv2::Diagnostics::NewStub(channel_);
  }
  void TearDown() override {
    // The channel is set only once the process has started and shaken hands, so a failed start
    // skips these checks. The running check comes before Shutdown; after it, a crash during the
    // test could not be told from the requested exit.
    if (channel_) {
      EXPECT_TRUE(plugin_.running()) << "the plugin ended: " << plugin_.StderrText();
      Shutdown(channel_);
      EXPECT_EQ(plugin_.WaitExit(), 0);
    }
  }

  // The health message of the instance for context (parsed), or the failure.
  json health(const pluginv2::PluginContext& context, const std::vector<std::pair<std::string, std::string>>& md = {},
              std::map<std::string, std::string> headers = {}) {
    // The result has one of three shapes: {"grpcError"} when the call failed, {"status",
    // "message"} when the plugin answered with something other than OK, or the parsed message of
    // the instance. Tests therefore look for "instance" before they read it.
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = context;
    // Headers travel inside the request message, while md goes out as gRPC metadata on the client
    // context. The tenant id takes the second way.
    for (auto& [k, v] : headers) (*req.mutable_headers())[k] = v;
    pluginv2::CheckHealthResponse resp;
    auto ctx = ContextWithTimeout();
    for (const auto& [k, v] : md) ctx->AddMetadata(k, v);
    grpc::Status st = diag_->CheckHealth(ctx.get(), req, &resp);
    if (!st.ok()) return {{"grpcError", st.error_message()}};
    if (resp.status() != pluginv2::CheckHealthResponse::OK) return {{"status", resp.status()}, {"message", resp.message()}};
    // Throws on text that is not JSON, the empty string included, so this helper suits only
    // plugins whose OK message is JSON.
    return json::parse(resp.message());
  }

  // Hands the status back unjudged, because many callers expect a failure. The timeout becomes the
  // deadline of the call.
  grpc::Status query(const pluginv2::QueryDataRequest& req, pluginv2::QueryDataResponse* resp,
                     milliseconds timeout = milliseconds(5000)) {
    auto ctx = ContextWithTimeout(timeout);
    return data_->QueryData(ctx.get(), req, resp);
  }

  std::string collectMetrics() {
    pluginv2::CollectMetricsResponse resp;
    auto ctx = ContextWithTimeout();
    grpc::Status st = diag_->CollectMetrics(ctx.get(), pluginv2::CollectMetricsRequest(), &resp);
    // Not fatal, as a function that returns a value cannot use ASSERT. After a failure the caller
    // goes on with whatever the response holds.
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.metrics().prometheus();
  }

  // Declared before the channel and the stubs, so it is destroyed after them.
  PluginProcess plugin_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diag_;
};

TEST_F(RoutingE2E, ResponsesCarryArrowFramesAndStatuses) {
  start();
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext(7);
  struct Q {
    const char* refId;
    const char* json;
  };
  for (Q q : {Q{"A", "{}"}, Q{"B", R"({"error":"no such collection","status":404})"}, Q{"C", R"({"refused":true})"},
              Q{"D", R"({"status":700})"}, Q{"E", R"({"error":"plain"})"}}) {
    auto* wq = req.add_queries();
    wq->set_refid(q.refId);
    wq->set_json(q.json);
    wq->set_querytype("table");
    wq->set_maxdatapoints(500);
    wq->set_intervalms(1000);
    // The range spans 3600000 ms, one hour. The odd 123 ms at both ends would be lost if a step
    // rounded to seconds, and the from_ms and to_ms fields below would then differ.
    wq->mutable_timerange()->set_fromepochms(1700000000123);
    wq->mutable_timerange()->set_toepochms(1700003600123);
  }
  pluginv2::QueryDataResponse resp;
  grpc::Status st = query(req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.responses_size(), 5);

  struct Want {
    const char* refId;
    int status;
    const char* error;
  };
  // A has no error and gets 200. B keeps its own 404, E names no status and gets 500, and the
  // refused connection of C turns into 502 with a "query: " prefix. The 700 of D arrives as 0
  // without an error text.
  for (Want w : {Want{"A", 200, ""}, Want{"B", 404, "no such collection"},
                 Want{"C", 502, "query: connect: connection refused"}, Want{"D", 0, ""}, Want{"E", 500, "plain"}}) {
    SCOPED_TRACE(w.refId);
    // Responses are keyed by refId, so the order in which they were produced plays no part.
    const auto& dr = resp.responses().at(w.refId);
    EXPECT_EQ(dr.status(), w.status);
    EXPECT_EQ(dr.error(), w.error);
  }

  // The frame of A, as the plugin's own encoder writes the frame the instance
  // built (refId filled in from the query).
  const auto& a = resp.responses().at("A");
  ASSERT_EQ(a.frames_size(), 1);
  // The magic bytes that open the Arrow file format.
  EXPECT_EQ(a.frames(0).substr(0, 6), "ARROW1");
  // The number is given out inside the plugin, so it has to be asked for. The same id and update
  // time lead to the instance that answered the query, which put this number in the first field.
  const int64_t instance = health(pluginContext(7))["instance"];
  Frame expected = NewFrame("echo", NewField("instance", std::nullopt, std::vector<int64_t>{instance}),
                            NewField("from_ms", std::nullopt, std::vector<int64_t>{1700000000123}),
                            NewField("to_ms", std::nullopt, std::vector<int64_t>{1700003600123}),
                            NewField("interval_ms", std::nullopt, std::vector<int64_t>{1000}),
                            NewField("max_data_points", std::nullopt, std::vector<int64_t>{500}),
                            NewField("query_type", std::nullopt, std::vector<std::string>{"table"}));
  // Has to be set before encoding, since the comparison covers the whole output.
  expected.RefID = "A";
  auto bytes = MarshalArrow(expected);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  // A byte comparison: the names, types and order of the fields above must match what the test
  // instance builds, so a change there needs the same change here.
  EXPECT_EQ(a.frames(0), *bytes);
}

TEST_F(RoutingE2E, OneInstancePerDataSourceAndTenant) {
  start();
  json first = health(pluginContext(1));
  ASSERT_TRUE(first.contains("instance")) << first;
  const int64_t one = first["instance"];
  EXPECT_EQ(first["type"], kPluginId) << "the type comes from the plugin id";
  EXPECT_EQ(first["tenant"], "");
  EXPECT_EQ(first["hasDeadline"], true);

  struct Case {
    const char* name;
    pluginv2::PluginContext context;
    std::vector<std::pair<std::string, std::string>> md;
    // The value -2 stands for the instance remembered in tenantT.
    int64_t wantInstance;  // relative to one; -1: a new one
  };
  // The cases share one process and depend on their order. If one is 1, the expected numbers are
  // 1, 2, 1, 3, 3, 4, 1: an empty tenant falls back to the first instance, and tenants t and u get
  // their own although the data source is the same.
  std::vector<Case> cases = {
      {"same data source again", pluginContext(1), {}, one},
      {"other data source", pluginContext(2), {}, -1},
      {"empty tenant is no tenant", pluginContext(1), {{"tenantid", ""}}, one},
      {"tenant t", pluginContext(1), {{"tenantid", "t"}}, -1},
      {"tenant t again", pluginContext(1), {{"tenantid", "t"}}, -2},  // the one made by "tenant t"
      {"tenant u", pluginContext(1), {{"tenantid", "u"}}, -1},
      {"changed url, same update time", pluginContext(1, 1000, "mongodb://b"), {}, one},
  };
  int64_t newest = one;
  int64_t tenantT = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json got = health(c.context, c.md);
    ASSERT_TRUE(got.contains("instance")) << got;
    int64_t n = got["instance"];
    if (c.wantInstance == -1) {
      // Exactly one more than the last new number also shows that the lookups in between built
      // nothing.
      EXPECT_EQ(n, newest + 1) << "a new instance";
      newest = n;
      if (std::string(c.name) == "tenant t") tenantT = n;
    } else if (c.wantInstance == -2) {
      EXPECT_EQ(n, tenantT);
    } else {
      EXPECT_EQ(n, c.wantInstance);
    }
    // A case carries at most one metadata pair, and that pair is the tenant.
    std::string tenant = c.md.empty() ? "" : c.md[0].second;
    EXPECT_EQ(got["tenant"], tenant);
  }
  EXPECT_EQ(health(pluginContext(1, 1000, "mongodb://b"))["url"], "mongodb://a") << "the cached instance";

  // Saved again (any other update time, also an older one): a new instance
  // built from the new settings.
  json newer = health(pluginContext(1, 2000, "mongodb://c"));
  EXPECT_EQ(newer["instance"], newest + 1);
  EXPECT_EQ(newer["url"], "mongodb://c");
  EXPECT_EQ(newer["updatedMs"], 2000);
  json older = health(pluginContext(1, 500, "mongodb://d"));
  // 500 lies below both earlier update times, so the check is for a different time and not for a
  // later one. With newest at 4, the two saves give 5 and 6.
  EXPECT_EQ(older["instance"], newest + 2);
  EXPECT_EQ(older["url"], "mongodb://d");
}

TEST_F(RoutingE2E, HeadersReachTheInstanceContext) {
  start();
  json got = health(pluginContext(3), {}, {{"http_X-Custom-Org", "9"}, {"authorization", "Bearer x"}, {"other", "o"}});
  ASSERT_TRUE(got.contains("forwarded")) << got;
  // The "http_" prefix is dropped, "authorization" comes back in canonical case, and "other" is
  // not forwarded. Comparing the whole array is what proves the last point.
  EXPECT_EQ(got["forwarded"], json::parse(R"([{"Authorization":["Bearer x"],"X-Custom-Org":["9"]}])"));
  // The same cached instance, now called without headers: they belong to a single call and do not
  // stay with the instance.
  EXPECT_EQ(health(pluginContext(3))["forwarded"], json::array());
}

TEST_F(RoutingE2E, MissingPartsAndFailingFactories) {
  start();
  // No plugin context at all, or one without data source settings.
  for (bool withContext : {false, true}) {
    SCOPED_TRACE(withContext);
    pluginv2::QueryDataRequest req;
    // Leaves the data source settings unset, which must give the same error as no context at all.
    if (withContext) req.mutable_plugincontext()->set_pluginid(kPluginId);
    req.add_queries()->set_refid("A");
    pluginv2::QueryDataResponse resp;
    grpc::Status st = query(req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), kNoSettings);
    EXPECT_EQ(resp.responses_size(), 0);
    // health() sets the context field even when this one is empty, so the pass with false sends an
    // empty context here, whereas the query above sends none.
    pluginv2::PluginContext ctx;
    if (withContext) ctx.set_pluginid(kPluginId);
    json h = health(ctx);
    // The lookup failure is reported inside a successful health response. Had the call itself
    // failed, health() would have returned "grpcError" and no status.
    EXPECT_EQ(h["status"], pluginv2::CheckHealthResponse::ERROR) << h;
    EXPECT_EQ(h["message"], kNoSettings);
  }

  // A query without a time range reads as the epoch range.
  {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pluginContext(4);
    req.add_queries()->set_refid("A");
    pluginv2::QueryDataResponse resp;
    ASSERT_TRUE(query(req, &resp).ok());
    EXPECT_EQ(resp.responses().at("A").status(), 200);
    EXPECT_EQ(resp.responses().at("A").frames_size(), 1);
  }

  // A factory that fails: the same error for every call, until settings come
  // for which it succeeds.
  auto failing = pluginContext(5, 1000, "mongodb://a", R"({"factoryError":"error reading settings: bad"})");
  // The second round shows that a repeated call still gets the factory's own text.
  for (int i = 0; i < 2; ++i) {
    json h = health(failing);
    EXPECT_EQ(h["status"], pluginv2::CheckHealthResponse::ERROR);
    EXPECT_EQ(h["message"], "error reading settings: bad");
    // Has no queries at all, so the error must come from obtaining the instance and not from
    // answering a query.
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = failing;
    pluginv2::QueryDataResponse resp;
    grpc::Status st = query(req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "error reading settings: bad");
  }
  // Same id and update time as the failing context, but different JSON. A cached instance would
  // ignore such a change, so success here shows that the failure was not kept.
  EXPECT_TRUE(health(pluginContext(5, 1000))["instance"].is_number());

  // A handler error fails the whole call with its text.
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext(5, 1000);
  // Unlike "error" in the first test, which marks the response of one query, "fail" leaves the
  // caller with a failed call.
  req.add_queries()->set_json(R"({"fail":"exploded"})");
  pluginv2::QueryDataResponse resp;
  grpc::Status st = query(req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "exploded");
}

TEST_F(RoutingE2E, HandlersOfferedByNoInstanceAreUnimplemented) {
  start();
  // The text is checked along with the code, because the code alone would also fit a service that
  // is not registered, as in WithoutHandlers.
  const std::string unimplemented = "unimplemented";
  auto ctx7 = pluginContext(7);
  {
    auto stub = pluginv2::Resource::NewStub(channel_);
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = ctx7;
    auto ctx = ContextWithTimeout();
    auto reader = stub->CallResource(ctx.get(), req);
    pluginv2::CallResourceResponse msg;
    // On a server stream, a false Read only says that no message came. The reason is available
    // from Finish.
    EXPECT_FALSE(reader->Read(&msg));
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), unimplemented);
  }
  auto stream = pluginv2::Stream::NewStub(channel_);
  std::vector<grpc::Status> statuses;
  {
    pluginv2::SubscribeStreamRequest req;
    *req.mutable_plugincontext() = ctx7;
    pluginv2::SubscribeStreamResponse resp;
    auto ctx = ContextWithTimeout();
    statuses.push_back(stream->SubscribeStream(ctx.get(), req, &resp));
  }
  {
    pluginv2::PublishStreamRequest req;
    *req.mutable_plugincontext() = ctx7;
    pluginv2::PublishStreamResponse resp;
    auto ctx = ContextWithTimeout();
    statuses.push_back(stream->PublishStream(ctx.get(), req, &resp));
  }
  {
    pluginv2::RunStreamRequest req;
    *req.mutable_plugincontext() = ctx7;
    auto ctx = ContextWithTimeout();
    auto reader = stream->RunStream(ctx.get(), req);
    pluginv2::StreamPacket p;
    EXPECT_FALSE(reader->Read(&p));
    statuses.push_back(reader->Finish());
  }
  for (const grpc::Status& st : statuses) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), unimplemented);
  }
}

TEST_F(RoutingE2E, WithoutHandlers) {
  auto env = HostEnvironment();
  // Has to be in place before start(), as the process receives its environment at launch.
  env["ROUTING_TEST_NO_HANDLERS"] = "1";
  start(OMBREL_ROUTING_PLUGIN_EXE, env);
  pluginv2::CheckHealthResponse hresp;
  auto hctx = ContextWithTimeout();
  pluginv2::CheckHealthRequest hreq;
  *hreq.mutable_plugincontext() = pluginContext(1);
  // Calls the stub directly, because the expected message is empty and health() would try to parse
  // it as JSON.
  ASSERT_TRUE(diag_->CheckHealth(hctx.get(), hreq, &hresp).ok());
  EXPECT_EQ(hresp.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(hresp.message(), "");

  // Services without a handler are not offered at all (the answers of an
  // adapter without a handler, 501 and "not implemented", are for adapters
  // built without one; see rpc/adapters_test.cc).
  auto resource = pluginv2::Resource::NewStub(channel_);
  auto rctx = ContextWithTimeout();
  // The request carries no plugin context. Were the service offered and an instance looked up, the
  // missing settings would give a different error than UNIMPLEMENTED.
  auto reader = resource->CallResource(rctx.get(), pluginv2::CallResourceRequest());
  pluginv2::CallResourceResponse msg;
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);

  auto stream = pluginv2::Stream::NewStub(channel_);
  pluginv2::SubscribeStreamResponse sresp;
  auto sctx = ContextWithTimeout();
  EXPECT_EQ(stream->SubscribeStream(sctx.get(), pluginv2::SubscribeStreamRequest(), &sresp).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  pluginv2::QueryDataResponse qresp;
  EXPECT_EQ(query(pluginv2::QueryDataRequest(), &qresp).error_code(), grpc::StatusCode::UNIMPLEMENTED);

  // The "Serving plugin" record names only the diagnostics server.
  auto serving = plugin_.WaitForMessage("Serving plugin");
  ASSERT_TRUE(serving.has_value());
  EXPECT_EQ((*serving)["plugins"], json::array({"diagnostics"}));
}

TEST_F(RoutingE2E, TheInstanceSeesTheHostGiveUp) {
  start();
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext(8);
  req.add_queries()->set_json(R"({"waitMs":10000})");
  pluginv2::QueryDataResponse resp;
  auto began = std::chrono::steady_clock::now();
  // The host gives up after 300 ms, while the query asks the instance to wait for 10000 ms.
  EXPECT_EQ(query(req, &resp, milliseconds(300)).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  std::string lastWait;
  // The client sees its deadline without waiting for the handler to finish, so the result is
  // polled: up to 100 rounds with 50 ms pauses, about 5 s plus the calls.
  for (int i = 0; i < 100 && lastWait.empty(); ++i) {
    // Uses the same context as the query, so it reaches the same instance, which reports how its
    // last wait ended.
    lastWait = health(pluginContext(8))["lastWait"];
    if (lastWait.empty()) std::this_thread::sleep_for(milliseconds(50));
  }
  // Both texts are right: the handler may notice its own deadline first or the cancellation of the
  // call.
  EXPECT_TRUE(lastWait == "context deadline exceeded" || lastWait == "context canceled") << lastWait;
  // The limit of 8 s lies above the polling time and below the 10 s wait, so a wait that ran to
  // its end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8)) << "the wait ended early";
}

TEST_F(RoutingE2E, OversizedRequestsAreRefusedAndServingGoesOn) {
  start();
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext(9);
  // 16777217 bytes, one more than 16 MiB, before the context and the encoding add theirs. The
  // longer timeout below keeps a slow transfer from ending as DEADLINE_EXCEEDED instead.
  req.add_queries()->set_json(std::string(16 * 1024 * 1024 + 1, ' '));
  pluginv2::QueryDataResponse resp;
  grpc::Status st = query(req, &resp, milliseconds(20000));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  // Uses the same process and channel, so the refusal must have ended neither.
  EXPECT_TRUE(health(pluginContext(9))["instance"].is_number());
}

// promtool's verdict on an exposition: empty when accepted.
std::string promtoolComplaints(const std::string& text) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/ombrel-metricsXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // promtool reads it.
  std::ofstream(path) << text;
  // The trailing echo makes the shell itself succeed, so the verdict is printed as text. With
  // stderr merged in, the complaints land in the same output.
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1; echo \"exit=$?\"";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  std::remove(path);
  // A shell that cannot find promtool prints exit=127, so the tests that use this helper need it
  // on the PATH.
  if (out.find("exit=0") != std::string::npos) return "";
  return out;
}

TEST_F(RoutingE2E, MetricsAfterOneQuery) {
  start();
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext(10);
  req.add_queries()->set_refid("A");
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(query(req, &resp).ok());

  std::string text = collectMetrics();
  EXPECT_EQ(promtoolComplaints(text), "") << text;
  // Labels are matched as one string, so their order counts. They are sorted by name, which is why
  // grpc_code goes in front of them below.
  const std::string labels = R"(grpc_method="QueryData",grpc_service="pluginv2.Data",grpc_type="unary")";
  // The leading newline ties the match to the start of a line, and the trailing one keeps a value
  // such as 10 from passing as 1. Exact counts work because the process is fresh and has served
  // one query.
  EXPECT_NE(text.find("\ngrpc_server_started_total{" + labels + "} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ngrpc_server_handled_total{grpc_code=\"OK\"," + labels + "} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\ngrpc_server_msg_received_total{" + labels + "} 1\n"), std::string::npos);
  EXPECT_NE(text.find("\ngrpc_server_msg_sent_total{" + labels + "} 1\n"), std::string::npos);
  EXPECT_NE(text.find("\ngrpc_server_handling_seconds_count{" + labels + "} 1\n"), std::string::npos);
  // These values depend on the machine, so only the name and the space after it are checked, which
  // also means a series without labels.
  for (const char* series : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                             "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                             "process_resident_memory_bytes", "process_start_time_seconds"}) {
    EXPECT_NE(text.find(std::string("\n") + series + " "), std::string::npos) << series;
  }
}

// The shipped executable: the same road with the MongoDB instance factory.
TEST_F(RoutingE2E, ShippedExecutableRoutesToTheMongoInstance) {
  start(OMBREL_PLUGIN_EXE);
  EXPECT_EQ(promtoolComplaints(collectMetrics()), "");

  // Settings the MongoDB factory cannot read: the factory's error, as a
  // health status and as a call failure.
  auto bad = pluginContext(1, 1000, "", "not json");
  json h = health(bad);
  EXPECT_EQ(h["status"], pluginv2::CheckHealthResponse::ERROR) << h;
  // rfind at position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(h["message"].get<std::string>().rfind("error reading settings: ", 0), 0u) << h;

  // Settings it accepts: the instance exists and offers no resource handler.
  auto good = pluginContext(2, 1000, "", R"({"connection":"mongodb://127.0.0.1:1"})");
  auto resource = pluginv2::Resource::NewStub(channel_);
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = good;
  auto ctx = ContextWithTimeout(milliseconds(30000));
  auto reader = resource->CallResource(ctx.get(), req);
  pluginv2::CallResourceResponse msg;
  EXPECT_FALSE(reader->Read(&msg));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
  // This text shows that the instance was built: a factory failure would have brought its own
  // error instead.
  EXPECT_EQ(st.error_message(), "unimplemented");
}

}  // namespace
}  // namespace ombrel::testhost
