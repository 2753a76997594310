/*
 * Checks the profiling endpoint without starting its server: the on/off decision, the parsing of
 * port and duration, the answers to requests and the naming of addresses. The first four tests
 * walk tables under SCOPED_TRACE, so a failure names its row. The symbol test instead takes real
 * addresses from the running test program, so it depends on that program keeping its symbol table.
 * No row requests the CPU profile itself, because that call would block for the whole duration.
 */
#include "observe/profiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "observe/profiler_internal.h"

namespace ombrel::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPluginId = "corvane-ombrel-datasource";

// Each row is a complete environment: a variable missing from the map is unset, while one mapped
// to "" is set. That difference decides the row with an empty CV_PLUGINS_PROFILER: the empty text
// is compared with the plugin id, does not match, and profiling stays off even though the other
// variable says "true".
TEST(DecideProfiler, VariablesAndPrecedence) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool enabled;
    std::string port;
  };
  // The default port stands in for unset variables only. With CV_PLUGINS_PROFILER_PORT set to ""
  // the decision is enabled with an empty port, neither "7002" nor "6060", so the port text
  // reaches the caller unchecked.
  const Case cases[] = {
      {"nothing set", {}, false, ""},
      {"enabled", {{"CV_PLUGIN_PROFILING_ENABLED", "true"}}, true, "6060"},
      {"enabled only by exactly true", {{"CV_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, ""},
      {"enabled 1 is not true", {{"CV_PLUGIN_PROFILING_ENABLED", "1"}}, false, ""},
      {"selected by plugin id", {{"CV_PLUGINS_PROFILER", kPluginId}}, true, "6060"},
      {"another plugin selected wins over enabled",
       {{"CV_PLUGINS_PROFILER", "other-datasource"}, {"CV_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       ""},
      {"selection set but empty wins over enabled",
       {{"CV_PLUGINS_PROFILER", ""}, {"CV_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       ""},
      {"selected although enabled is false",
       {{"CV_PLUGINS_PROFILER", kPluginId}, {"CV_PLUGIN_PROFILING_ENABLED", "false"}},
       true,
       "6060"},
      {"first port variable wins",
       {{"CV_PLUGIN_PROFILING_ENABLED", "true"},
        {"CV_PLUGINS_PROFILER_PORT", "7001"},
        {"CV_PLUGIN_PROFILING_PORT", "7002"}},
       true,
       "7001"},
      {"second port variable alone",
       {{"CV_PLUGIN_PROFILING_ENABLED", "true"}, {"CV_PLUGIN_PROFILING_PORT", "7002"}},
       true,
       "7002"},
      {"first port variable set but empty still wins",
       {{"CV_PLUGIN_PROFILING_ENABLED", "true"}, {"CV_PLUGINS_PROFILER_PORT", ""}, {"CV_PLUGIN_PROFILING_PORT", "7002"}},
       true,
       ""},
      {"no port while off", {{"CV_PLUGIN_PROFILING_PORT", "7002"}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves the row's map in place of the process environment, so rows cannot influence each
    // other. Absence must come back as nullopt; returning "" would turn every unset variable into
    // a set one.
    ProfilerDecision got = DecideProfiler(kPluginId, [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got.enabled, c.enabled);
    EXPECT_EQ(got.port, c.port);
  }
}

// 65535 is the largest value a uint16_t holds, and 65536 must give nullopt instead of wrapping
// round to 0. Zero itself is a valid result, distinct from nullopt. Signs, inner spaces and the
// empty text are refused.
TEST(ProfilerPort, Parse) {
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"6060", 6060}, {"0", 0},           {"65535", 65535},      {"65536", std::nullopt}, {"", std::nullopt},
      {"+80", std::nullopt}, {"-1", std::nullopt}, {"60 60", std::nullopt}, {"http", std::nullopt},
      {"123456", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(profiler::ParsePort(text), want);
  }
}

// The query comes without its '?'. Trailing junk spoils a number, so "5x" gives 30 and not 5.
// Digits too many for a 64-bit integer still count as a large number, so they give the maximum of
// 300 and not the default.
TEST(ProfilerSeconds, DefaultAndClamp) {
  const std::pair<const char*, int> cases[] = {
      {"", 30},
      {"seconds=2", 2},
      {"debug=1&seconds=5", 5},
      {"seconds=0", 30},
      {"seconds=-3", 30},
      {"seconds=abc", 30},
      {"seconds=5x", 30},
      {"seconds=", 30},
      {"seconds=300", 300},
      {"seconds=301", 300},
      {"seconds=99999999999999999999999", 300},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(profiler::ProfileSeconds(query), want);
  }
}

// Status and content type must match exactly, the body only in part, so the wording around the
// expected text may change. The rows with a query show that it is cut off before the path is
// matched. "/debug/pprofile" begins with the same characters as the index path yet is a plain 404,
// whereas an unknown name below "/debug/pprof/" gets its own message.
TEST(ProfilerHandle, Paths) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;
    const char* bodyHas;
  };
  const Case cases[] = {
      {"GET", "/debug/pprof/", 200, "text/html; charset=utf-8", "<a href=\"profile?seconds=30\">profile</a>"},
      {"GET", "/debug/pprof", 200, "text/html; charset=utf-8", "<a href=\"cmdline\">cmdline</a>"},
      {"GET", "/debug/pprof/symbol", 200, "text/plain; charset=utf-8", "num_symbols: 1\n"},
      {"GET", "/debug/pprof/trace?seconds=1", 501, "text/plain; charset=utf-8", "execution traces are not available"},
      {"GET", "/debug/pprof/heap", 501, "text/plain; charset=utf-8", "heap profiles are not available"},
      {"GET", "/debug/pprof/allocs", 501, "text/plain; charset=utf-8", "not available"},
      {"GET", "/debug/pprof/goroutine?debug=2", 501, "text/plain; charset=utf-8", "not available"},
      {"GET", "/debug/pprof/block", 501, "text/plain; charset=utf-8", "not available"},
      {"GET", "/debug/pprof/mutex", 501, "text/plain; charset=utf-8", "not available"},
      {"GET", "/debug/pprof/threadcreate", 501, "text/plain; charset=utf-8", "not available"},
      {"GET", "/debug/pprof/other", 404, "text/plain; charset=utf-8", "Unknown profile"},
      {"GET", "/", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"GET", "/debug/pprofile", 404, "text/plain; charset=utf-8", "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    profiler::Response r = profiler::Handle(c.method, c.target, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, c.contentType);
    EXPECT_THAT(r.body, HasSubstr(c.bodyHas));
  }
}

// A function of ours that stays out of line, to be looked up by address.
[[gnu::noinline]] int markerFunction(int x) { return x * 3 + 1; }

std::string hex(uintptr_t pc) {
  // "0x", at most 16 digits for a 64-bit address and the closing NUL need 19 bytes. The lower-case
  // form without leading zeros matters, since the expected answers below are built from the same
  // text.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(pc));
  return buf;
}

TEST(ProfilerSymbols, NamesOfAddresses) {
  // Reading the pointer through a volatile variable makes the compiler fetch the address at run
  // time instead of reasoning about the function behind it.
  volatile auto keep = &markerFunction;
  const auto ours = reinterpret_cast<uintptr_t>(keep);
  // A function of the C library, named through its dynamic symbols.
  const auto libc = reinterpret_cast<uintptr_t>(&::getppid);

  EXPECT_EQ(profiler::FunctionName(ours), "ombrel::runtime::(anonymous namespace)::markerFunction(int)");
  // An address inside the body must give the same name as the entry point, as profile samples land
  // anywhere in a function. This offset and the +2 below need markerFunction to be at least three
  // bytes long.
  EXPECT_EQ(profiler::FunctionName(ours + 1), "ombrel::runtime::(anonymous namespace)::markerFunction(int)");
  // ASSERT ends the test here on failure, because the next line dereferences the optional.
  ASSERT_TRUE(profiler::FunctionName(libc).has_value());
  EXPECT_THAT(*profiler::FunctionName(libc), HasSubstr("getppid"));
  EXPECT_EQ(profiler::FunctionName(1), std::nullopt);

  // What pprof posts: addresses joined by '+', unknown ones and junk left out.
  std::string got =
      profiler::Symbolize(hex(ours) + "+0x1+junk++" + hex(ours + 2) + "+" + hex(libc) + "+0x" + std::string(30, 'f'));
  // Names follow the order of the request. 0x1, "junk", the empty entry between the two plus signs
  // and the 30-digit value, too wide for an address, each vanish without leaving a line.
  std::string want = "num_symbols: 1\n" + hex(ours) + " ombrel::runtime::(anonymous namespace)::markerFunction(int)\n" +
                     hex(ours + 2) + " ombrel::runtime::(anonymous namespace)::markerFunction(int)\n";
  EXPECT_THAT(got, StartsWith(want));
  // Only the address is compared, since a C library can carry several symbols for one function.
  EXPECT_THAT(got.substr(want.size()), StartsWith(hex(libc) + " "));
  // Four line ends: the num_symbols line plus one for each of the three known addresses. The count
  // in the first line stays 1 however many names follow.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 4) << got;

  // The same list in the query of a GET.
  EXPECT_EQ(profiler::Handle("GET", "/debug/pprof/symbol?" + hex(ours), "").body,
            "num_symbols: 1\n" + hex(ours) + " ombrel::runtime::(anonymous namespace)::markerFunction(int)\n");
  // A POST carries the list in its body, a GET in its query; both must give the same answer.
  EXPECT_EQ(profiler::Handle("POST", "/debug/pprof/symbol", hex(ours)).body,
            profiler::Handle("GET", "/debug/pprof/symbol?" + hex(ours), "").body);
}

}  // namespace
}  // namespace ombrel::runtime
