// Pieces of NewMongoClient exposed for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mongo/settings.h"

typedef struct _mongoc_cursor_t mongoc_cursor_t;

namespace ombrel::mongo {

// The connection string and the database named in it.
struct ConnectionTarget {
  std::string uri;       // holds the password: never log it or put it in an error
  std::string database;  // the last "/" piece of the connection string, verbatim
  std::string hosts;     // the host list as written (empty: no host given)
};

// Percent-encodes text for the user-information part of a connection string:
// bytes other than ALPHA, DIGIT, "-", ".", "_" and "~" become %XX (upper-case
// hex), except that a valid "%XX" escape already present is kept as written,
// so settings saved pre-encoded keep working.
std::string encodeUserInfo(std::string_view text);

// Scheme prefix ("mongodb+srv://" when Connection starts with "mongodb+srv",
// else "mongodb://"), user information "user:password@" when User is set
// (both encoded), then Connection without its first occurrence of the prefix.
ConnectionTarget buildConnectionTarget(const Settings& settings);

// An anonymous in-memory file (memfd) holding text, reachable by path
// ("/proc/self/fd/N") while this object lives. The driver takes TLS material
// only as file paths and re-reads it for each new connection; this keeps
// keys off the disk.
class MemFile {
 public:
  static Result<std::unique_ptr<MemFile>> Create(const char* name, std::string_view text);
  ~MemFile();
  const std::string& path() const { return path_; }

 private:
  MemFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The TLS configuration of our own (none when both switches are off).
struct ClientOptions {
  bool tls = false;
  std::unique_ptr<MemFile> ca;           // exactly the certificates read from TLSCACert
  bool insecure_skip_verify = false;     // only together with ca
  std::unique_ptr<MemFile> client_pair;  // certificate chain, then the private key
  std::string server_name;               // only together with client_pair
};

// Checks and stages the TLS material of settings.
//   TLSAuthWithCACert: every certificate of TLSCACert; none -> "invalidCACert".
//   TLSAuth: TLSClientCert + TLSClientKey as a matching pair, else "invalidClientCert".
Result<ClientOptions> getClientOptions(const Settings& settings);

// Sizes the batches a cursor fetches after its first one, when the query
// sets no batch size of its own. A server left to choose fills every later
// batch up to its 16 MiB reply limit, so a large result of small documents
// arrives in a few batches of that size, each held in memory whole while it
// is converted. Batches of about kFetchBatchBytes keep that part of a
// query's memory small, for a round trip per 2 MiB (the number of documents
// follows their mean size, measured as they arrive). Servers that ignore the
// request (some answer with the whole result at once) are unaffected.
class FetchSizer {
 public:
  static constexpr uint64_t kFetchBatchBytes = uint64_t{2} << 20;

  // What a server sends in a first batch when not asked for another size.
  static constexpr uint32_t kServerFirstBatch = 101;

  explicit FetchSizer(mongoc_cursor_t* cursor);

  // Called with the size of every document read; resets the batch size at
  // the 1st, 2nd, 4th, 8th... document. True when it did.
  bool Saw(uint32_t bytes) {
    if (!active_) return false;
    bytes_ += bytes;
    if (++seen_ != nextAt_) return false;
    Resize();
    return true;
  }

  // The documents of the batch the cursor asks for next: the size set (by
  // the query or by Saw), else a server's first batch; never more than the
  // cursor's limit.
  size_t Expected() const;

 private:
  void Resize();

  mongoc_cursor_t* cursor_;
  bool active_;
  uint64_t bytes_ = 0;
  uint64_t seen_ = 0;
  uint64_t nextAt_ = 1;
};

}  // namespace ombrel::mongo
