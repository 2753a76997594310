#include "model/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace ombrel {

// The cancellation shared by the copies of a context made by WithCancel, and
// the callbacks registered on it.
struct Context::CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::vector<std::shared_ptr<DoneRegistration>> callbacks;  // guarded by mu; emptied by Cancel
};

// One OnDone callback. Its state says who may touch it: a thread that moves
// it from kArmed to kChecking (the watcher, asking the probes) or to
// kRunning (running fn) does so outside the lock; Stop waits for either to
// end, then leaves it kOver for good.
struct Context::DoneRegistration {
  enum State { kArmed, kChecking, kRunning, kOver };

  std::function<void()> fn;
  std::vector<std::shared_ptr<CancelState>> cancels;  // constant after OnDone
  std::vector<std::function<bool()>> probes;          // constant after OnDone
  std::optional<Clock::time_point> deadline;          // constant after OnDone

  std::mutex mu;
  std::condition_variable changed;
  State state = kArmed;                 // guarded by mu
  bool fireAfterCheck = false;          // guarded by mu: Cancel() came during a check
  std::thread::id runner;               // guarded by mu: the thread running fn

  // Guarded by the watcher's lock.
  bool watched = false;
  Clock::time_point nextCheck;
  std::list<std::shared_ptr<DoneRegistration>>::iterator watchPos;

  // Runs fn unless it ran, runs, or was stopped; during a check, leaves the
  // run to the checking thread.
  void Fire() {
    std::unique_lock<std::mutex> lock(mu);
    if (state == kChecking) fireAfterCheck = true;
    if (state != kArmed) return;
    run(lock);
  }

  // Asks the probes and the deadline (the watcher's check), outside the
  // lock, and runs fn when the context has ended. True when the
  // registration needs no more checks.
  bool Check(Clock::time_point now) {
    std::unique_lock<std::mutex> lock(mu);
    if (state != kArmed) return true;
    state = kChecking;
    lock.unlock();
    bool ended = deadline && now >= *deadline;
    for (size_t i = 0; !ended && i < probes.size(); ++i) ended = probes[i]();
    lock.lock();
    if (ended || fireAfterCheck) {
      run(lock);
      return true;
    }
    state = kArmed;
    changed.notify_all();
    return false;
  }

  void Stop() {
    std::unique_lock<std::mutex> lock(mu);
    // fn may stop its own registration: that must not wait for itself.
    changed.wait(lock, [&] {
      return state == kArmed || state == kOver || (state == kRunning && runner == std::this_thread::get_id());
    });
    state = kOver;
  }

 private:
  // REQUIRES: lock holds mu, state is kArmed or kChecking.
  void run(std::unique_lock<std::mutex>& lock) {
    state = kRunning;
    runner = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    state = kOver;
    changed.notify_all();
  }
};

namespace {

using Registration = Context::DoneRegistration;

// Watches the registrations whose context can end without a Cancel(): by
// its deadline, or by a probe. One process-wide thread sleeps until the
// earliest check is due (a deadline, or the next probe every kProbeInterval)
// and checks the due ones outside its lock, so that adding or removing a
// registration never waits for a probe of another context.
class DoneWatcher {
 public:
  static DoneWatcher& Get() {
    static DoneWatcher* w = new DoneWatcher();  // lives as long as the process
    return *w;
  }

  void Add(const std::shared_ptr<Registration>& reg) {
    Context::Clock::time_point first = Context::Clock::now() + Context::kProbeInterval;
    if (reg->probes.empty() || (reg->deadline && *reg->deadline < first)) first = *reg->deadline;
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    reg->nextCheck = first;
    reg->watchPos = regs_.insert(regs_.end(), reg);
    reg->watched = true;
    if (!sleepUntil_ || first < *sleepUntil_) cv_.notify_one();
  }

  void Remove(Registration& reg) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reg.watched) return;
    regs_.erase(reg.watchPos);
    reg.watched = false;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<Registration>> due;
    while (true) {
      const auto now = Context::Clock::now();
      std::optional<Context::Clock::time_point> until;
      for (const auto& reg : regs_) {
        if (reg->nextCheck <= now) {
          due.push_back(reg);
        } else if (!until || reg->nextCheck < *until) {
          until = reg->nextCheck;
        }
      }
      if (due.empty()) {
        sleepUntil_ = until.value_or(Context::Clock::time_point::max());
        if (until) {
          cv_.wait_until(lock, *until);
        } else {
          cv_.wait(lock);
        }
        sleepUntil_.reset();
        continue;
      }
      lock.unlock();
      std::vector<bool> over(due.size());
      for (size_t i = 0; i < due.size(); ++i) over[i] = due[i]->Check(now);
      lock.lock();
      const auto next = Context::Clock::now() + Context::kProbeInterval;
      for (size_t i = 0; i < due.size(); ++i) {
        Registration& reg = *due[i];
        if (!reg.watched) continue;  // stopped meanwhile
        if (over[i]) {
          regs_.erase(reg.watchPos);
          reg.watched = false;
        } else {
          reg.nextCheck = reg.deadline && *reg.deadline < next ? *reg.deadline : next;
        }
      }
      due.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Registration>> regs_;
  // When the thread sleeps, the time it sleeps until (the largest time point
  // while nothing is watched); unset while it checks.
  std::optional<Context::Clock::time_point> sleepUntil_;
  bool started_ = false;
};

}  // namespace

Context::DoneCallback& Context::DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    Stop();
    reg_ = std::move(other.reg_);
  }
  return *this;
}

void Context::DoneCallback::Stop() {
  if (!reg_) return;
  reg_->Stop();
  for (const auto& cancel : reg_->cancels) {
    std::lock_guard<std::mutex> lock(cancel->mu);
    std::erase(cancel->callbacks, reg_);
  }
  if (reg_->deadline || !reg_->probes.empty()) DoneWatcher::Get().Remove(*reg_);
  reg_.reset();
}

Context::DoneCallback Context::OnDone(std::function<void()> fn) const {
  if (cancels_.empty() && !deadline_ && probes_.empty()) return DoneCallback();
  auto reg = std::make_shared<DoneRegistration>();
  reg->fn = std::move(fn);
  reg->cancels = cancels_;
  reg->probes = probes_;
  reg->deadline = deadline_;
  for (const auto& cancel : cancels_) {
    std::lock_guard<std::mutex> lock(cancel->mu);
    cancel->callbacks.push_back(reg);
  }
  if (deadline_ || !probes_.empty()) DoneWatcher::Get().Add(reg);
  // A Cancel() before the registration above found no callback to run.
  for (const auto& cancel : cancels_) {
    if (cancel->cancelled.load(std::memory_order_acquire)) {
      reg->Fire();
      break;
    }
  }
  return DoneCallback(std::move(reg));
}

Context Context::WithCancelProbe(std::function<bool()> probe) const {
  Context c = *this;
  c.probes_.push_back(std::move(probe));
  return c;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithCancel() const {
  Context c = *this;
  c.cancels_.push_back(std::make_shared<CancelState>());
  return c;
}

Context Context::WithTenantID(std::string tenant) const {
  Context c = *this;
  c.tenant_ = std::move(tenant);
  return c;
}

Context Context::WithSpan(std::shared_ptr<tracing::Span> span) const {
  Context c = *this;
  c.span_ = std::move(span);
  return c;
}

Context Context::WithResultMemory(std::shared_ptr<ResultMemoryShare> share) const {
  Context c = *this;
  c.memory_ = std::move(share);
  return c;
}

Context Context::WithForwardedHeaders(HTTPHeaders headers) const {
  Context c = *this;
  c.headers_.push_back(std::move(headers));
  return c;
}

void Context::Cancel() const {
  if (cancels_.empty()) return;
  CancelState& state = *cancels_.back();
  state.cancelled.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<DoneRegistration>> callbacks;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    callbacks.swap(state.callbacks);
  }
  for (const auto& reg : callbacks) reg->Fire();
}

Error Context::Err() const {
  for (const auto& s : cancels_) {
    if (s->cancelled.load(std::memory_order_acquire)) return Error::New("context canceled");
  }
  for (const auto& p : probes_) {
    if (p()) return Error::New("context canceled");
  }
  if (deadline_ && Clock::now() >= *deadline_) return Error::Timeout("context deadline exceeded");
  return Error();
}

bool Context::Done() const { return !Err().ok(); }

}  // namespace ombrel
