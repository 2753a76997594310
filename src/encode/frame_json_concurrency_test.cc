// The JSON form keeps no shared state: one frame written and its text read
// back on several threads at once gives every thread the same text and the
// same frame (run under ThreadSanitizer with the "concurrency" label).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "encode/frame_json.h"
#include "encode/frame_json_testing.h"

namespace ombrel {
namespace {

TEST(FrameJSONConcurrency, OneFrameWrittenAndReadFromManyThreads) {
  const Frame frame = testing::AllKindsFrame();
  const Result<std::string> want = MarshalJSON(frame);
  ASSERT_TRUE(want.ok()) << want.error().message();
  Frame once;
  ASSERT_TRUE(UnmarshalJSON(*want, once).ok());
  const std::string wantAgain = *MarshalJSON(once);

  constexpr int kThreads = 4;
  std::vector<std::string> written(kThreads), rewritten(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        Result<std::string> text = MarshalJSON(frame);
        written[t] = text.ok() ? *text : text.error().message();
        Frame back;
        Error err = UnmarshalJSON(written[t], back);
        rewritten[t] = err.ok() ? *MarshalJSON(back) : err.message();
        if (written[t] != *want || rewritten[t] != wantAgain) return;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(*want, written[t]) << "thread " << t;
    EXPECT_EQ(wantAgain, rewritten[t]) << "thread " << t;
  }
}

}  // namespace
}  // namespace ombrel
