// Records from many threads reach a pipe (what the host reads) whole, one per
// line. Each record is larger than PIPE_BUF, so the kernel alone would not
// keep concurrent writes apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "observe/logger.h"

namespace ombrel::log {
namespace {

TEST(LoggerConcurrency, RecordsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string out;
  // Has to drain while the writers run: 400 records of over 8000 bytes exceed what a pipe holds by
  // default, so a write would block and the joins below would not return.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      out.append(buf, static_cast<size_t>(n));
    }
  });

  JsonLogger::Options options;
  options.sink = std::make_shared<Sink>(fds[1]);
  options.clock = [] { return timespec{0, 0}; };
  auto logger = std::make_shared<LoggerWrapper>(std::make_shared<JsonLogger>(options));

  constexpr int kThreads = 4;
  constexpr int kRecords = 100;
  std::vector<std::string> payloads;
  // Thread t repeats one letter, 'a' for 0 up to 'd' for 3, so a byte from another record shows up
  // in the comparison.
  for (int t = 0; t < kThreads; ++t) payloads.emplace_back(8000, static_cast<char>('a' + t));
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) logger->Info("m", {"p", payloads[t]});
    });
  }
  for (auto& w : writers) w.join();
  // End of file reaches the reader once the write end is closed, so this comes after the writers
  // are done and before the reader is joined.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  int counts[kThreads] = {};
  size_t lines = 0;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(out.data() + start, end - start);
    size_t p = line.find(R"("p":")");
    ASSERT_NE(p, std::string_view::npos);
    // The text "p":" is five characters long, so p + 5 is the first payload byte; 'c' there means
    // thread 2.
    char c = line[p + 5];
    ASSERT_GE(c, 'a');
    ASSERT_LT(c, 'a' + kThreads);
    ASSERT_EQ(line.substr(p + 5, 8000), payloads[c - 'a']);
    ASSERT_EQ(line.substr(p + 5 + 8000), "\"}");
    ++counts[c - 'a'];
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kRecords);
}

}  // namespace
}  // namespace ombrel::log
