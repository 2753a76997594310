// Health checks end to end: the test host starts the real plugin executable,
// sends CheckHealth with data source settings over gRPC, and the plugin talks
// to the real MongoDB-wire server (and, for the proxy case, through the real
// stunnel + dante proxy).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proto/backend.grpc.pb.h"
#include "test_host.h"
#include "test_proxy.h"
#include "test_server.h"

namespace ombrel::testmongo {
namespace {

using testhost::ContextWithTimeout;
using testhost::PluginProcess;

// These texts are compared with the plugin's reply by exact equality, so a changed word or full
// stop in the plugin must be changed here too.
constexpr char kOk[] = "Plugin health check successful";
constexpr char kBadLogin[] = "The username and/or password cannot be verified.";
constexpr char kMissing[] =
    "Your data source configuration is incomplete and missing certain fields. Please view inline errors above.";
// Expected when the configured CA text cannot be parsed at all. A well-formed CA that merely did
// not sign the server's certificate gives the tlsFailed text instead.
constexpr char kBadCA[] = "The CA certificate cannot be verified. Either check the certificate or request a new one.";
constexpr char kBadClient[] =
    "The client certificate cannot be verified. Either check the certificate or request a new one.";
// Expected when a server answers but does not fit the requested replica set, unlike unreachable,
// where nothing accepts the connection.
constexpr char kSelectionTimeout[] =
    "No suitable server was found before the server selection timed out. Double check the hosts, the replica set "
    "and the read preference.";

std::string unreachable(const std::string& where) {
  return "The server " + where + " cannot be reached. Double check the host and port, and that the server is running.";
}
std::string unresolved(const std::string& host) {
  return "The host name " + host + " cannot be resolved. Double check the host name and/or DNS records.";
}
std::string tlsFailed(const std::string& where) {
  return "The TLS handshake with " + where +
         " failed. Either check the CA certificate, the server name and the client certificate, or request new ones.";
}

class HealthE2E : public ::testing::Test {
 protected:
  // Has to run before check, which builds its stub on channel_. Entries in extra_env replace those
  // of the same name in the host environment, and tests that need values from a server or proxy
  // start those first. Start reports success as an empty string.
  void start(std::map<std::string, std::string> extra_env = {}) {
    auto env = testhost::HostEnvironment();
    for (auto& [k, v] : extra_env) env[k] = v;
    ASSERT_EQ(plugin_.Start(OMBREL_PLUGIN_EXE, env), "");
    ASSERT_TRUE(plugin_.WaitHandshake().has_value()) << plugin_.StderrText();
    channel_ = plugin_.Connect();
  }

  // CheckHealth for a data source with the given id, settings JSON and secure map.
  pluginv2::CheckHealthResponse check(int64_t id, const nlohmann::json& json,
                                      const std::map<std::string, std::string>& secure = {}) {
    // Packs the settings the way the host would: the JSON as serialized text, secrets in a
    // separate map. The id also forms the uid, so id 2 becomes uid-2.
    auto stub = pluginv2::Diagnostics::NewStub(channel_);
    pluginv2::CheckHealthRequest req;
    auto* ds = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
    ds->set_id(id);
    ds->set_uid("uid-" + std::to_string(id));
    ds->set_jsondata(json.dump());
    // The update time is the same for every call, so only the id tells data sources apart. A test
    // that changes settings needs a new id, or it may get the instance cached for the earlier
    // ones.
    ds->set_lastupdatedms(1000);
    for (auto& [k, v] : secure) (*ds->mutable_decryptedsecurejsondata())[k] = v;
    req.mutable_plugincontext()->set_pluginid("corvane-ombrel-datasource");
    pluginv2::CheckHealthResponse resp;
    // The 30 second deadline leaves ample room above the 2 second driver timeouts set by fast, so
    // a failed connection comes back as a health result and not as an expired call.
    auto ctx = ContextWithTimeout(std::chrono::milliseconds(30000));
    grpc::Status st = stub->CheckHealth(ctx.get(), req, &resp);
    // An unhealthy data source is still a successful gRPC call, with the failure carried in the
    // response. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  // Works by counting: a stderr line that yields no record makes the two numbers differ, and the
  // full text is then printed.
  void expectOnlyJsonOnStderr() {
    auto lines = plugin_.StderrLines();
    EXPECT_EQ(lines.size(), plugin_.StderrRecords().size()) << plugin_.StderrText();
  }

  // GoogleTest builds a new fixture for each test, so each test has its own plugin process and can
  // number its data sources from 1 again.
  PluginProcess plugin_;
  // Empty until start has connected. Declared after plugin_, so it is released before the process
  // object is destroyed.
  std::shared_ptr<grpc::Channel> channel_;
};

// Shortens the driver's waits to 2 seconds so that failing cases end quickly. The result already
// has an open query string, so callers add options with a leading ampersand, as in
// "&authSource=admin".
std::string fast(const std::string& address) {
  return address + "/?serverSelectionTimeoutMS=2000&connectTimeoutMS=2000";
}

// Covers the outcomes that need neither login nor a working TLS setup, then checks that a health
// check on an already used data source contacts the server again.
TEST_F(HealthE2E, PlainServer) {
  auto server = TestServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  // A port that was free when asked for, used as an address where no server listens.
  auto port = FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  start();

  struct Case {
    const char* name;
    nlohmann::json json;
    pluginv2::CheckHealthResponse::HealthStatus status;
    std::string message;
  };
  // The running server must stay first: the check after the loop reuses cases[0] together with id
  // 1. The bad certificate cases point at the running server too, so their errors come from the
  // certificate texts and not from the connection.
  const Case cases[] = {
      {"running server", {{"connection", fast((*server)->address())}}, pluginv2::CheckHealthResponse::OK, kOk},
      {"wrong port",
       {{"connection", fast("127.0.0.1:" + std::to_string(*port))}},
       pluginv2::CheckHealthResponse::ERROR,
       unreachable("127.0.0.1:" + std::to_string(*port))},
      {"empty connection", {{"connection", ""}}, pluginv2::CheckHealthResponse::ERROR, kMissing},
      {"bad CA",
       {{"connection", fast((*server)->address())}, {"tlsAuthWithCACert", true}, {"tlsCACert", "not a certificate"}},
       pluginv2::CheckHealthResponse::ERROR,
       kBadCA},
      {"bad client pair",
       {{"connection", fast((*server)->address())}, {"tlsAuth", true}, {"tlsClientCert", "x"}, {"tlsClientKey", "y"}},
       pluginv2::CheckHealthResponse::ERROR,
       kBadClient},
      {"settings JSON that is no object",
       nlohmann::json::array(),
       pluginv2::CheckHealthResponse::ERROR,
       "error reading settings: could not unmarshal DataSourceInfo json: cannot unmarshal array into settings object"},
  };
  // Each case gets its own id, from 1 to 6, so no case meets an instance built from another case's
  // settings.
  int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = check(id++, c.json);
    EXPECT_EQ(resp.status(), c.status);
    EXPECT_EQ(resp.message(), c.message);
    EXPECT_EQ(resp.jsondetails(), "");
  }

  // The same data source (same id and update time) after the server stopped:
  // the cached instance's ping now fails to reach it.
  (*server)->Stop();
  auto resp = check(1, cases[0].json);
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(resp.message(), unreachable((*server)->address()));
  expectOnlyJsonOnStderr();
}

// The password holds characters that have a meaning in a connection string (@, / and :). It
// travels in the secure map, apart from the URI, and must still log in unchanged.
TEST_F(HealthE2E, RefusedCredentialsAndPasswordFromSecureSettings) {
  ServerOptions options;
  options.user = "tester";
  options.password = "p@ss/w:rd";
  auto server = TestServer::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  start();
  nlohmann::json json = {{"connection", fast((*server)->address()) + "&authSource=admin"}, {"user", "tester"}};
  auto good = check(1, json, {{"password", options.password}});
  EXPECT_EQ(good.status(), pluginv2::CheckHealthResponse::OK) << good.message();
  // A new id makes the plugin build an instance with the wrong password instead of reusing the one
  // that just logged in.
  auto bad = check(2, json, {{"password", "wrong"}});
  EXPECT_EQ(bad.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(bad.message(), kBadLogin);
  // Searched after both checks, so the output of the successful and the refused login is covered.
  EXPECT_EQ(plugin_.StderrText().find(options.password), std::string::npos) << "the password is never logged";
  expectOnlyJsonOnStderr();
}

// Each way a health check can fail names its cause, and never a secret.
TEST_F(HealthE2E, FailuresNameTheirCause) {
  ServerOptions scramOptions;
  scramOptions.user = "tester";
  scramOptions.password = "pa55:w@rd/secret";
  auto scram = TestServer::Start(scramOptions);
  ASSERT_TRUE(scram.ok()) << scram.error().message();
  ServerOptions tlsOptions;
  tlsOptions.tls = TlsMode::kMutual;
  auto tls = TestServer::Start(tlsOptions);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  auto closed = FreeLoopbackPort();
  ASSERT_TRUE(closed.ok());
  // The unresolvable name is asked of the machine's name server: on a machine
  // without one, the resolver gives up after a second rather than ten.
  start({{"RES_OPTIONS", "timeout:1 attempts:1"}});

  // Refers to data owned by the TLS server object, which therefore has to live until the cases
  // have run.
  const TestCerts& certs = (*tls)->certs();
  const std::string closedAddress = "127.0.0.1:" + std::to_string(*closed);
  // Holds only the switches and the server name. The PEM texts come from the secure map, so a case
  // can change the certificates without touching this JSON.
  const nlohmann::json tlsJson = {{"connection", fast((*tls)->tls_address())},
                                  {"tlsAuthWithCACert", true},
                                  {"tlsAuth", true},
                                  {"serverName", kServerName}};
  const std::map<std::string, std::string> tlsSecure = {
      {"tlsCACert", certs.ca.cert_pem}, {"tlsClientCert", certs.client.cert_pem}, {"tlsClientKey", certs.client.key_pem}};
  // Copies the working secure map and replaces one entry, so that a case differs from the accepted
  // setup in that entry alone.
  auto withTls = [&](const char* key, const std::string& value) {
    auto secure = tlsSecure;
    secure[key] = value;
    return secure;
  };
  auto scramJson = [&](const std::string& user) {
    return nlohmann::json{{"connection", fast((*scram)->address()) + "&authSource=admin"}, {"user", user}};
  };
  nlohmann::json misnamed = tlsJson;
  misnamed["serverName"] = "not-the-test-server";

  // Has no status field: the loop derives the status from the message, and kOk is the only text
  // that means success.
  struct Case {
    const char* name;
    nlohmann::json json;
    std::map<std::string, std::string> secure;
    std::string message;
  };
  // The accepted TLS and password cases are controls: they show that the same servers and settings
  // work, so the neighbouring failures come from the one changed value. Credentials against a
  // closed port must still report the port, not the login.
  const Case cases[] = {
      {"closed port", {{"connection", fast(closedAddress)}}, {}, unreachable(closedAddress)},
      {"closed port, with credentials",
       {{"connection", fast(closedAddress)}, {"user", "tester"}},
       {{"password", scramOptions.password}},
       unreachable(closedAddress)},
      {"unresolvable host name",
       {{"connection", fast("no-such-host.invalid:27017")}, {"user", "tester"}},
       {{"password", scramOptions.password}},
       unresolved("no-such-host.invalid")},
      {"TLS, server certificate from an untrusted CA",
       tlsJson,
       withTls("tlsCACert", certs.other_ca.cert_pem),
       tlsFailed((*tls)->tls_address())},
      {"TLS, server name not in the certificate", misnamed, tlsSecure, tlsFailed((*tls)->tls_address())},
      {"TLS, client certificate refused",
       tlsJson,
       {{"tlsCACert", certs.ca.cert_pem},
        {"tlsClientCert", certs.other_client.cert_pem},
        {"tlsClientKey", certs.other_client.key_pem}},
       tlsFailed((*tls)->tls_address())},
      {"TLS, all trusted", tlsJson, tlsSecure, kOk},
      {"wrong password", scramJson("tester"), {{"password", "wrong"}}, kBadLogin},
      {"SCRAM user missing", scramJson("nobody"), {{"password", scramOptions.password}}, kBadLogin},
      {"right password", scramJson("tester"), {{"password", scramOptions.password}}, kOk},
      {"no server of the replica set",
       {{"connection", fast((*scram)->address()) + "&replicaSet=nosuch"}},
       {},
       kSelectionTimeout},
  };
  int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = check(id++, c.json, c.secure);
    // For example, kBadLogin expects ERROR and kOk expects OK.
    EXPECT_EQ(resp.status(), c.message == kOk ? pluginv2::CheckHealthResponse::OK : pluginv2::CheckHealthResponse::ERROR);
    EXPECT_EQ(resp.message(), c.message);
  }
  EXPECT_EQ(plugin_.StderrText().find(scramOptions.password), std::string::npos) << "the password is never logged";
  // This marker appears in the header of a PEM private key, so finding it would mean that key text
  // was logged.
  EXPECT_EQ(plugin_.StderrText().find("PRIVATE KEY"), std::string::npos);
  expectOnlyJsonOnStderr();
}

TEST_F(HealthE2E, MutualTlsServer) {
  ServerOptions options;
  options.tls = TlsMode::kMutual;
  auto server = TestServer::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  start();
  const TestCerts& certs = (*server)->certs();
  nlohmann::json json = {{"connection", fast((*server)->tls_address())},
                         {"tlsAuthWithCACert", true},
                         {"tlsAuth", true},
                         {"serverName", kServerName}};
  // The PEM texts come in the secure settings.
  auto ok = check(1, json,
                  {{"tlsCACert", certs.ca.cert_pem},
                   {"tlsClientCert", certs.client.cert_pem},
                   {"tlsClientKey", certs.client.key_pem}});
  EXPECT_EQ(ok.status(), pluginv2::CheckHealthResponse::OK) << ok.message();
  // The other client's certificate and key match each other, so they load without error. They were
  // issued by the other CA, so the refusal comes in the handshake and the text is tlsFailed, not
  // kBadClient.
  auto untrusted = check(2, json,
                         {{"tlsCACert", certs.ca.cert_pem},
                          {"tlsClientCert", certs.other_client.cert_pem},
                          {"tlsClientKey", certs.other_client.key_pem}});
  EXPECT_EQ(untrusted.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(untrusted.message(), tlsFailed((*server)->tls_address()));
  EXPECT_EQ(plugin_.StderrText().find("PRIVATE KEY"), std::string::npos);
}

// Three checks share one plugin process: through the proxy, directly, and with the proxy stopped.
// Each has its own id because the settings change between them.
TEST_F(HealthE2E, ThroughTheSecureSocksProxy) {
  auto server = TestServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto proxy = TestSocksProxy::Start();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  start({{"CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", (*proxy)->client_cert_path()},
         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", (*proxy)->client_key_path()},
         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", (*proxy)->ca_path()},
         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", (*proxy)->address()},
         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", kServerName}});
  nlohmann::json json = {{"connection", fast((*server)->address())}, {"enableSecureSocksProxy", true}};
  auto resp = check(1, json);
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK) << resp.message();
  // An OK status alone would also result from a direct connection, so the proxy's log has to show
  // the target. It joins address and port with a dot: port 27017 appears as 127.0.0.1.27017.
  EXPECT_THAT((*proxy)->SocksLog(), ::testing::HasSubstr("127.0.0.1." + std::to_string((*server)->port())));
  // The string "true" does not switch the proxy on: a direct connection, also OK.
  json["enableSecureSocksProxy"] = "true";
  (*proxy)->Stop();
  // The proxy is already stopped here, so OK is possible only if the plugin connects directly.
  resp = check(2, json);
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK) << resp.message();
  // Switched on again with the proxy gone: the ping fails.
  json["enableSecureSocksProxy"] = true;
  resp = check(3, json);
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::ERROR);
  // The message names the MongoDB server's address, not the proxy's, even though the proxy is what
  // has gone.
  EXPECT_EQ(resp.message(), unreachable((*server)->address()));
  expectOnlyJsonOnStderr();
}

// The proxy is switched on, here with "1" instead of "true", but no server name is set for it. The
// health check must return that setup error as its message.
TEST_F(HealthE2E, ProxySetupErrorsAreTheInstanceError) {
  auto proxy = TestSocksProxy::Start();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  start({{"CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "1"},
         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", (*proxy)->client_cert_path()},
         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", (*proxy)->client_key_path()},
         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", (*proxy)->ca_path() + "  " + (*proxy)->ca_path()},
         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", (*proxy)->address()}});
  // The reply must be the setup error word for word, not the unreachable text for this address.
  auto resp = check(1, {{"connection", "127.0.0.1:1"}, {"enableSecureSocksProxy", true}});
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(resp.message(), "missing server name");
}

}  // namespace
}  // namespace ombrel::testmongo
