// MarshalArrow keeps no shared state and only reads its frame: encoding one
// frame from several threads at once gives every thread the same bytes (run
// under ThreadSanitizer with the "concurrency" label).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encode/arrow.h"

namespace ombrel {
namespace {

TEST(MarshalArrowConcurrency, OneFrameEncodedFromManyThreads) {
  constexpr int kRows = 2000;
  std::vector<std::optional<double>> values;
  std::vector<std::string> names;
  for (int i = 0; i < kRows; ++i) {
    values.push_back(i % 9 == 0 ? std::nullopt : std::optional<double>(i * 0.25));
    names.push_back("n" + std::to_string(i));
  }
  Frame frame = NewFrame("shared", NewField("v", Labels{{"a", "1"}}, values), NewField("s", std::nullopt, names));
  FrameMeta meta;
  meta.ExecutedQueryString = "db.c.find()";
  frame.SetMeta(meta);
  Result<std::string> want = MarshalArrow(frame);
  ASSERT_TRUE(want.ok()) << want.error().message();

  constexpr int kThreads = 4;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        Result<std::string> file = MarshalArrow(frame);
        got[t] = file.ok() ? *file : file.error().message();
        if (got[t] != *want) return;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(got[t] == *want) << "thread " << t;
}

}  // namespace
}  // namespace ombrel
