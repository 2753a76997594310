/*
 * Checks how getClientOptions turns TLS settings into staged certificate files, without starting a
 * server. The fixture generates one set of certificates for the whole suite, and the tests combine
 * its PEM texts into valid and invalid Settings. On success they read the staged material back
 * through its path and compare it with the input. On failure they compare the error with the text
 * MessageText gives for the expected key. MemFile, which holds the staged text, is also tested
 * directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mongo/client_internal.h"
#include "mongo/messages.h"
#include "test_certs.h"

namespace ombrel::mongo {
namespace {

using ::testing::HasSubstr;
using testmongo::TestCerts;

// A path that cannot be opened gives an empty string, not a test failure. The file is opened anew
// on each call, so reading starts at its beginning.
std::string readPath(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ClientOptionsTest : public ::testing::Test {
 protected:
  // The tests only read the certificates, so generating them once is enough.
  static void SetUpTestSuite() {
    auto c = testmongo::GenerateTestCerts();
    ASSERT_TRUE(c.ok());
    certs_ = new TestCerts(std::move(*c));
  }
  static void TearDownTestSuite() { delete certs_; }
  static TestCerts* certs_;
};
TestCerts* ClientOptionsTest::certs_ = nullptr;

// The garbage texts would be refused if they were parsed, so success shows that material is
// ignored while its switch is off.
TEST_F(ClientOptionsTest, NoSwitchesNoTls) {
  Settings s;
  s.TLSCACert = "garbage";
  s.TLSClientCert = "garbage";
  s.InsecureSkipVerify = true;  // no effect without the CA switch
  s.ServerName = "x";           // no effect without the client-certificate switch
  auto o = getClientOptions(s);
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->tls);
  EXPECT_FALSE(o->insecure_skip_verify);
  EXPECT_EQ(o->server_name, "");
}

TEST_F(ClientOptionsTest, CaPoolHoldsExactlyTheCertificates) {
  Settings s;
  s.TLSAuthWithCACert = true;
  s.InsecureSkipVerify = true;
  // A key block first and a second certificate after: every certificate counts.
  s.TLSCACert = certs_->ca.key_pem + certs_->ca.cert_pem + "junk\n" + certs_->other_ca.cert_pem;
  auto o = getClientOptions(s);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_TRUE(o->tls);
  EXPECT_TRUE(o->insecure_skip_verify);
  ASSERT_NE(o->ca, nullptr);
  // The key block and the junk line are dropped, while both certificates stay unchanged and in
  // their order.
  EXPECT_EQ(readPath(o->ca->path()), certs_->ca.cert_pem + certs_->other_ca.cert_pem);
  EXPECT_EQ(o->client_pair, nullptr);
}

TEST_F(ClientOptionsTest, BadCaText) {
  // The texts are empty, not PEM, PEM without a certificate, and a certificate block whose content
  // is not a certificate.
  for (std::string text : {std::string(), std::string("not a pem"), certs_->ca.key_pem,
                           std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    SCOPED_TRACE(text);
    Settings s;
    s.TLSAuthWithCACert = true;
    s.TLSCACert = text;
    auto o = getClientOptions(s);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message(), MessageText(kInvalidCACert));
  }
}

TEST_F(ClientOptionsTest, ClientPair) {
  Settings s;
  s.TLSAuth = true;
  s.ServerName = "db.internal";
  s.TLSClientCert = certs_->client.cert_pem;
  s.TLSClientKey = certs_->client.key_pem;
  auto o = getClientOptions(s);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_TRUE(o->tls);
  EXPECT_EQ(o->ca, nullptr);
  ASSERT_NE(o->client_pair, nullptr);
  std::string staged = readPath(o->client_pair->path());
  EXPECT_THAT(staged, ::testing::StartsWith(certs_->client.cert_pem));
  // Only the marker of the key is checked, so the test does not depend on how the key is encoded.
  EXPECT_THAT(staged, HasSubstr("PRIVATE KEY"));
  EXPECT_EQ(o->server_name, "db.internal");
}

TEST_F(ClientOptionsTest, BadClientPair) {
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  };
  const Case cases[] = {
      {"key of another certificate", certs_->client.cert_pem, certs_->other_client.key_pem},
      {"no certificate", "", certs_->client.key_pem},
      {"no key", certs_->client.cert_pem, ""},
      {"swapped", certs_->client.key_pem, certs_->client.cert_pem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.TLSAuth = true;
    s.TLSClientCert = c.cert;
    s.TLSClientKey = c.key;
    auto o = getClientOptions(s);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message(), MessageText(kInvalidClientCert));
  }
}

TEST_F(ClientOptionsTest, CaCheckedBeforeClientPair) {
  // Both switches are on without any material, so either check would fail; the message tells which
  // one ran first.
  Settings s;
  s.TLSAuthWithCACert = true;
  s.TLSAuth = true;
  auto o = getClientOptions(s);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message(), MessageText(kInvalidCACert));
}

TEST(MemFileTest, PathReadsTheTextAndNeverTouchesTheDisk) {
  auto f = MemFile::Create("t", "hello");
  ASSERT_TRUE(f.ok());
  EXPECT_THAT((*f)->path(), ::testing::StartsWith("/proc/self/fd/"));
  EXPECT_EQ(readPath((*f)->path()), "hello");
  EXPECT_EQ(readPath((*f)->path()), "hello") << "re-readable from the start";
}

}  // namespace
}  // namespace ombrel::mongo
