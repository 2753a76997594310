/*
 * Keeps a common account of the bytes that results in flight hold, and reads the settings around
 * it. Shares change the account under the owner's one mutex: used_ is the sum of their bytes,
 * holders_ counts the shares above zero, and waitingHolders_ those of them blocked in Resize.
 * Shrinking or destroying a share wakes the waiters, which then check the room again.
 */
#include "model/result_memory.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <string_view>

namespace ombrel {

namespace {

// How often a waiting share looks at its context (a cancel probe answers
// only when asked).
constexpr auto kWaitStep = std::chrono::milliseconds(20);

std::string LimitText(size_t limit) {
  return "the " + std::to_string(limit) + " bytes that " + kResultMemoryEnv + " allows";
}

}  // namespace

size_t DefaultResultMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // Where the system gives no page count, 4 GiB is assumed.
  size_t total = pages > 0 && pageSize > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(pageSize)
                                           : size_t{4} << 30;
  // A control group's limit ("max" when there is none).
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string text;
  if (in >> text) {
    size_t cgroup = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cgroup);
    // "max" does not parse as a number and leaves total alone.
    if (ec == std::errc() && end == text.data() + text.size() && cgroup > 0) total = std::min(total, cgroup);
  }
  // A quarter of 8 GiB gives 2 GiB; a quarter of 128 MiB would be 32 MiB, so the 64 MiB floor
  // applies.
  return std::max<size_t>(total / 4, size_t{64} << 20);
}

Result<size_t> PositiveSetting(const char* name, const char* value, size_t def) {
  if (value == nullptr || *value == '\0') return def;
  const std::string_view text(value);
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes no leading space, nor a sign for an unsigned type, and stops at the first
  // other character: "12MB" leaves end short of the text's end. Overflow sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
    return Error::New(std::string(name) + " must be a positive whole number, not \"" + std::string(text) + "\"");
  }
  return n;
}

ResultMemory::ResultMemory(size_t limitBytes) : limit_(limitBytes) {}

size_t ResultMemory::used() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

std::shared_ptr<ResultMemoryShare> ResultMemory::Open(const std::shared_ptr<ResultMemory>& memory) {
  return std::shared_ptr<ResultMemoryShare>(new ResultMemoryShare(memory));
}

ResultMemoryShare::~ResultMemoryShare() {
  ResultMemory& m = *owner_;
  std::lock_guard<std::mutex> lock(m.mu_);
  // An empty share was never counted in holders_, so it has nothing to undo.
  if (bytes_ == 0) return;
  m.used_ -= bytes_;
  --m.holders_;
  m.changed_.notify_all();
}

size_t ResultMemoryShare::bytes() const {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  return bytes_;
}

Error ResultMemoryShare::Resize(size_t bytes, const Context& ctx) {
  ResultMemory& m = *owner_;
  std::unique_lock<std::mutex> lock(m.mu_);
  auto set = [&](size_t to) {
    // With 1000 used, going from 600 to 100 leaves 500. holders_ changes only when the share
    // leaves or reaches zero.
    m.used_ = m.used_ - bytes_ + to;
    if (bytes_ == 0 && to > 0) ++m.holders_;
    if (bytes_ > 0 && to == 0) --m.holders_;
    bytes_ = to;
  };
  if (bytes <= bytes_) {
    set(bytes);
    m.changed_.notify_all();
    return Error();
  }
  // Checked before any waiting, since no release could make room for this.
  if (bytes > m.limit_) {
    return Error::New("result too large for the memory of results in flight: it needs " + std::to_string(bytes) +
                      " bytes, more than " + LimitText(m.limit_));
  }
  while (m.used_ - bytes_ + bytes > m.limit_) {
    // Another holder that is not waiting will give its memory back; with
    // none, every holder waits for the others and none ever would.
    const int others = m.holders_ - m.waitingHolders_ - (bytes_ > 0 ? 1 : 0);
    // This share is not in waitingHolders_ at this point, so it is subtracted itself if it holds
    // anything.
    if (others <= 0) {
      return Error::New("the results in flight hold " + LimitText(m.limit_) +
                        " and wait for each other; try again, or raise the setting");
    }
    if (Error err = ctx.Err(); !err.ok()) {
      return Error::WithCause("waiting for the memory of results in flight (" + std::string(kResultMemoryEnv) +
                                  "): " + err.message(),
                              err);
    }
    // Sleeps one step at most, less if the deadline is nearer, so that ctx.Err() is asked again.
    auto until = Context::Clock::now() + kWaitStep;
    if (ctx.Deadline()) until = std::min(until, *ctx.Deadline());
    // A share holding nothing blocks nobody, so it is not counted as waiting.
    if (bytes_ > 0) {
      ++m.waitingHolders_;
      m.changed_.notify_all();  // the others may now be the last ones not waiting
    }
    m.changed_.wait_until(lock, until);
    if (bytes_ > 0) --m.waitingHolders_;
  }
  set(bytes);
  return Error();
}

}  // namespace ombrel
