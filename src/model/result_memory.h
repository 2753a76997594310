// ResultMemory: how much memory the results of the data queries in flight
// may hold together, and the calls' shares of it.
//
// Each QueryData call holds a ResultMemoryShare from the moment its queries run until
// its response has been sent (the share travels with the response's bytes).
// While a result is built, its share is resized to what the result holds
// (and what finishing it may take). A share that cannot grow waits while
// some other result that is not itself waiting holds memory (that one will
// end and give its memory back), for as long as the call's context lasts.
// It fails instead, with an error naming the setting, when the limit could
// never hold it, or when every other holder waits too (waiting then would
// never end). So the limit holds, and no wait is without an end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "model/context.h"

namespace ombrel {

// The setting of the limit in bytes (a positive decimal number).
inline constexpr const char* kResultMemoryEnv = "CV_PLUGIN_MAX_RESULT_MEMORY_BYTES";
// The setting of how many data queries (QueryData calls) run at once; later
// calls wait for a turn.
inline constexpr const char* kConcurrentQueriesEnv = "CV_PLUGIN_MAX_CONCURRENT_QUERIES";
// Without the setting: a quarter of the memory the process may use (the
// machine's, or the control group's limit when lower), and 128 queries at once
// (a query mostly waits on its server; its memory is what the limit bounds).
size_t DefaultResultMemoryBytes();
inline constexpr int kDefaultConcurrentQueries = 128;

// The value of a positive count setting: value (unset or empty: def), or an
// error naming the setting.
Result<size_t> PositiveSetting(const char* name, const char* value, size_t def);

class ResultMemory;

// A call's share of a ResultMemory; gives its memory back when destroyed.
class ResultMemoryShare {
 public:
  ~ResultMemoryShare();
  ResultMemoryShare(const ResultMemoryShare&) = delete;
  ResultMemoryShare& operator=(const ResultMemoryShare&) = delete;

  // Makes this share bytes: at once when it shrinks or the limit has room,
  // else as the file comment says. On failure the share keeps what it had.
  Error Resize(size_t bytes, const Context& ctx);
  size_t bytes() const;

 private:
  friend class ResultMemory;
  explicit ResultMemoryShare(std::shared_ptr<ResultMemory> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<ResultMemory> owner_;
  size_t bytes_ = 0;  // guarded by the owner's mutex
};

class ResultMemory {
 public:
  explicit ResultMemory(size_t limitBytes);
  ResultMemory(const ResultMemory&) = delete;
  ResultMemory& operator=(const ResultMemory&) = delete;

  size_t limit() const { return limit_; }
  // The bytes the shares hold now.
  size_t used() const;

  // A new share of nothing. The share keeps this alive.
  static std::shared_ptr<ResultMemoryShare> Open(const std::shared_ptr<ResultMemory>& memory);

 private:
  friend class ResultMemoryShare;
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  size_t used_ = 0;
  int holders_ = 0;         // shares holding memory
  int waitingHolders_ = 0;  // of them, those waiting to grow
};

}  // namespace ombrel
