// The service adapters behind a real gRPC server (in-process channel), with
// the SDK's server options and interceptors, and recording handlers.
#include "rpc/adapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <grpcpp/generic/generic_stub.h>

#include "rpc/grpc_metrics.h"
#include "process/plugin_servers.h"
#include "rpc/query_data_proto_testing.h"
#include "process/serve.h"

namespace ombrel::runtime {
namespace {

using std::chrono::milliseconds;

// What a handler saw of its context.
struct Seen {
  // Empty both when the call had no "tenantid" metadata and when its value was empty.
  std::string tenant;
  bool hasDeadline = false;
  std::vector<HTTPHeaders> forwarded;
  std::string doneError;  // after waiting for the end of the call, when asked
};

// Frames of rows int64 cells: entries A (two frames, one of them empty), B
// (an error) and "é" (a frame with its own refId), the same for each call.
QueryDataResponse framesResponse(size_t rows) {
  QueryDataResponse resp;
  // "big" carries the requested rows, while "none" has no fields at all, so the encoding of an
  // empty frame is covered too.
  resp.Responses["A"].Frames = {Int64TestFrame("big", rows), NewFrame("none")};
  // The text holds a valid two-byte UTF-8 letter followed by a lone 0xff byte, which is not valid
  // UTF-8, so both kinds of text pass through the encoder.
  resp.Responses["B"] = DataResponse{{}, Error::New("caf\xc3\xa9 \xff failed"), Status{}};
  Frame own = Int64TestFrame("own", 3);
  // The frame's refId differs from the key it is stored under, so a mix-up of the two would change
  // the bytes.
  own.RefID = "other";
  resp.Responses["\xc3\xa9"].Frames = {std::move(own)};
  return resp;
}

// Handlers whose behaviour the request picks (the path, or the first query's
// JSON): "fail:<text>" returns an error, "rpc:<code>" an error carrying that
// gRPC code wrapped in "outer", "frames:<rows>" answers framesResponse(rows), "wait" waits for the context to end (and
// answers a little later).
class RecordingHandlers final : public QueryDataHandler,
                                public CheckHealthHandler,
                                public CallResourceHandler,
                                public StreamHandler {
 public:
  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    std::string script = req.Queries.empty() ? "" : req.Queries[0].JSON;
    // The script runs before an answer is built, so a scripted error is returned without a partial
    // response.
    Error err = act(ctx, script);
    if (!err.ok()) return err;
    QueryDataResponse resp;
    // The status is left at 0 on purpose: HeadersAreForwardedIntoTheContext expects 200 on the
    // wire for such an entry without an error.
    for (const auto& q : req.Queries) resp.Responses[q.RefID].Status = Status{0};
    if (script.rfind("frames:", 0) == 0) return framesResponse(std::stoul(script.substr(7)));
    return resp;
  }
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override {
    // A health request has no queries, so its script travels in the "script" header.
    std::string script = req.Headers->count("script") ? req.Headers->at("script") : "";
    if (script == "status:7") return CheckHealthResult{static_cast<HealthStatus>(7), "", ""};
    Error err = act(ctx, script);
    if (!err.ok()) return err;
    // An unhealthy result is still a successful call: the Error here is a health status in the
    // answer, not a failed RPC.
    return CheckHealthResult{HealthStatus::Error, "bad " + req.PluginContext.PluginID, R"({"k":1})"};
  }
  Error CallResource(const Context& ctx, const CallResourceRequest& req, CallResourceResponseSender& sender) override {
    // Runs before the first Send, so a scripted failure leaves the response stream without a
    // message.
    OMBREL_RETURN_IF_ERROR(act(ctx, req.Path));
    OMBREL_RETURN_IF_ERROR(sender.Send(CallResourceResponse{200, {{"X-Part", {"1"}}}, "first"}));
    return sender.Send(CallResourceResponse{200, {}, "second " + req.Body});
  }
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) override {
    OMBREL_RETURN_IF_ERROR(act(ctx, req.Path));
    return SubscribeStreamResponse{SubscribeStreamStatus::PermissionDenied,
                                   std::make_shared<InitialData>("init " + req.Data)};
  }
  Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req) override {
    OMBREL_RETURN_IF_ERROR(act(ctx, req.Path));
    return PublishStreamResponse{PublishStreamStatus::NotFound, "echo " + req.Data};
  }
  // Sends two packets. The malformed JSON is refused by SendJSON, and the text of that refusal is
  // sent as raw bytes instead of ending the stream, so the client can check it.
  Error RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) override {
    OMBREL_RETURN_IF_ERROR(act(ctx, req.Path));
    OMBREL_RETURN_IF_ERROR(sender.SendJSON(R"({"n":1})"));
    Error invalid = sender.SendJSON("{not json");
    OMBREL_RETURN_IF_ERROR(sender.SendBytes("raw:" + invalid.message()));
    return Error();
  }

  // Returns a copy under the lock, since tests poll this while a handler on a server thread may be
  // storing a new record.
  Seen last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  // Carries out the script and returns the error the handler has to pass on, or none. The record
  // is stored at the end, so for "wait" a test sees doneError only after the handler has finished
  // waiting.
  Error act(const Context& ctx, const std::string& script) {
    Seen seen{ctx.TenantID(), ctx.Deadline().has_value(), ctx.ForwardedHeaders(), ""};
    Error result;
    if (script.rfind("fail:", 0) == 0) {
      result = Error::New(script.substr(5));
    } else if (script.rfind("rpc:", 0) == 0) {
      // The code sits in the inner error, so the adapters have to look through the wrapping to
      // find it, while the message becomes "outer: inner".
      result = Error::Wrap("outer", Error::Rpc(std::stoi(script.substr(4)), "inner"));
    } else if (script == "count") {
      // Counts the calls in the handler at once.
      const int now = ++active_;
      int seenMax = maxActive_.load();
      // Raises the maximum to now unless it is already as high. A failed exchange reloads seenMax:
      // with now 2 and seenMax 1, another thread storing 3 first makes seenMax 3 and ends the
      // loop.
      while (now > seenMax && !maxActive_.compare_exchange_weak(seenMax, now)) {
      }
      if (ctx.ResultMemory() != nullptr) ++withShare_;
      // Holds the call long enough for others to overlap with it; otherwise the calls could run
      // one after another and the maximum would show nothing.
      std::this_thread::sleep_for(milliseconds(100));
      --active_;
    } else if (script == "wait") {
      // The 10 second limit keeps a context that does not end from hanging the test; doneError
      // then shows that it had not ended.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!ctx.Done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
      seen.doneError = ctx.Err().message();
      // Answer only after the caller has surely given up: the server side
      // may see the deadline pass a moment before the client does.
      std::this_thread::sleep_for(milliseconds(200));
    }
    // Locked only for the store. Holding the lock during the sleeps above would make "count" calls
    // take turns and block last().
    std::lock_guard<std::mutex> lock(mu_);
    last_ = seen;
    return result;
  }

  std::mutex mu_;
  Seen last_;

 public:
  // Public so that the test can read the counters directly; they are changed by several handlers
  // at once, hence atomic.
  std::atomic<int> active_{0};
  std::atomic<int> maxActive_{0};
  std::atomic<int> withShare_{0};
};

// Runs the adapters on an in-process server. A test calls start once, makes its calls over
// channel_ and compares the answers with what handlers_ recorded; TearDown then stops the server.
class AdapterServer : public ::testing::Test {
 protected:
  void start(bool withHandlers) {
    EnableHandlingTimeHistogram();
    ServeOpts opts;
    // One object takes all four roles, so last() shows the context of the latest call whichever
    // service it came through.
    if (withHandlers) {
      opts.CheckHealthHandler = handlers_;
      opts.CallResourceHandler = handlers_;
      opts.QueryDataHandler = handlers_;
      opts.StreamHandler = handlers_;
    }
    servers_ = NewPluginServers(opts);
    build_ = NewServerBuild(defaultGRPCMiddlewares(opts));
    build_->builder.RegisterService(servers_.diagnostics.get());
    // Without handlers the services are registered anyway, as adapters
    // without a handler, to see their own answers.
    if (!withHandlers) {
      servers_.resource = std::make_shared<resourceSDKAdapter>(nullptr);
      servers_.stream = std::make_shared<streamSDKAdapter>(nullptr);
    }
    // There may be no data service when no query handler is given, and a null one must not be
    // registered.
    if (servers_.data) build_->builder.RegisterService(servers_.data.get());
    build_->builder.RegisterService(servers_.resource.get());
    build_->builder.RegisterService(servers_.stream.get());
    // Has to come before BuildAndStart, as the builder's settings are fixed once the server runs.
    build_->InstallInterceptors();
    server_ = build_->builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  void TearDown() override {
    // Calls still running after 500 ms are cancelled, so a stuck handler does not wait for its
    // client. The check covers tests whose server did not start.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + milliseconds(500));
  }

  // Every context made here has a deadline, 5 seconds by default, so a hanging call fails instead
  // of blocking the test. A test of a call without one makes its own ClientContext. It is handed
  // out by pointer because a ClientContext cannot be copied.
  static std::unique_ptr<grpc::ClientContext> callContext(const std::vector<std::pair<std::string, std::string>>& md = {},
                                                          milliseconds timeout = milliseconds(5000)) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + timeout);
    // Pairs are added in order and a key may occur twice, which the "first of two" tenant case
    // needs.
    for (const auto& [k, v] : md) ctx->AddMetadata(k, v);
    return ctx;
  }

  // Fetches the metrics through the Diagnostics service, so the reading is itself a call that
  // passes the interceptors.
  std::string metricsText() {
    auto stub = pluginv2::Diagnostics::NewStub(channel_);
    pluginv2::CollectMetricsResponse resp;
    auto ctx = callContext();
    grpc::Status st = stub->CollectMetrics(ctx.get(), pluginv2::CollectMetricsRequest(), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.metrics().prometheus();
  }

  // The order of these members matters: they are destroyed from last to first, so the channel and
  // the server go before the services, which the server uses without owning them.
  std::shared_ptr<RecordingHandlers> handlers_ = std::make_shared<RecordingHandlers>();
  PluginServers servers_;
  std::unique_ptr<ServerBuild> build_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(AdapterServer, TenantIdFromMetadata) {
  start(true);
  auto stub = pluginv2::Diagnostics::NewStub(channel_);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> md;
    const char* want;
  };
  // An empty value counts as no tenant, and of two values for the key the first one wins.
  const Case cases[] = {
      {"none", {}, ""},
      {"empty value", {{"tenantid", ""}}, ""},
      {"value", {{"tenantid", "t-1"}}, "t-1"},
      {"first of two", {{"tenantid", "first"}, {"tenantid", "second"}}, "first"},
      {"other key", {{"tenant", "x"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pluginv2::CheckHealthResponse resp;
    auto ctx = callContext(c.md);
    ASSERT_TRUE(stub->CheckHealth(ctx.get(), pluginv2::CheckHealthRequest(), &resp).ok());
    EXPECT_EQ(handlers_->last().tenant, c.want);
  }
}

TEST_F(AdapterServer, HeadersAreForwardedIntoTheContext) {
  start(true);
  auto stub = pluginv2::Data::NewStub(channel_);
  {
    pluginv2::QueryDataRequest req;
    (*req.mutable_headers())["http_X-Custom"] = "c";
    (*req.mutable_headers())["cookie"] = "k=v";
    (*req.mutable_headers())["unrelated"] = "u";
    req.add_queries()->set_refid("A");
    pluginv2::QueryDataResponse resp;
    auto ctx = callContext();
    ASSERT_TRUE(stub->QueryData(ctx.get(), req, &resp).ok());
    Seen seen = handlers_->last();
    ASSERT_EQ(seen.forwarded.size(), 1u);
    // The "http_" prefix is stripped, "cookie" becomes "Cookie", and the header with neither form
    // is left out.
    EXPECT_EQ(seen.forwarded[0], (HTTPHeaders{{"Cookie", {"k=v"}}, {"X-Custom", {"c"}}}));
    EXPECT_TRUE(seen.hasDeadline);
    // The handler answered with status 0; the conversion fills in 200.
    EXPECT_EQ(resp.responses().at("A").status(), 200);
  }
  {
    // No forwardable header: no forwarded set at all.
    pluginv2::QueryDataRequest req;
    (*req.mutable_headers())["unrelated"] = "u";
    pluginv2::QueryDataResponse resp;
    // Made directly because callContext would set a deadline.
    grpc::ClientContext noDeadline;
    ASSERT_TRUE(stub->QueryData(&noDeadline, req, &resp).ok());
    EXPECT_TRUE(handlers_->last().forwarded.empty());
    EXPECT_FALSE(handlers_->last().hasDeadline) << "a call without deadline has none";
  }
}

TEST_F(AdapterServer, TheContextEndsWithTheCall) {
  start(true);
  auto stub = pluginv2::Data::NewStub(channel_);
  pluginv2::QueryDataRequest req;
  // This request is used for both parts below; its handler returns only after its context has
  // ended.
  req.add_queries()->set_json("wait");
  {
    pluginv2::QueryDataResponse resp;
    auto ctx = callContext({}, milliseconds(300));
    EXPECT_EQ(stub->QueryData(ctx.get(), req, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // The handler may still be finishing when the client gives up.
  for (int i = 0; i < 200 && handlers_->last().doneError.empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  // Both texts are right: the server may notice its own deadline first, or the cancellation sent
  // by the client that gave up.
  std::string seen = handlers_->last().doneError;
  EXPECT_TRUE(seen == "context deadline exceeded" || seen == "context canceled") << seen;
  {
    pluginv2::QueryDataResponse resp;
    grpc::ClientContext ctx;  // no deadline: only the cancellation ends it
    // The 200 ms give the call time to reach the handler, so that the cancellation ends a running
    // call.
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(200));
      ctx.TryCancel();
    });
    // Blocks until the other thread cancels, which is why the cancelling needs a thread of its
    // own.
    EXPECT_EQ(stub->QueryData(&ctx, req, &resp).error_code(), grpc::StatusCode::CANCELLED);
    canceller.join();
    // Waits up to 2 seconds (200 times 10 ms), since the handler stores its record at least 200 ms
    // after it saw the end of the context.
    for (int i = 0; i < 200 && handlers_->last().doneError != "context canceled"; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(handlers_->last().doneError, "context canceled");
  }
}

// CV_PLUGIN_MAX_CONCURRENT_QUERIES bounds the QueryData calls in their
// handlers at once; the others wait their turn and are answered too. Each
// call's context carries its share of the result memory.
TEST_F(AdapterServer, ConcurrentQueriesAreBounded) {
  ::setenv("CV_PLUGIN_MAX_CONCURRENT_QUERIES", "2", 1);
  // The variable is set only around this call, so the limit has to be read while the server is
  // being set up.
  start(true);
  ::unsetenv("CV_PLUGIN_MAX_CONCURRENT_QUERIES");
  auto stub = pluginv2::Data::NewStub(channel_);
  pluginv2::QueryDataRequest req;
  req.add_queries()->set_json("count");
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // Six calls of 100 ms, two at a time, take at least 300 ms, well within the 5 second deadline of
  // those that wait.
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      pluginv2::QueryDataResponse resp;
      auto ctx = callContext();
      if (stub->QueryData(ctx.get(), req, &resp).ok()) ++ok;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ok, 6);
  // Only an upper bound is checked, as how far the calls overlap depends on scheduling.
  EXPECT_LE(handlers_->maxActive_, 2);
  EXPECT_EQ(handlers_->withShare_, 6);
}

TEST_F(AdapterServer, HandlerErrorsBecomeGrpcStatuses) {
  start(true);
  auto data = pluginv2::Data::NewStub(channel_);
  auto diag = pluginv2::Diagnostics::NewStub(channel_);
  struct Case {
    const char* script;
    grpc::StatusCode code;
    const char* message;
  };
  // A plain error has no code and becomes UNKNOWN. Codes 12 and 5 survive the wrapping, while 99
  // is not a gRPC code and falls back to UNKNOWN with its message kept.
  const Case cases[] = {
      {"fail:no such collection", grpc::StatusCode::UNKNOWN, "no such collection"},
      {"rpc:12", grpc::StatusCode::UNIMPLEMENTED, "outer: inner"},
      {"rpc:5", grpc::StatusCode::NOT_FOUND, "outer: inner"},
      {"rpc:99", grpc::StatusCode::UNKNOWN, "outer: inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    pluginv2::QueryDataRequest req;
    req.add_queries()->set_json(c.script);
    pluginv2::QueryDataResponse resp;
    auto ctx = callContext();
    grpc::Status st = data->QueryData(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    // A failed call leaves the response empty.
    EXPECT_EQ(resp.responses_size(), 0);

    pluginv2::CheckHealthRequest hreq;
    (*hreq.mutable_headers())["script"] = c.script;
    pluginv2::CheckHealthResponse hresp;
    auto hctx = callContext();
    // The same scripts go through a second service, so the mapping of errors is shown not to
    // depend on the method.
    st = diag->CheckHealth(hctx.get(), hreq, &hresp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
}

TEST_F(AdapterServer, HealthResultPassesThrough) {
  start(true);
  auto diag = pluginv2::Diagnostics::NewStub(channel_);
  pluginv2::CheckHealthRequest req;
  req.mutable_plugincontext()->set_pluginid("p");
  pluginv2::CheckHealthResponse resp;
  auto ctx = callContext();
  // The call succeeds although the result says ERROR: status, message and details arrive in the
  // response.
  ASSERT_TRUE(diag->CheckHealth(ctx.get(), req, &resp).ok());
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(resp.message(), "bad p");
  EXPECT_EQ(resp.jsondetails(), R"({"k":1})");
}

TEST_F(AdapterServer, ResourceAndStreamCallsReachTheHandler) {
  start(true);
  {
    auto stub = pluginv2::Resource::NewStub(channel_);
    pluginv2::CallResourceRequest req;
    req.set_path("ok");
    req.set_body("body");
    auto ctx = callContext({{"tenantid", "t"}});
    auto reader = stub->CallResource(ctx.get(), req);
    std::vector<pluginv2::CallResourceResponse> got;
    pluginv2::CallResourceResponse msg;
    while (reader->Read(&msg)) got.push_back(msg);
    EXPECT_TRUE(reader->Finish().ok());
    // Each Send of the handler arrives as a message of its own, in the order sent.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code(), 200);
    EXPECT_EQ(got[0].body(), "first");
    EXPECT_EQ(got[0].headers().at("X-Part").values(0), "1");
    EXPECT_EQ(got[1].body(), "second body");
    EXPECT_EQ(handlers_->last().tenant, "t");

    req.set_path("fail:resource failed");
    auto fctx = callContext();
    auto failing = stub->CallResource(fctx.get(), req);
    // The stream is read to its end before Finish, which delivers the status. The handler fails
    // before its first Send, so the error shows up there and not in a message.
    while (failing->Read(&msg)) {
    }
    grpc::Status st = failing->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "resource failed");
  }
  auto stream = pluginv2::Stream::NewStub(channel_);
  {
    pluginv2::SubscribeStreamRequest req;
    req.set_data("d");
    pluginv2::SubscribeStreamResponse resp;
    auto ctx = callContext();
    ASSERT_TRUE(stream->SubscribeStream(ctx.get(), req, &resp).ok());
    EXPECT_EQ(resp.status(), pluginv2::SubscribeStreamResponse::PERMISSION_DENIED);
    // The initial data of the subscription arrives in the response even though the status denies
    // permission.
    EXPECT_EQ(resp.data(), "init d");
  }
  {
    pluginv2::PublishStreamRequest req;
    req.set_data("d");
    pluginv2::PublishStreamResponse resp;
    auto ctx = callContext();
    ASSERT_TRUE(stream->PublishStream(ctx.get(), req, &resp).ok());
    EXPECT_EQ(resp.status(), pluginv2::PublishStreamResponse::NOT_FOUND);
    EXPECT_EQ(resp.data(), "echo d");
  }
  {
    auto ctx = callContext();
    auto reader = stream->RunStream(ctx.get(), pluginv2::RunStreamRequest());
    std::vector<std::string> packets;
    pluginv2::StreamPacket p;
    while (reader->Read(&p)) packets.push_back(p.data());
    EXPECT_TRUE(reader->Finish().ok());
    // The malformed JSON itself is not among the packets, just the text of its refusal.
    EXPECT_EQ(packets, (std::vector<std::string>{R"({"n":1})", "raw:invalid JSON data"}));
  }
}

// The services answer a missing handler in three ways: health reports OK, a resource call succeeds
// with code 501 in its message, and the stream calls fail with UNIMPLEMENTED.
TEST_F(AdapterServer, AnswersWithoutHandlers) {
  start(false);
  {
    auto diag = pluginv2::Diagnostics::NewStub(channel_);
    pluginv2::CheckHealthResponse resp;
    auto ctx = callContext();
    ASSERT_TRUE(diag->CheckHealth(ctx.get(), pluginv2::CheckHealthRequest(), &resp).ok());
    EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK);
    EXPECT_EQ(resp.message(), "");
    EXPECT_EQ(resp.jsondetails(), "");
  }
  {
    auto stub = pluginv2::Resource::NewStub(channel_);
    auto ctx = callContext();
    auto reader = stub->CallResource(ctx.get(), pluginv2::CallResourceRequest());
    std::vector<pluginv2::CallResourceResponse> got;
    pluginv2::CallResourceResponse msg;
    while (reader->Read(&msg)) got.push_back(msg);
    EXPECT_TRUE(reader->Finish().ok());
    ASSERT_EQ(got.size(), 1u);
    // The 501 is an HTTP code inside the one message; the gRPC status of the call is OK.
    EXPECT_EQ(got[0].code(), 501);
    EXPECT_EQ(got[0].body(), "");
    EXPECT_TRUE(got[0].headers().empty());
  }
  auto stream = pluginv2::Stream::NewStub(channel_);
  // Gathers the outcomes of the three stream methods, which have to be the same.
  std::vector<grpc::Status> statuses;
  {
    pluginv2::SubscribeStreamResponse resp;
    auto ctx = callContext();
    statuses.push_back(stream->SubscribeStream(ctx.get(), pluginv2::SubscribeStreamRequest(), &resp));
  }
  {
    pluginv2::PublishStreamResponse resp;
    auto ctx = callContext();
    statuses.push_back(stream->PublishStream(ctx.get(), pluginv2::PublishStreamRequest(), &resp));
  }
  {
    auto ctx = callContext();
    auto reader = stream->RunStream(ctx.get(), pluginv2::RunStreamRequest());
    pluginv2::StreamPacket p;
    // No packet comes, so the first Read already reports the end and Finish gives the reason.
    EXPECT_FALSE(reader->Read(&p));
    statuses.push_back(reader->Finish());
  }
  for (const grpc::Status& st : statuses) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "not implemented");
  }
}

// The value of the series of name whose label text (sorted by name, as
// written) is labels; -1 when absent.
double seriesValue(const std::string& text, const std::string& name, const std::string& labels) {
  std::string prefix = name + "{" + labels + "} ";
  // The leading newline ties the match to the start of a line, so a longer name that ends in this
  // one is not taken for it. The added 1 below skips that newline.
  size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + 1 + prefix.size()));
}

TEST_F(AdapterServer, ServerMetricsCountCallsMessagesAndCodes) {
  start(true);
  // The checks compare with this snapshot, so calls counted earlier in the process do not disturb
  // them.
  const std::string before = metricsText();
  const std::string runStream = R"(grpc_method="RunStream",grpc_service="pluginv2.Stream",grpc_type="server_stream")";
  const std::string query = R"(grpc_method="QueryData",grpc_service="pluginv2.Data",grpc_type="unary")";
  auto base = [&](const std::string& name, const std::string& labels) {
    // A series that is absent gives -1, which is raised to 0; otherwise two new calls would be
    // expected to read 1 instead of 2.
    return std::max(0.0, seriesValue(before, name, labels));
  };

  auto stream = pluginv2::Stream::NewStub(channel_);
  for (int i = 0; i < 2; ++i) {
    auto ctx = callContext();
    auto reader = stream->RunStream(ctx.get(), pluginv2::RunStreamRequest());
    pluginv2::StreamPacket p;
    // Reads the stream to its end so that both packets are sent and the call is finished before
    // the counters are compared.
    while (reader->Read(&p)) {
    }
    ASSERT_TRUE(reader->Finish().ok());
  }
  auto data = pluginv2::Data::NewStub(channel_);
  // The three scripts end in OK, UNIMPLEMENTED and UNKNOWN, so the started count grows by 3 and
  // the handled count of each code by 1.
  for (const char* script : {"", "rpc:12", "fail:x"}) {
    pluginv2::QueryDataRequest req;
    req.add_queries()->set_json(script);
    pluginv2::QueryDataResponse resp;
    auto ctx = callContext();
    (void)data->QueryData(ctx.get(), req, &resp);
  }

  const std::string text = metricsText();
  EXPECT_EQ(seriesValue(text, "grpc_server_started_total", runStream), base("grpc_server_started_total", runStream) + 2);
  EXPECT_EQ(seriesValue(text, "grpc_server_msg_received_total", runStream),
            base("grpc_server_msg_received_total", runStream) + 2);
  EXPECT_EQ(seriesValue(text, "grpc_server_msg_sent_total", runStream),
            base("grpc_server_msg_sent_total", runStream) + 4) << "two packets per call";
  // Labels are written sorted by name, and grpc_code comes before grpc_method, so the code can
  // simply be put in front.
  const std::string runOk = R"(grpc_code="OK",)" + runStream;
  EXPECT_EQ(seriesValue(text, "grpc_server_handled_total", runOk), base("grpc_server_handled_total", runOk) + 2);

  EXPECT_EQ(seriesValue(text, "grpc_server_started_total", query), base("grpc_server_started_total", query) + 3);
  for (const char* code : {"OK", "UNIMPLEMENTED", "UNKNOWN"}) {
    SCOPED_TRACE(code);
    std::string labels = std::string("grpc_code=\"") + code + "\"," + query;
    EXPECT_EQ(seriesValue(text, "grpc_server_handled_total", labels), base("grpc_server_handled_total", labels) + 1);
  }
  const std::string count = "grpc_server_handling_seconds_count{" + query + "} ";
  // Only the presence of the histogram's lines is checked, as the measured times differ from run
  // to run.
  EXPECT_NE(text.find(count), std::string::npos) << text;
  // The bucket bound "le" sorts after the grpc_ labels, so it stands last.
  EXPECT_NE(text.find("grpc_server_handling_seconds_bucket{" + query + R"(,le="0.005"})"), std::string::npos);
  EXPECT_NE(text.find("grpc_server_handling_seconds_bucket{" + query + R"(,le="+Inf"})"), std::string::npos);
  EXPECT_NE(text.find("# TYPE grpc_server_handling_seconds histogram"), std::string::npos);
  EXPECT_NE(text.find("process_start_time_seconds"), std::string::npos);
}

// A QueryData call with request bytes as they are, through a generic client:
// the status and the response's bytes.
std::pair<grpc::Status, std::string> rawQueryData(const std::shared_ptr<grpc::Channel>& channel,
                                                  const std::string& requestBytes) {
  grpc::Slice reqSlice(requestBytes);
  grpc::ByteBuffer request(&reqSlice, 1), response;
  grpc::GenericStub stub(channel);
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + milliseconds(5000));
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  // Returns at once, and the callback runs later on another thread. The context, both buffers and
  // the variables it captures have to live until then, which the wait below sees to.
  stub.UnaryCall(ctx.get(), "/pluginv2.Data/QueryData", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status st) {
                   std::lock_guard<std::mutex> lock(mu);
                   status = st;
                   done = true;
                   // Notified while the lock is still held: the waiting function cannot return and
                   // destroy cv before this callback has let go of the lock.
                   cv.notify_all();
                 });
  std::unique_lock<std::mutex> lock(mu);
  // The flag covers a callback that ran before the wait began as well as spurious wake-ups.
  cv.wait(lock, [&] { return done; });
  std::string got;
  std::vector<grpc::Slice> slices;
  if (status.ok() && response.Dump(&slices).ok()) {
    // A response may come in several slices, which are joined in order to give the whole message.
    for (const grpc::Slice& slice : slices) got.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return {status, got};
}

// Through the real server: the bytes a generic client receives are protobuf's.
TEST_F(AdapterServer, QueryDataSendsTheProtobufBytes) {
  start(true);
  // Covers no rows, a few, and 500000, whose int64 cells alone take 4000000 bytes.
  for (size_t rows : {size_t{0}, size_t{5}, size_t{500000}}) {
    SCOPED_TRACE(rows);
    pluginv2::QueryDataRequest req;
    req.add_queries()->set_json("frames:" + std::to_string(rows));
    std::string reqBytes;
    ASSERT_TRUE(req.SerializeToString(&reqBytes));
    auto [status, got] = rawQueryData(channel_, reqBytes);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of binary
    // data.
    EXPECT_TRUE(got == QueryDataResponseProtoBytes(framesResponse(rows))) << got.size() << " bytes";
  }
}

// A request that is not a QueryDataRequest never reaches the handler: it is
// answered as gRPC answers a typed method's unparsable request.
TEST_F(AdapterServer, UnparsableQueryDataRequestIsUnimplemented) {
  start(true);
  // The first input is a field tag whose varint does not end. The second announces 5 bytes for
  // field 1 but has 2. Its literal is split because "ab" would otherwise be read as part of the
  // hex escape.
  for (const std::string& bytes : {std::string("\xff\xff\xff"), std::string("\x0a\x05" "ab")}) {
    auto [status, got] = rawQueryData(channel_, bytes);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // The empty message also tells this answer from that of a missing handler, which says "not
    // implemented".
    EXPECT_EQ(status.error_message(), "");
  }
}

TEST(GrpcCodeName, Names) {
  EXPECT_EQ(GrpcCodeName(0), "OK");
  EXPECT_EQ(GrpcCodeName(8), "RESOURCE_EXHAUSTED");
  EXPECT_EQ(GrpcCodeName(12), "UNIMPLEMENTED");
  EXPECT_EQ(GrpcCodeName(16), "UNAUTHENTICATED");
  // 16 is the highest code gRPC defines; a number beyond it is written out as CODE(n).
  EXPECT_EQ(GrpcCodeName(17), "CODE(17)");
}

}  // namespace
}  // namespace ombrel::runtime
