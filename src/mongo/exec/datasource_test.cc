// The instance factory and the health check against the real server.
#include "mongo/exec/datasource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "mongo/messages.h"
#include "test_server.h"

namespace ombrel::mongo {
namespace {

using ::testing::HasSubstr;

// Builds the settings the way the host would hand them over. The secure map is copied into shared
// ownership, so a caller's local map need not outlive the result. Without one the pointer stays
// null, and LoadSettings passes that null on.
DataSourceInstanceSettings instanceSettings(const std::string& json,
                                            std::map<std::string, std::string>* secure = nullptr) {
  DataSourceInstanceSettings s;
  s.ID = 1;
  s.UID = "uid-1";
  s.JSONData = json;
  if (secure) s.DecryptedSecureJSONData = std::make_shared<const std::map<std::string, std::string>>(*secure);
  return s;
}

// Two kinds of failure come out differently: a factory error is returned as the Result's own
// error, while a failed ping arrives as an ok Result whose Status is Error. Callers therefore
// assert r.ok() before they look at the status.
Result<CheckHealthResult> health(const DataSourceInstanceSettings& s) {
  OMBREL_ASSIGN_OR_RETURN(InstancePtr instance, GetInstance(s));
  auto* handler = dynamic_cast<CheckHealthHandler*>(instance.get());
  EXPECT_NE(handler, nullptr);
  CheckHealthRequest req;
  return handler->CheckHealth(Context::Background(), req);
}

TEST(DatasourceTest, LoadSettingsUsesJsonSecureMapAndUid) {
  // The secure map carries a rival "user" entry on purpose: the user must come from the plain JSON
  // ("ann"), and only the password from the secure map.
  std::map<std::string, std::string> secure = {{"password", "pw"}, {"user", "mallory"}};
  auto s = LoadSettings(instanceSettings(R"({"connection": "h:1", "user": "ann"})", &secure));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->User, "ann");
  EXPECT_EQ(s->Password, "pw");
  EXPECT_EQ(s->DatasourceUID, "uid-1");
}

TEST(DatasourceTest, HealthAgainstTheRealServer) {
  auto server = testmongo::TestServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  // The short timeouts bound how long the second check waits once the server has stopped.
  std::string conn = (*server)->address() + "/?serverSelectionTimeoutMS=2000&connectTimeoutMS=2000";
  auto r = health(instanceSettings(R"({"connection": ")" + conn + R"("})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, HealthStatus::Ok);
  EXPECT_EQ(r->Message, "Plugin health check successful");
  EXPECT_EQ(r->JSONDetails, "");

  (*server)->Stop();
  // health() builds a fresh instance here, and the factory still succeeds with the server gone.
  // The outage shows only in the ping, and its message names the bare address without the
  // connection options.
  r = health(instanceSettings(R"({"connection": ")" + conn + R"("})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, HealthStatus::Error);
  EXPECT_EQ(r->Message, MessageError(kServerUnreachable, (*server)->address()).message());
}

TEST(DatasourceTest, RefusedCredentialsGiveTheSameMessage) {
  testmongo::ServerOptions options;
  options.user = "tester";
  options.password = "right";
  auto server = testmongo::TestServer::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::string json = R"({"connection": ")" + (*server)->address() +
                     R"(/?authSource=admin&serverSelectionTimeoutMS=2000", "user": "tester"})";
  // Both passwords go to the same server. The right one proves that the set-up works, so the
  // other's failure can be put down to the password alone.
  for (const char* password : {"right", "wrong"}) {
    SCOPED_TRACE(password);
    std::map<std::string, std::string> secure = {{"password", password}};
    auto r = health(instanceSettings(json, &secure));
    ASSERT_TRUE(r.ok()) << r.error().message();
    bool right = std::string(password) == "right";
    EXPECT_EQ(r->Status, right ? HealthStatus::Ok : HealthStatus::Error);
    if (!right) {
      EXPECT_EQ(r->Message, MessageText(kInvalidUsernameOrPassword));
    }
  }
}

TEST(DatasourceTest, FactoryErrors) {
  struct Case {
    const char* json;
    std::string want;
  };
  // Only the first case fails while the settings are read, so only it bears the "error reading
  // settings: " prefix. The others parse, then fail in NewMongoClient, whose error NewInstance
  // passes on unchanged.
  const Case cases[] = {
      {"{", "error reading settings: could not unmarshal DataSourceInfo json: unexpected end of JSON input"},
      {R"({"connection": ""})", MessageText(kMissingConfigInformation)},
      {R"({"connection": "h:1", "tlsAuthWithCACert": true, "tlsCACert": "x"})", MessageText(kInvalidCACert)},
      {R"({"connection": "h:1", "tlsAuth": true})", MessageText(kInvalidClientCert)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = GetInstance(instanceSettings(c.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The JSON part is a valid empty object, so the failure can come only from the secure map.
  std::map<std::string, std::string> secure = {{"tlsAuth", "true"}};
  auto r = GetInstance(instanceSettings("{}", &secure));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("error reading settings: could not unmarshal secure settings: "));
  EXPECT_FALSE(r.error().Cause().ok()) << "the cause stays reachable";
}

// The operator's response cap: without one only the message limit applies;
// anything but a positive byte count is refused with the variable's name.
TEST(DatasourceTest, MaxResponseBytesFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    size_t want;        // 0: refused
  };
  // "3000000000" parses and is then clamped; the long row of nines overflows, but the parse
  // consumes all its digits, so it counts as the maximum too. "16MiB" stops after 16 with text
  // left over, and an unsigned std::from_chars takes neither a minus sign nor a leading space.
  const Case cases[] = {
      {nullptr, runtime::kMaxWireMessageBytes},
      {"", runtime::kMaxWireMessageBytes},
      {"16777216", 16777216},
      {"1", 1},
      {"3000000000", runtime::kMaxWireMessageBytes},
      {"99999999999999999999999", runtime::kMaxWireMessageBytes},
      {"0", 0},
      {"-1", 0},
      {"16MiB", 0},
      {" 5", 0},
      {"abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    Result<size_t> limit = MaxResponseBytes(c.value);
    // Zero can stand for refusal because MaxResponseBytes never returns it as a limit. The unset
    // case expects a limit, so c.value is not null in this branch.
    if (c.want == 0) {
      ASSERT_FALSE(limit.ok());
      EXPECT_EQ(limit.error().message(),
                std::string("CV_PLUGIN_MAX_RESPONSE_BYTES must be a positive number of bytes, not \"") + c.value + "\"");
    } else {
      ASSERT_TRUE(limit.ok()) << limit.error().message();
      EXPECT_EQ(*limit, c.want);
    }
  }
}

TEST(DatasourceTest, DoneContextFailsBeforeAnyWork) {
  auto server = testmongo::TestServer::Start();
  ASSERT_TRUE(server.ok());
  auto instance = GetInstance(instanceSettings(R"({"connection": ")" + (*server)->address() + R"("})"));
  ASSERT_TRUE(instance.ok());
  // The cast to the concrete class gives access to Client, so the ping's raw error can be compared
  // with what CheckHealth makes of it.
  auto* ds = dynamic_cast<Datasource*>(instance->get());
  ASSERT_NE(ds, nullptr);
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  Error err = ds->Client->Ping(cancelled);
  EXPECT_EQ(err.message(), "context canceled");
  CheckHealthRequest req;
  auto r = ds->CheckHealth(cancelled, req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, HealthStatus::Error);
}

// A query whose context ends while its cursor is being read stops there:
// the response carries the context's error and the error frame, and the
// documents after the cancellation are not fetched. A deadline works alike.
TEST(DatasourceTest, CancellationStopsARunningQueryWithinOneBatch) {
  auto server = testmongo::TestServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::vector<std::string> docs;
  for (int i = 0; i < 1000; ++i) docs.push_back(R"({"_id": )" + std::to_string(i) + R"(, "v": "x"})");
  ASSERT_TRUE((*server)->Insert("shop", "items", docs).ok());
  auto instance = GetInstance(instanceSettings(R"({"connection": ")" + (*server)->address() + R"("})"));
  ASSERT_TRUE(instance.ok()) << instance.error().message();
  auto* ds = dynamic_cast<Datasource*>(instance->get());
  ASSERT_NE(ds, nullptr);

  DataQuery q;
  q.RefID = "A";
  q.QueryType = "query";
  // The j delimiter is needed because the query text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  q.JSON = R"j({"query": "shop.items.find()"})j";
  QueryDataRequest req;
  req.Queries = {q};

  // The first question (before any work) finds the call alive; the next,
  // asked while the cursor is being read, finds it cancelled.
  std::atomic<int> asked{0};
  // The probe answers false when asked is 1 and true from 2 on. It captures asked by reference, so
  // the counter must outlive the context.
  Context ctx = Context::Background().WithCancelProbe([&] { return ++asked > 1; });
  auto resp = ds->QueryData(ctx, req);
  ASSERT_TRUE(resp.ok());
  // A cancelled query does not fail the request: QueryData stays ok and the error sits in the
  // entry of its refId.
  const DataResponse& a = resp->Responses.at("A");
  EXPECT_EQ(a.Error.message(), "context canceled");
  ASSERT_EQ(a.Frames.size(), 1u);
  EXPECT_EQ(a.Frames[0].Name, "error");
  // The count is exact, so another context check added on the query's path can break this
  // expectation without any fault in the cancellation.
  EXPECT_EQ(asked.load(), 2) << "reading went on after the cancellation";

  // Past its deadline the same query fails with the deadline's error, and a
  // fresh context reads everything.
  Context late = Context::Background().WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  resp = ds->QueryData(late, req);
  EXPECT_EQ(resp->Responses.at("A").Error.message(), "context deadline exceeded");
  // The same instance and request are reused, which also shows that the two aborted runs leave the
  // client and the kept parses usable.
  resp = ds->QueryData(Context::Background(), req);
  ASSERT_TRUE(resp->Responses.at("A").Error.ok()) << resp->Responses.at("A").Error.message();
  EXPECT_EQ(resp->Responses.at("A").Frames.at(0).Rows(), 1000u);
}

}  // namespace
}  // namespace ombrel::mongo
