/*
 * Checks the parts of the plugin handshake that can run without a host: the choice of protocol
 * version, text quoting, socket paths, and the certificate code behind automatic TLS. The version
 * and quoting tests compare pure functions with literal results, and the version complaints use
 * the same quoting that the QuoteString test pins down. The socket tests work under /tmp, and the
 * certificate tests decode the generator's DER and PEM with OpenSSL instead of comparing bytes.
 * ServeProcess itself is not run here.
 */
#include "process/handshake.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>

#include "process/autotls.h"

namespace ombrel::runtime {
namespace {

TEST(NegotiateVersion, PicksHighestCommonElseLowestServed) {
  struct Case {
    const char* env;
    std::vector<int> served;
    int want;
    std::vector<std::string> complaints;
  };
  // Rows that serve only {2} give 2 whatever the list says, so they pin the complaints. A sign and
  // leading zeros count as an integer ("+2", "0002"), a leading space does not, a trailing comma
  // leaves an empty entry that is reported, and a number too large is reported instead of
  // wrapping. The {1, 2} rows pin the choice: "1,2,3" shares 1 and 2 and takes 2, while "3" shares
  // nothing and falls back to 1.
  const Case cases[] = {
      {"", {2}, 2, {}},
      {"1", {2}, 2, {}},
      {"2", {2}, 2, {}},
      {"1,2,3", {1, 2}, 2, {}},
      {"1", {1, 2}, 1, {}},
      {"3", {1, 2}, 1, {}},
      {"x,2", {2}, 2, {"server sent invalid plugin version \"x\""}},
      {"2,", {2}, 2, {"server sent invalid plugin version \"\""}},
      {" 2", {2}, 2, {"server sent invalid plugin version \" 2\""}},
      {"+2,-1,0002", {2}, 2, {}},
      {"99999999999999999999", {2}, 2, {"server sent invalid plugin version \"99999999999999999999\""}},
      {"a\"b\n", {2}, 2, {"server sent invalid plugin version \"a\\\"b\\n\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    NegotiatedVersion got = NegotiateVersion(c.env, c.served);
    EXPECT_EQ(got.version, c.want);
    EXPECT_EQ(got.complaints, c.complaints);
  }
}

TEST(QuoteString, EscapesLikeTheHostsQuoting) {
  EXPECT_EQ(QuoteString("plain"), "\"plain\"");
  EXPECT_EQ(QuoteString("tab\there\\"), "\"tab\\there\\\\\"");
  // Control bytes without a short escape become \x and two hex digits.
  EXPECT_EQ(QuoteString(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  // Valid UTF-8 passes through unescaped; the next case has 0xff, which never occurs in UTF-8, so
  // that byte alone is escaped.
  EXPECT_EQ(QuoteString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(QuoteString("bad\xff"), "\"bad\\xff\"");
}

TEST(NewSocketPath, FreshDeletedPathInTempDir) {
  char dir[] = "/tmp/ombrel-sockXXXXXX";
  // mkdtemp replaces the XXXXXX in place, so dir must be a writable array and holds the real name
  // from here on.
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto a = NewSocketPath(dir);
  auto b = NewSocketPath(dir);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(a->rfind(std::string(dir) + "/plugin", 0), 0u) << *a;
  EXPECT_NE(*a, *b);
  struct stat st;
  EXPECT_NE(stat(a->c_str(), &st), 0) << "the temp file must be gone";
  rmdir(dir);
}

TEST(NewSocketPath, ErrorsNameTheCause) {
  auto missing = NewSocketPath("/nonexistent-ombrel-dir");
  ASSERT_FALSE(missing.ok());
  // The message shows the pattern with its asterisk, not a generated file name.
  EXPECT_EQ(missing.error().message(), "open /nonexistent-ombrel-dir/plugin*: no such file or directory");

  // That is 125 characters before the file name is added, already past the 108 bytes that a Unix
  // socket path may take on Linux.
  std::string longDir = "/tmp/" + std::string(120, 'd');
  auto tooLong = NewSocketPath(longDir);
  ASSERT_FALSE(tooLong.ok());
  // Either the directory is missing or, if it existed, the path would be too
  // long for a Unix socket: both are reported, never a crash.
  EXPECT_NE(tooLong.error().message().find(longDir), std::string::npos);
}

TEST(AutoTls, ServerCertificateForLocalhost) {
  auto cert = GenerateServerCertificate();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  // d2i_X509 advances the pointer it is given, so it gets a separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert->cert_der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->cert_der.size()));
  ASSERT_NE(x, nullptr);
  // The result is 1 for a match, 0 for a mismatch and negative on an error, hence the exact
  // comparison.
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  // This key is borrowed from x: it must not be freed and is valid only until X509_free(x).
  EVP_PKEY* key = X509_get0_pubkey(x);
  EXPECT_EQ(EVP_PKEY_base_id(key), EVP_PKEY_EC);
  EXPECT_EQ(X509_verify(x, key), 1) << "self-signed";
  time_t now = time(nullptr);
  // X509_cmp_time returns 0 on an error, so the strict comparisons here and below also reject a
  // time that cannot be read.
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x), &now), 0);
  // The bounds bracket a lifetime of about 30 years; a year of slack on each side absorbs the leap
  // days that 365-day years leave out.
  time_t in29Years = now + 29LL * 365 * 86400;
  time_t in31Years = now + 31LL * 365 * 86400;
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x), &in29Years), 0);
  EXPECT_LT(X509_cmp_time(X509_get0_notAfter(x), &in31Years), 0);

  // The key is a P-256 key, it is the certificate's, and OpenSSL reads its
  // PEM the way the TLS server does.
  BIO* keyBio = BIO_new_mem_buf(cert->key_pem.data(), static_cast<int>(cert->key_pem.size()));
  EVP_PKEY* priv = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  ASSERT_NE(priv, nullptr) << cert->key_pem.substr(0, 30);
  char group[32] = "";
  EXPECT_EQ(EVP_PKEY_get_utf8_string_param(priv, "group", group, sizeof group, nullptr), 1);
  // prime256v1 is OpenSSL's name for P-256.
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(x, priv), 1);
  EXPECT_EQ(EVP_PKEY_eq(key, priv), 1);
  EVP_PKEY_free(priv);
  X509_free(x);

  // The pool parser accepts what the generator wrote, and every start makes a
  // key of its own.
  EXPECT_FALSE(ParseCertPool(cert->cert_pem).empty());
  auto other = GenerateServerCertificate();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->key_pem, cert->key_pem);
  EXPECT_NE(other->cert_der, cert->cert_der);
}

TEST(AutoTls, CertPoolSkipsWhatDoesNotParse) {
  auto cert = GenerateServerCertificate();
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(ParseCertPool(""), "");
  EXPECT_EQ(ParseCertPool("not a certificate"), "");
  // Correct PEM framing is not enough: the body must parse as a certificate too.
  EXPECT_EQ(ParseCertPool("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), "");
  EXPECT_EQ(ParseCertPool(cert->key_pem), "") << "a key is not a certificate";
  // Stray text and the key block are dropped, and the certificate comes out byte for byte as the
  // generator wrote it.
  EXPECT_EQ(ParseCertPool("garbage\n" + cert->key_pem + cert->cert_pem), cert->cert_pem);
}

TEST(AutoTls, Base64IsStandardAndUnpadded) {
  EXPECT_EQ(Base64RawStd(""), "");
  // Padded base64 would give "Zg==" here.
  EXPECT_EQ(Base64RawStd("f"), "Zg");
  EXPECT_EQ(Base64RawStd("fo"), "Zm8");
  EXPECT_EQ(Base64RawStd("foo"), "Zm9v");
  // The bits 11111011 11111111 split into 62, 63 and 60, that is "+", "/" and "8"; the URL-safe
  // alphabet would differ in the first two.
  EXPECT_EQ(Base64RawStd("\xfb\xff"), "+/8");
}

}  // namespace
}  // namespace ombrel::runtime
