/*
 * Exercises the memory account with real threads and short sleeps, on a limit of 1000 bytes that
 * makes the sums easy to follow. The tests cover growing and giving back, a wait that ends with
 * room, waits that could not end, and waits ended by their context; the last one covers the
 * settings. Most finish by checking what is still held.
 */
#include "model/result_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace ombrel {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(ResultMemoryTest, SharesGrowWithinTheLimitAndGiveBack) {
  auto memory = std::make_shared<ResultMemory>(1000);
  auto a = ResultMemory::Open(memory);
  {
    auto b = ResultMemory::Open(memory);
    ASSERT_TRUE(a->Resize(600, Context::Background()).ok());
    // 600 and 400 fill the limit exactly, which is allowed: only going over it waits.
    ASSERT_TRUE(b->Resize(400, Context::Background()).ok());
    EXPECT_EQ(memory->used(), 1000u);
    ASSERT_TRUE(a->Resize(100, Context::Background()).ok());  // shrinking is immediate
    EXPECT_EQ(memory->used(), 500u);
  }
  EXPECT_EQ(memory->used(), 100u);  // b's share is given back with it
  // 1001 can never fit, so this fails without waiting, and the share keeps its 100.
  Error tooLarge = a->Resize(1001, Context::Background());
  EXPECT_THAT(tooLarge.message(), HasSubstr("1000 bytes that CV_PLUGIN_MAX_RESULT_MEMORY_BYTES allows"));
  EXPECT_EQ(a->bytes(), 100u);
}

// A share that finds no room waits for a holder that is not waiting, and
// goes on once that one gives its memory back.
TEST(ResultMemoryTest, WaitsForAHolderThatEnds) {
  auto memory = std::make_shared<ResultMemory>(1000);
  auto holder = ResultMemory::Open(memory);
  ASSERT_TRUE(holder->Resize(900, Context::Background()).ok());
  std::atomic<bool> grown{false};
  std::thread waiter([&] {
    auto share = ResultMemory::Open(memory);
    // 900 + 500 is over 1000, and the holder is not waiting itself, so this call blocks instead of
    // failing.
    EXPECT_TRUE(share->Resize(500, Context::Background()).ok());
    grown = true;
  });
  // Long enough for several wait steps, so the waiter has looked for room more than once and found
  // none.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(grown);
  holder.reset();
  waiter.join();
  EXPECT_TRUE(grown);
  // The waiter's share ended with its thread function, so nothing is held after the join.
  EXPECT_EQ(memory->used(), 0u);
}

// Holders that all wait for each other would wait for ever: one of them
// fails, and the others then finish.
TEST(ResultMemoryTest, HoldersWaitingForEachOtherDoNotDeadlock) {
  auto memory = std::make_shared<ResultMemory>(1000);
  constexpr int kHolders = 4;
  std::atomic<int> failed{0};
  std::atomic<int> done{0};
  std::latch holding(kHolders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHolders; ++i) {
    threads.emplace_back([&] {
      auto share = ResultMemory::Open(memory);
      Error err = share->Resize(200, Context::Background());
      // Reached even if the first Resize failed, so the latch cannot leave the other threads
      // stuck.
      holding.arrive_and_wait();  // all hold some before any grows
      // The four start with 800 of 1000 in use. Reaching 900 needs the others to hold 100 or less
      // together, but each keeps at least 200 until it ends, so the first thread to end must be
      // one that failed.
      for (size_t step = 300; err.ok() && step <= 900; step += 300) {
        err = share->Resize(step, Context::Background());
      }
      if (!err.ok()) {
        EXPECT_THAT(err.message(), HasSubstr("wait for each other"));
        ++failed;
      }
      ++done;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done, kHolders);
  EXPECT_GE(failed, 1);
  // Each failure frees its share, and the last holder left has the whole limit to itself, so not
  // all can fail.
  EXPECT_LT(failed, kHolders);
  EXPECT_EQ(memory->used(), 0u);
}

TEST(ResultMemoryTest, AWaitEndsWithItsContext) {
  auto memory = std::make_shared<ResultMemory>(1000);
  auto holder = ResultMemory::Open(memory);
  // The limit is full and this holder never waits, so the shares below keep waiting until their
  // context ends.
  ASSERT_TRUE(holder->Resize(1000, Context::Background()).ok());
  struct Case {
    const char* what;
    Context ctx;
    const char* want;
  };
  Context cancelled = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancelled.Cancel();
  });
  // Both contexts end after about 50 ms. The second may already be cancelled when its turn comes;
  // Resize then reports it before sleeping, with the same message.
  const Case cases[] = {
      {"deadline", Context::Background().WithDeadline(Context::Clock::now() + 50ms), "context deadline exceeded"},
      {"cancel", cancelled, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto share = ResultMemory::Open(memory);
    Error err = share->Resize(10, c.ctx);
    EXPECT_THAT(err.message(), HasSubstr("waiting for the memory of results in flight"));
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_EQ(share->bytes(), 0u);
  }
  canceller.join();
}

TEST(ResultMemoryTest, Settings) {
  EXPECT_EQ(*PositiveSetting("X", nullptr, 7), 7u);
  EXPECT_EQ(*PositiveSetting("X", "", 7), 7u);
  EXPECT_EQ(*PositiveSetting("X", "1048576", 7), 1048576u);
  // "0" parses but is not positive, "-1" and " 5" do not start with a digit, and "1.5" and "12MB"
  // leave characters unread.
  for (const char* bad : {"0", "-1", "1.5", "12MB", " 5"}) {
    Result<size_t> r = PositiveSetting("CV_PLUGIN_MAX_CONCURRENT_QUERIES", bad, 7);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(),
              std::string("CV_PLUGIN_MAX_CONCURRENT_QUERIES must be a positive whole number, not \"") + bad + "\"");
  }
  // The exact value depends on the machine; only the floor is the same everywhere.
  EXPECT_GE(DefaultResultMemoryBytes(), size_t{64} << 20);
}

}  // namespace
}  // namespace ombrel
