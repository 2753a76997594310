// The TLS material of the settings: checked, then staged in memory files
// for the driver.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/openssl.h"
#include "mongo/client_internal.h"
#include "mongo/messages.h"

namespace ombrel::mongo {

Result<std::unique_ptr<MemFile>> MemFile::Create(const char* name, std::string_view text) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return Error::System(errno, std::string("memfd_create: ") + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Error::System(e, std::string("write memory file: ") + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  return std::unique_ptr<MemFile>(new MemFile(fd, "/proc/self/fd/" + std::to_string(fd)));
}

MemFile::~MemFile() { ::close(fd_); }

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr memBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// Never prompts for a pass phrase: an encrypted key simply fails to load.
int noPassword(char*, int, int, void*) { return -1; }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Every certificate of the PEM text, written again as clean PEM (blocks of
// other types are skipped). Empty when there is none.
std::string certificatesPem(std::string_view text, X509** first) {
  BioPtr in = memBio(text);
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return {};
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, noPassword, nullptr)) {
    PEM_write_bio_X509(out.get(), cert);
    if (first != nullptr && *first == nullptr) {
      *first = cert;
    } else {
      X509_free(cert);
    }
  }
  ERR_clear_error();
  return bioText(out.get());
}

// The certificate chain and the private key as one PEM text, or empty when
// they do not form a pair.
std::string clientPairPem(std::string_view cert_text, std::string_view key_text) {
  X509* leaf = nullptr;
  std::string chain = certificatesPem(cert_text, &leaf);
  std::unique_ptr<X509, decltype(&X509_free)> leaf_owner(leaf, X509_free);
  BioPtr key_in = memBio(key_text);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      key_in ? PEM_read_bio_PrivateKey(key_in.get(), nullptr, noPassword, nullptr) : nullptr, EVP_PKEY_free);
  std::string out;
  if (leaf != nullptr && key && X509_check_private_key(leaf, key.get()) == 1) {
    BioPtr key_out(BIO_new(BIO_s_mem()), BIO_free);
    if (key_out && PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      out = chain + bioText(key_out.get());
    }
  }
  ERR_clear_error();
  return out;
}

}  // namespace

Result<ClientOptions> getClientOptions(const Settings& s) {
  ClientOptions o;
  if (s.TLSAuthWithCACert) {
    std::string pem = certificatesPem(s.TLSCACert, nullptr);
    if (pem.empty()) return MessageError(kInvalidCACert);
    OMBREL_ASSIGN_OR_RETURN(o.ca, MemFile::Create("ombrel-ca", pem));
    o.tls = true;
    o.insecure_skip_verify = s.InsecureSkipVerify;
  }
  if (s.TLSAuth) {
    std::string pem = clientPairPem(s.TLSClientCert, s.TLSClientKey);
    if (pem.empty()) return MessageError(kInvalidClientCert);
    OMBREL_ASSIGN_OR_RETURN(o.client_pair, MemFile::Create("ombrel-client", pem));
    o.tls = true;
    o.server_name = s.ServerName;
  }
  return o;
}

}  // namespace ombrel::mongo
