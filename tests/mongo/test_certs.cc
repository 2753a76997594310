/*
 * Creates throwaway certificates in memory with OpenSSL and writes text to files for the test
 * servers. GenerateTestCerts calls issue once per certificate, each CA before the certificates it
 * signs, because signing needs the CA's live key and certificate. issue adds the extensions
 * through addExt, signs, and has toPem turn the result into text. The first error ends the whole
 * generation, so callers get a full set or none. WriteFile stands apart from this and shares no
 * state with it.
 */
#include "test_certs.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ombrel::testmongo {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Keeps the OpenSSL objects beside their PEM text: a CA's objects are needed to sign later
// certificates, while only the text leaves this file.
struct Issued {
  PkeyPtr key;
  X509Ptr cert;
  CertPair pem;
};

// The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// No cipher is given, so the private key is written unencrypted. In the returned pair the
// certificate comes first and the key second.
Result<CertPair> toPem(EVP_PKEY* key, X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
  if (!kb || !cb || PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cb.get(), cert) != 1) {
    return Error::New("write PEM failed");
  }
  return CertPair{bioText(cb.get()), bioText(kb.get())};
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the subject's key for "hash" and the issuer's certificate for "keyid";
  // those values cannot be worked out without it.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// Issues a certificate for common_name. issuer == nullptr makes it self-signed (a CA).
Result<Issued> issue(const char* common_name, const Issued* issuer, bool is_ca, const char* san,
                     bool server_usage, long serial) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  if (!out.key || !out.cert) return Error::New("key generation failed");
  X509* c = out.cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago, which tolerates small clock differences, until two days (172800
  // seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 2 * 24 * 3600);
  // Must come before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* issuer_cert = issuer ? issuer->cert.get() : c;
  EVP_PKEY* issuer_key = issuer ? issuer->key.get() : out.key.get();
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  bool ok = true;
  if (is_ca) {
    ok = ok && addExt(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExt(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExt(c, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExt(c, issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && addExt(c, issuer_cert, NID_ext_key_usage, server_usage ? "serverAuth,clientAuth" : "clientAuth");
  }
  ok = ok && addExt(c, issuer_cert, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, which is why CAs get one too.
  if (issuer) ok = ok && addExt(c, issuer_cert, NID_authority_key_identifier, "keyid");
  if (san) ok = ok && addExt(c, issuer_cert, NID_subject_alt_name, san);
  if (!ok) return Error::New("certificate extension failed");
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) return Error::New("certificate signing failed");
  OMBREL_ASSIGN_OR_RETURN(out.pem, toPem(out.key.get(), c));
  return out;
}

}  // namespace

Result<TestCerts> GenerateTestCerts() {
  TestCerts certs;
  // Lets clients verify the server by its test name, by localhost or by the loopback address.
  std::string san = std::string("DNS:") + kServerName + ",DNS:localhost,IP:127.0.0.1";
  OMBREL_ASSIGN_OR_RETURN(Issued ca, issue("ombrel test CA", nullptr, true, nullptr, false, 1));
  OMBREL_ASSIGN_OR_RETURN(Issued server, issue(kServerName, &ca, false, san.c_str(), true, 2));
  OMBREL_ASSIGN_OR_RETURN(Issued client, issue("ombrel-test-client", &ca, false, nullptr, false, 3));
  // A second, unrelated root, so that tests have a well-formed CA and client certificate that the
  // first CA does not vouch for.
  OMBREL_ASSIGN_OR_RETURN(Issued other_ca, issue("ombrel other CA", nullptr, true, nullptr, false, 4));
  OMBREL_ASSIGN_OR_RETURN(Issued other_client, issue("ombrel-other-client", &other_ca, false, nullptr, false, 5));
  certs.ca = ca.pem;
  certs.server = server.pem;
  certs.client = client.pem;
  certs.other_ca = other_ca.pem;
  certs.other_client = other_client.pem;
  return certs;
}

Error WriteFile(const std::string& path, const std::string& text) {
  // Mode 0600 keeps a newly created file, which may hold a private key, readable by its owner
  // only. Existing content is cut off first.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::System(errno, "open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take only part of the text: after 4 of 10 bytes, the next call sends the remaining
  // 6. An empty text skips the loop and leaves an empty file.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Error::System(e, "write " + path + ": " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return Error();
}

}  // namespace ombrel::testmongo
