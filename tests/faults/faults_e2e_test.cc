// Faults end to end: the test host starts the real plugin executable, which
// reaches the real MongoDB-wire test server through a misbehaving relay
// (tests/mongo/test_relay.h). Each case breaks something the way servers and
// networks do — a server that never answers, a host that gives up, a
// connection dropped mid-result, a server killed and started again — and
// checks that the query gets a clear error, the plugin lets go of its
// connections within a second, and the process goes on serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "proto/backend.grpc.pb.h"
#include "test_host.h"
#include "test_proxy.h"
#include "test_relay.h"
#include "test_server.h"

namespace ombrel::testmongo {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr char kPluginId[] = "corvane-ombrel-datasource";

// Waits until pred holds or timeout passes; returns whether it held.
template <class Pred>
bool eventually(Pred pred, milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

class FaultsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = TestServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    seed(*server_);
    auto relay = TestRelay::Start(server_->port());
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    relay_ = std::move(*relay);

    auto env = testhost::HostEnvironment();
    for (const auto& [k, v] : extraEnvironment()) env[k] = v;
    ASSERT_EQ(plugin_.Start(OMBREL_PLUGIN_EXE, env), "");
    auto hs = plugin_.WaitHandshake();
    ASSERT_TRUE(hs.has_value()) << plugin_.StderrText();
    channel_ = plugin_.Connect(64 * 1024 * 1024);
    data_ = pluginv2::Data::NewStub(channel_);
  }

  void TearDown() override {
    ASSERT_TRUE(plugin_.running()) << "the plugin ended: " << plugin_.StderrText();
    testhost::Shutdown(channel_);
    EXPECT_EQ(plugin_.WaitExit(), 0);
  }

  static void seed(TestServer& server, int docs = 3, const std::string& coll = "items") {
    std::vector<std::string> batch;
    std::string pad(900, 'x');
    for (int i = 0; i < docs; ++i) {
      batch.push_back(R"({"_id": )" + std::to_string(i) + R"(, "v": )" + std::to_string(i) + R"(, "pad": ")" + pad +
                      R"("})");
      if (batch.size() == 500 || i + 1 == docs) {
        Error err = server.Insert("shop", coll, batch);
        ASSERT_TRUE(err.ok()) << "seeding " << coll << ": " << err.message();
        batch.clear();
      }
    }
  }

  virtual std::map<std::string, std::string> extraEnvironment() const { return {}; }

  pluginv2::QueryDataRequest request(const std::string& text, const std::string& address, int64_t dsId = 7) {
    pluginv2::QueryDataRequest req;
    auto* p = req.mutable_plugincontext();
    p->set_orgid(1);
    p->set_pluginid(kPluginId);
    auto* ds = p->mutable_datasourceinstancesettings();
    ds->set_id(dsId);
    ds->set_uid("uid-" + std::to_string(dsId));
    ds->set_jsondata(json{{"connection", address + "/shop?serverSelectionTimeoutMS=3000"},
                          {"enableSecureSocksProxy", viaProxy_}}
                         .dump());
    ds->set_lastupdatedms(1000);
    auto* dq = req.add_queries();
    dq->set_refid("A");
    dq->set_json(json{{"query", text}}.dump());
    return req;
  }

  // One call; its status and the response of refId "A".
  grpc::Status call(const pluginv2::QueryDataRequest& req, pluginv2::DataResponse* out,
                    milliseconds timeout = milliseconds(30000)) {
    pluginv2::QueryDataResponse resp;
    auto ctx = testhost::ContextWithTimeout(timeout);
    grpc::Status st = data_->QueryData(ctx.get(), req, &resp);
    if (st.ok() && out != nullptr) *out = resp.responses().at("A");
    return st;
  }

  // A query through the relay that must succeed.
  void expectWorks(const std::string& what) {
    pluginv2::DataResponse r;
    grpc::Status st = call(request("shop.items.find({}, {\"pad\": 0}).limit(2)", relay_->address()), &r);
    ASSERT_TRUE(st.ok()) << what << ": " << st.error_message();
    EXPECT_EQ(r.error(), "") << what;
    EXPECT_EQ(r.frames_size(), 1) << what;
  }

  // A find of about 3 MB that trickles back through the throttled relay, so
  // that it is still in flight when the test breaks something.
  std::future<std::pair<grpc::Status, pluginv2::DataResponse>> startLargeFind() {
    seed(*server_, 3000, "big");
    relay_->Throttle(400 * 1024);
    return std::async(std::launch::async, [this] {
      pluginv2::DataResponse r;
      grpc::Status st = call(request("shop.big.find({})", relay_->address()), &r);
      return std::make_pair(st, r);
    });
  }

  bool viaProxy_ = false;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<TestRelay> relay_;
  testhost::PluginProcess plugin_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
};

// The host cancels queries whose server has not answered: every call ends
// as cancelled, and the plugin closes the connection each was waiting on
// within a second (the server sees its client go away), without leaking
// descriptors; then queries work again.
TEST_F(FaultsE2E, CancelledQueriesReleaseTheirServerConnections) {
  expectWorks("warm-up");
  int fdsBefore = testhost::OpenDescriptors(plugin_.pid());
  for (int calls : {1, 100}) {
    SCOPED_TRACE(std::to_string(calls) + " calls");
    relay_->Hold({"find"});
    int heldBefore = relay_->HeldRequests();
    std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
    std::vector<std::future<grpc::Status>> results;
    auto req = request("shop.items.find({})", relay_->address());
    for (int i = 0; i < calls; ++i) {
      ctxs.push_back(testhost::ContextWithTimeout(milliseconds(60000)));
      grpc::ClientContext* ctx = ctxs.back().get();
      results.push_back(std::async(std::launch::async, [this, ctx, req] {
        pluginv2::QueryDataResponse resp;
        return data_->QueryData(ctx, req, &resp);
      }));
    }
    ASSERT_TRUE(eventually([&] { return relay_->HeldRequests() - heldBefore >= calls; }, milliseconds(20000)))
        << relay_->HeldRequests() - heldBefore << " of " << calls << " finds reached the server";
    auto cancelledAt = std::chrono::steady_clock::now();
    for (auto& ctx : ctxs) ctx->TryCancel();
    for (auto& r : results) EXPECT_EQ(r.get().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(eventually([&] { return relay_->OpenConnections() == 0; }, milliseconds(1000)))
        << relay_->OpenConnections() << " connections still open";
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, milliseconds(1500));
    relay_->Hold({});
    expectWorks("after the cancellations");
  }
  // Descriptors come back to where they were (the working query holds one
  // connection, as the warm-up did).
  EXPECT_TRUE(eventually([&] { return testhost::OpenDescriptors(plugin_.pid()) <= fdsBefore; }, milliseconds(2000)))
      << testhost::OpenDescriptors(plugin_.pid()) << " descriptors, " << fdsBefore << " before";
}

// A server that accepts connections and never answers: the query ends at the
// host's deadline, and the plugin's thread is free again (its connection
// closed, later calls answered).
TEST_F(FaultsE2E, ServerThatNeverAnswersEndsAtTheDeadline) {
  auto silent = TestRelay::Start(0);
  ASSERT_TRUE(silent.ok()) << silent.error().message();
  auto start = std::chrono::steady_clock::now();
  grpc::Status st = call(request("shop.items.find({})", (*silent)->address(), 9), nullptr, milliseconds(1500));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  EXPECT_TRUE(eventually([&] { return (*silent)->OpenConnections() == 0; }, milliseconds(3000)))
      << (*silent)->OpenConnections() << " connections still open";

  // Without a host deadline, the server-selection time-out of the
  // connection string ends it with an error in the query's response.
  pluginv2::DataResponse r;
  st = call(request("shop.items.find({})", (*silent)->address(), 9), &r);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_NE(r.error(), "");
  expectWorks("another data source meanwhile");
}

// The connection drops in the middle of a large result (a proxy going away):
// the query's response carries an error rather than a shorter table, and the
// next query succeeds on a fresh connection.
TEST_F(FaultsE2E, ConnectionDroppedMidResult) {
  auto pending = startLargeFind();
  ASSERT_TRUE(eventually([&] { return relay_->RepliedBytes() > 200 * 1024; }, milliseconds(20000)));
  relay_->DropAll();
  auto [st, r] = pending.get();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_THAT(r.error(), HasSubstr("result cut short after"));
  relay_->Throttle(0);
  expectWorks("after the drop");
}

// The server is killed in the middle of a large find, then comes back: the
// query fails with an error, and the cached client of the same settings
// recovers by itself.
TEST_F(FaultsE2E, ServerKilledMidFindAndStartedAgain) {
  auto pending = startLargeFind();
  ASSERT_TRUE(eventually([&] { return relay_->RepliedBytes() > 200 * 1024; }, milliseconds(20000)));
  server_->Stop();
  relay_->DropAll();  // what the server's death does to its connections
  auto [st, r] = pending.get();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_NE(r.error(), "");

  // While it is down, queries fail with an error of their own.
  pluginv2::DataResponse down;
  ASSERT_TRUE(call(request("shop.items.find({})", relay_->address()), &down).ok());
  EXPECT_NE(down.error(), "");

  auto again = TestServer::Start();
  ASSERT_TRUE(again.ok()) << again.error().message();
  seed(**again);
  relay_->SetUpstream((*again)->port());
  relay_->Throttle(0);
  expectWorks("after the restart");
  server_ = std::move(*again);
}

// The same plugin with the host's secure SOCKS proxy configured (stunnel in
// front of dante), and data sources that use it.
class FaultsThroughProxyE2E : public FaultsE2E {
 protected:
  void SetUp() override {
    auto proxy = TestSocksProxy::Start();
    ASSERT_TRUE(proxy.ok()) << proxy.error().message();
    proxy_ = std::move(*proxy);
    viaProxy_ = true;
    FaultsE2E::SetUp();
  }
  std::map<std::string, std::string> extraEnvironment() const override {
    return {{"CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
            {"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", proxy_->client_cert_path()},
            {"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", proxy_->client_key_path()},
            {"CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", proxy_->ca_path()},
            {"CV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", proxy_->address()},
            {"CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", kServerName}};
  }

  std::unique_ptr<TestSocksProxy> proxy_;
};

// The proxy goes away in the middle of a large result: the query fails with
// an error, later queries fail cleanly while it is gone, and the process
// serves on.
TEST_F(FaultsThroughProxyE2E, ProxyDroppedMidResult) {
  expectWorks("through the proxy");
  EXPECT_THAT(proxy_->SocksLog(), HasSubstr("127.0.0.1." + std::to_string(relay_->port())));
  auto pending = startLargeFind();
  ASSERT_TRUE(eventually([&] { return relay_->RepliedBytes() > 200 * 1024; }, milliseconds(20000)));
  proxy_->Stop();
  auto [st, r] = pending.get();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_NE(r.error(), "");
  pluginv2::DataResponse gone;
  ASSERT_TRUE(call(request("shop.items.find({})", relay_->address()), &gone).ok());
  EXPECT_NE(gone.error(), "");
}

}  // namespace
}  // namespace ombrel::testmongo
