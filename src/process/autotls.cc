/*
 * Makes a self-signed P-256 certificate, and also filters PEM bundles and writes unpadded base64.
 * GenerateServerCertificate fills in the certificate, signs it, then encodes it as PEM and DER.
 * The same public point goes into the certificate and, through privateKeyPem, into the key's PEM.
 * OpenSSL failures on that path become Error values through opensslError, while ParseCertPool
 * reports failure as an empty string.
 */
#include "process/autotls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "base/openssl.h"

namespace ombrel::runtime {
namespace {

// Takes the oldest queued error and drops the rest, so that they can't show up in a later message.
// With an empty queue the text stays generic, as in "sign: unknown error".
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// An uncompressed P-256 point: 0x04, then x and y of 32 bytes each.
constexpr size_t kP256PointSize = 65;

// The key's SEC 1 encoding ("EC PRIVATE KEY") for P-256: version 1, the
// 32-byte private scalar, the curve's name and the public point.
Result<std::string> privateKeyPem(EVP_PKEY* key, const unsigned char (&point)[kP256PointSize]) {
  static constexpr unsigned char kHead[] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
  static constexpr unsigned char kCurveAndPoint[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03,
                                                     0x01, 0x07, 0xa1, 0x44, 0x03, 0x42, 0x00};
  // 7 + 32 + 17 + 65 = 121 bytes, the same for each key, which is why the surrounding bytes can be
  // constants.
  unsigned char der[sizeof kHead + 32 + sizeof kCurveAndPoint + kP256PointSize];
  BIGNUM* scalar = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) return Error::New(opensslError("private key"));
  // Pads with zeros on the left, so a scalar that needs only 31 bytes still fills its 32-byte
  // slot.
  int written = BN_bn2binpad(scalar, der + sizeof kHead, 32);
  BN_clear_free(scalar);
  if (written != 32) return Error::New(opensslError("private key"));
  std::memcpy(der, kHead, sizeof kHead);
  std::memcpy(der + sizeof kHead + 32, kCurveAndPoint, sizeof kCurveAndPoint);
  std::memcpy(der + sizeof kHead + 32 + sizeof kCurveAndPoint, point, kP256PointSize);
  BioPtr bio(BIO_new(BIO_s_mem()));
  bool ok = bio && PEM_write_bio(bio.get(), "EC PRIVATE KEY", "", der, sizeof der) > 0;
  // Wiped before the check so that the key bytes leave the stack when encoding failed too.
  OPENSSL_cleanse(der, sizeof der);
  if (!ok) return Error::New(opensslError("encode key"));
  // The text must be taken before the wipe below, which overwrites the BIO's own buffer.
  std::string pem = MemBioText(bio.get());
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio.get(), &mem);
  if (mem != nullptr) OPENSSL_cleanse(mem->data, mem->length);
  return pem;
}

}  // namespace

Result<ServerCertificate> GenerateServerCertificate() {
  EvpKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error::New(opensslError("generate key"));

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Error::New(opensslError("new certificate"));

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error::New(opensslError("serial number"));
  // A set top bit would make DER add a leading zero byte, giving 17 bytes instead of 16.
  serial[0] &= 0x7f;  // keep it positive
  BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
    return Error::New(opensslError("serial number"));

  time_t notBefore = std::time(nullptr) - 30;
  struct tm tm;
  gmtime_r(&notBefore, &tm);
  // Adds calendar years, not a fixed number of seconds. timegm normalises a day that doesn't
  // exist: 29 February 2028 becomes 1 March 2058.
  tm.tm_year += 30;
  time_t notAfter = timegm(&tm);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter))
    return Error::New(opensslError("validity"));

  // The public key goes in as its point. X509_set_pubkey would encode the key
  // and decode it again through OpenSSL's encoder and decoder framework, which
  // took half the time of making the certificate; the point and the two names
  // are the whole of a P-256 SubjectPublicKeyInfo.
  unsigned char point[kP256PointSize];
  size_t pointSize = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                      &pointSize) != 1 ||
      pointSize != kP256PointSize)
    return Error::New(opensslError("public key"));
  // On success the certificate owns bits and frees it, hence a heap copy rather than the stack
  // array. On failure ownership stays here, and OPENSSL_free accepts the null left by a failed
  // copy.
  auto* bits = static_cast<unsigned char*>(OPENSSL_memdup(point, sizeof point));
  if (bits == nullptr || X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert.get()), OBJ_nid2obj(NID_X9_62_id_ecPublicKey),
                                                V_ASN1_OBJECT, OBJ_nid2obj(NID_X9_62_prime256v1), bits,
                                                static_cast<int>(sizeof point)) != 1) {
    OPENSSL_free(bits);
    return Error::New(opensslError("public key"));
  }

  // name points into the certificate and must not be freed. The issuer is a copy of it, so the CN
  // has to be added first.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1)
    return Error::New(opensslError("subject"));

  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost"))
    return Error::New(opensslError("extensions"));

  // The signature covers the fields set above, so changing them after this point would invalidate
  // it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Error::New(opensslError("sign"));

  ServerCertificate out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  if (!certBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1)
    return Error::New(opensslError("encode certificate"));
  out.cert_pem = MemBioText(certBio.get());
  auto keyPem = privateKeyPem(key.get(), point);
  if (!keyPem.ok()) return keyPem.error();
  out.key_pem = std::move(*keyPem);

  // With a null output i2d_X509 only reports the length. The second call writes the bytes and
  // moves p past them.
  int derLen = i2d_X509(cert.get(), nullptr);
  if (derLen <= 0) return Error::New(opensslError("encode certificate"));
  out.cert_der.resize(static_cast<size_t>(derLen));
  unsigned char* p = reinterpret_cast<unsigned char*>(out.cert_der.data());
  i2d_X509(cert.get(), &p);
  return out;
}

std::string ParseCertPool(std::string_view pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return "";
  int count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 advances p, while data must keep the start of the allocation for OPENSSL_free.
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert && PEM_write_bio_X509(out.get(), cert.get()) == 1) ++count;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks ends the loop with an error queued, and rejected certificates can leave
  // more; without this a later opensslError could report them.
  ERR_clear_error();
  return count > 0 ? MemBioText(out.get()) : "";
}

std::string Base64RawStd(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds 4n/3 up: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Where char is signed, a byte of 0x80 or more would otherwise widen to a negative int and spoil
  // v.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // Missing low bits are zeros: "M" (0x4d) gives indexes 19 and 16, so "TQ"; "Ma" takes the next
  // branch and gives "TWE".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace ombrel::runtime
