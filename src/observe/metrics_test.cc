/*
 * Tests the registry from registration through gathering to the printed text. One test compares a
 * whole exposition byte for byte, one looks for the process and run-time series in the default
 * registry and lets promtool judge the text if it is installed, and one updates and gathers from
 * several threads at once. The first and last use a registry of their own, so their families do
 * not mix with those of the process.
 */
#include "observe/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace ombrel::metrics {
namespace {

std::string Text(const Registry& r) {
  auto families = r.Gather();
  EXPECT_TRUE(families.ok()) << families.error().message();
  std::string out;
  for (const auto& f : *families) WriteText(out, f);
  return out;
}

TEST(Metrics, TextExposition) {
  Registry r;
  auto& started = r.NewCounterVec("rpc_started_total", "Started \\ calls\nsecond line.", {"service", "method"});
  started.With({"pluginv2.Data", "QueryData"}).Inc();
  started.With({"pluginv2.Data", "QueryData"}).Add(2);
  started.With({"a\"b", "x\\y\nz"}).Inc();
  // Bounds are given out of order on purpose; the expected text has them ascending.
  auto& seconds = r.NewHistogramVec("rpc_seconds", "Latency.", {"method"}, {0.5, 0.005, 1});
  // 0.004 falls under 0.005, 0.7 under 1, and 30 is above all bounds and counts only toward +Inf;
  // the sum is 30.704.
  seconds.With({"QueryData"}).Observe(0.004);
  seconds.With({"QueryData"}).Observe(0.7);
  seconds.With({"QueryData"}).Observe(30);
  r.NewGaugeVec("unused", "Never set.", {"x"});  // no series: not written
  // An empty list of label names allows one child, reached with an empty list of values and
  // printed without braces.
  r.NewGaugeVec("temp", "T.", {}).With({}).Set(-1.5e-7);

  EXPECT_EQ(Text(r),
            "# HELP rpc_seconds Latency.\n"
            "# TYPE rpc_seconds histogram\n"
            "rpc_seconds_bucket{method=\"QueryData\",le=\"0.005\"} 1\n"
            "rpc_seconds_bucket{method=\"QueryData\",le=\"0.5\"} 1\n"
            "rpc_seconds_bucket{method=\"QueryData\",le=\"1\"} 2\n"
            "rpc_seconds_bucket{method=\"QueryData\",le=\"+Inf\"} 3\n"
            "rpc_seconds_sum{method=\"QueryData\"} 30.704\n"
            "rpc_seconds_count{method=\"QueryData\"} 3\n"
            "# HELP rpc_started_total Started \\\\ calls\\nsecond line.\n"
            "# TYPE rpc_started_total counter\n"
            "rpc_started_total{method=\"QueryData\",service=\"pluginv2.Data\"} 3\n"
            "rpc_started_total{method=\"x\\\\y\\nz\",service=\"a\\\"b\"} 1\n"
            "# HELP temp T.\n"
            "# TYPE temp gauge\n"
            "temp -1.5e-07\n");
}

TEST(Metrics, ProcessAndRuntimeSeriesPassPromtool) {
  Registry& r = DefaultRegistry();
  // The default registry lives as long as the process, so this family stays in it for later tests.
  r.NewCounterVec("ombrel_test_calls_total", "Calls.", {"code"}).With({"OK"}).Inc();
  std::string text = Text(r);
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_resident_memory_bytes", "process_start_time_seconds",
                           "ombrel_runtime_threads", "ombrel_runtime_heap_inuse_bytes"}) {
    // The newline before and the space after match a sample line without labels, not the HELP and
    // TYPE lines or a longer name.
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
  // Comes after the search for the names, so that part is checked on machines without promtool
  // too.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  char path[] = "/tmp/ombrel-metrics-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  int rc = std::system((std::string("promtool check metrics < ") + path + " >/dev/null 2>&1").c_str());
  unlink(path);
  EXPECT_EQ(rc, 0) << text;
}

TEST(Metrics, ConcurrentUpdatesAndGathering) {
  Registry r;
  auto& c = r.NewCounterVec("c_total", "C.", {"k"});
  auto& h = r.NewHistogramVec("h_seconds", "H.", {"k"}, {1, 2});
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // i % 3 spreads 1000 calls over three children as 334, 333 and 333. The threads race to
        // create them, and the four together must add up to 4000.
        c.With({std::to_string(i % 3)}).Inc();
        h.With({"x"}).Observe(t);
        // Gathers ten times per thread while others add children and values, so both locks are
        // contended.
        if (i % 100 == 0) (void)r.Gather();
      }
    });
  }
  for (auto& t : ts) t.join();
  auto fams = r.Gather();
  ASSERT_TRUE(fams.ok());
  double total = 0;
  // Gather sorts by name, so index 0 is c_total and index 1 is h_seconds.
  for (const auto& m : (*fams)[0].metrics) total += m.value;
  EXPECT_EQ(total, 4000);
  EXPECT_EQ((*fams)[1].metrics[0].sampleCount, 4000u);
}

}  // namespace
}  // namespace ombrel::metrics
