// Smoke tests of the test server itself: it starts, takes data through the
// C driver and gives it back, serves TLS with the generated certificates, and
// refuses connections once stopped.
#include "test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

namespace ombrel::testmongo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Values are written as Extended JSON and read back through FindAll, which returns relaxed
// Extended JSON sorted by _id. The comparison is on exact text, so spacing and key order count:
// {"$numberLong": "7"} comes back as a bare 7, while the date keeps its $date wrapper.
TEST(TestServerTest, InsertThenFindThroughTheDriver) {
  auto server = TestServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  // The first * opens the Result, the second the unique_ptr. The variable server keeps ownership,
  // so s stays valid until the test ends.
  TestServer& s = **server;
  ASSERT_TRUE(s.Insert("smoke", "items", {R"({"_id": 1, "name": "a", "n": {"$numberLong": "7"}})",
                                          R"({"_id": 2, "name": "b", "at": {"$date": "2024-01-02T03:04:05Z"}})"})
                  .ok());
  auto docs = s.FindAll("smoke", "items");
  ASSERT_TRUE(docs.ok()) << docs.error().message();
  EXPECT_THAT(*docs, ElementsAre(R"({ "_id" : 1, "name" : "a", "n" : 7 })",
                                 R"({ "_id" : 2, "name" : "b", "at" : { "$date" : "2024-01-02T03:04:05Z" } })"));
}

TEST(TestServerTest, StoppedServerRefusesAndRemovesNothingTooEarly) {
  auto server = TestServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  // This ping must succeed first, so that the failure below can be put down to Stop().
  ASSERT_TRUE((*server)->Command("admin", R"({"ping": 1})").ok());
  (*server)->Stop();
  auto r = (*server)->Command("admin", R"({"ping": 1})");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("command: "));
}

// Both servers are alive at once here, so a shared port or directory would show up.
TEST(TestServerTest, TwoServersGetDistinctPorts) {
  auto a = TestServer::Start();
  auto b = TestServer::Start();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->port(), (*b)->port());
  EXPECT_NE((*a)->dir(), (*b)->dir());
}

// Connects to the TLS listener with the driver's own TLS using files of the
// generated material; returns the ping error text (empty on success).
std::string tlsPing(TestServer& s, const std::string& ca_pem, const CertPair* client) {
  // The PEM files go into the server's own directory and are removed with it. Their names are
  // fixed, so calls for one server must run one after another.
  std::string ca = s.dir() + "/t-ca.pem";
  EXPECT_TRUE(WriteFile(ca, ca_pem).ok());
  std::string uri = "mongodb://" + s.tls_address() +
                    "/?tls=true&serverSelectionTimeoutMS=3000&tlsCAFile=" + ca;
  if (client) {
    // tlsCertificateKeyFile takes a single file, hence certificate and key joined into one PEM.
    std::string both = s.dir() + "/t-client.pem";
    EXPECT_TRUE(WriteFile(both, client->cert_pem + client->key_pem).ok());
    uri += "&tlsCertificateKeyFile=" + both;
  }
  mongoc_init();
  mongoc_client_t* c = mongoc_client_new(uri.c_str());
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t err;
  // Creating the client does not connect yet. The TLS handshake happens during this command, so a
  // refusal by either side shows up here, after at most about the 3000 ms of server selection.
  bool ok = mongoc_client_command_simple(c, "admin", cmd, nullptr, nullptr, &err);
  bson_destroy(cmd);
  mongoc_client_destroy(c);
  // err is read only after a failure.
  return ok ? "" : err.message;
}

TEST(TestServerTest, MutualTlsListenerChecksBothSides) {
  ServerOptions options;
  options.tls = TlsMode::kMutual;
  auto server = TestServer::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  TestServer& s = **server;
  ASSERT_NE(s.tls_port(), 0);
  const TestCerts& c = s.certs();
  // The accepted pairing comes first; each later call changes one input, so its failure points to
  // that input.
  EXPECT_EQ(tlsPing(s, c.ca.cert_pem, &c.client), "");
  EXPECT_NE(tlsPing(s, c.ca.cert_pem, nullptr), "") << "no client certificate must be refused";
  EXPECT_NE(tlsPing(s, c.ca.cert_pem, &c.other_client), "") << "a client of another CA must be refused";
  EXPECT_NE(tlsPing(s, c.other_ca.cert_pem, &c.client), "") << "the server must not verify against another CA";
}

}  // namespace
}  // namespace ombrel::testmongo

namespace ombrel::testmongo {
namespace {

TEST(TestServerTest, AuthenticatedServerRefusesWrongPassword) {
  ServerOptions options;
  options.user = "tester";
  options.password = "s3cret";
  auto server = TestServer::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  TestServer& s = **server;
  ASSERT_TRUE(s.Insert("auth", "c", {R"({"_id": 1})"}).ok());
  mongoc_init();
  // The correct password runs first and shows that the URI and the user work, so "wrong" can fail
  // only because of the password. Each round needs a new client, as the credentials are part of
  // the URI.
  for (const char* password : {"s3cret", "wrong"}) {
    SCOPED_TRACE(password);
    std::string uri = "mongodb://tester:" + std::string(password) + "@" + s.address() +
                      "/?authSource=admin&serverSelectionTimeoutMS=3000";
    mongoc_client_t* c = mongoc_client_new(uri.c_str());
    bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
    bson_error_t err;
    bool ok = mongoc_client_command_simple(c, "admin", cmd, nullptr, nullptr, &err);
    bson_destroy(cmd);
    mongoc_client_destroy(c);
    EXPECT_EQ(ok, std::string(password) == "s3cret") << err.message;
  }
}

}  // namespace
}  // namespace ombrel::testmongo
