// Callbacks registered on a context (OnDone): when and where they run, and
// that none runs after its registration is stopped, however Stop races the
// context's end.
#include "model/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrel {
namespace {

// Records the one run of a callback and lets a test wait for it.
class Ran {
 public:
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_FALSE(ran_) << "the callback ran twice";
      ran_ = true;
      thread_ = std::this_thread::get_id();
      cv_.notify_all();
    };
  }
  std::thread::id Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ran_; });
    return thread_;
  }
  bool ran() {
    std::lock_guard<std::mutex> lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ran_ = false;
  std::thread::id thread_;
};

TEST(ContextDoneTest, RunsOnceWhenTheContextEnds) {
  struct Case {
    const char* name;
    // Makes the context, registers through register_, then ends it.
    std::function<void(const std::function<void(const Context&)>& register_)> run;
    bool onThisThread;  // run by the call that ended the context
  };
  std::atomic<bool> probe{false};
  const Case cases[] = {
      {"cancel",
       [](const auto& reg) {
         Context c = Context::Background().WithCancel();
         reg(c);
         c.Cancel();
         c.Cancel();
       },
       true},
      {"cancel of an outer context",
       [](const auto& reg) {
         Context outer = Context::Background().WithCancel();
         reg(outer.WithCancel().WithTenantID("t"));
         outer.Cancel();
       },
       true},
      {"cancelled before the registration",
       [](const auto& reg) {
         Context c = Context::Background().WithCancel();
         c.Cancel();
         reg(c);
       },
       true},
      {"deadline",
       [](const auto& reg) {
         reg(Context::Background().WithDeadline(Context::Clock::now() + std::chrono::milliseconds(5)));
       },
       false},
      {"deadline already past",
       [](const auto& reg) { reg(Context::Background().WithDeadline(Context::Clock::now())); }, false},
      {"probe",
       [&probe](const auto& reg) {
         probe = false;
         reg(Context::Background().WithCancelProbe([&probe] { return probe.load(); }));
         probe = true;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran;
    Context::DoneCallback callback;
    c.run([&](const Context& ctx) { callback = ctx.OnDone(ran.Callback()); });
    if (c.onThisThread) {
      ASSERT_TRUE(ran.ran());
      EXPECT_EQ(ran.Wait(), std::this_thread::get_id());
    } else {
      EXPECT_NE(ran.Wait(), std::this_thread::get_id());
    }
    callback.Stop();
  }
}

TEST(ContextDoneTest, StoppedCallbackNeverRuns) {
  Context c = Context::Background().WithCancel();
  Ran ran;
  Context::DoneCallback callback = c.OnDone(ran.Callback());
  callback.Stop();
  c.Cancel();
  EXPECT_FALSE(ran.ran());
  EXPECT_EQ(c.Err().message(), "context canceled");
}

TEST(ContextDoneTest, CallbackMayStopItself) {
  Context c = Context::Background().WithCancel();
  Context::DoneCallback callback;
  bool ran = false;
  callback = c.OnDone([&] {
    ran = true;
    callback.Stop();
  });
  c.Cancel();
  EXPECT_TRUE(ran);
}

// Cancel() and the deadline race the end of the registration: after Stop
// returns, neither the callback nor a probe of the context may run (the
// probe reads an object that dies right after Stop: ASan sees a late read),
// and nothing deadlocks.
TEST(ContextDoneTest, StopRacesTheEnd) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto alive = std::make_unique<std::atomic<bool>>(true);
    std::atomic<bool>* probed = alive.get();
    Context c = Context::Background()
                    .WithCancel()
                    .WithDeadline(Context::Clock::now() + std::chrono::microseconds(round % 7 * 50))
                    .WithCancelProbe([probed] { return !probed->load(); });
    std::atomic<bool> stopped{false};
    std::atomic<bool> late{false};
    Context::DoneCallback callback = c.OnDone([&] {
      if (stopped.load()) late = true;
    });
    std::thread canceller([&c] { c.Cancel(); });
    if (round % 2 == 0) std::this_thread::yield();
    callback.Stop();
    stopped = true;
    alive.reset();
    canceller.join();
    ASSERT_FALSE(late.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace ombrel
