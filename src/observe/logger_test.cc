/*
 * Checks the exact bytes of JSON records, the time zone of their stamps, filtering by level and
 * the pairs that derived loggers carry. The format tests call Format directly with a given time.
 * The pipe tests log through a LoggerWrapper and a Sink into a pipe and compare what comes out,
 * with a clock that returns a constant. Stamps are written in local time, so each test that
 * compares them first sets TZ through a scoped object.
 */
#include "observe/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::log {
namespace {

// Fixes the process time zone for one test and restores it after.
class ScopedTimeZone {
 public:
  // Changes the environment of the whole process, so it must not overlap with threads that read
  // the time zone or the environment.
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    // Tells an unset TZ from one set to the empty string; the destructor removes the variable in
    // the first case and puts back the old text in the second.
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r is not required to do that by itself.
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 2024-05-01T10:00:00.123456789Z
constexpr struct timespec kNow = {1714557600, 123456789};

struct FormatCase {
  const char* name;
  Level level;
  const char* message;
  KeyValues carried;  // given to With
  KeyValues pairs;
  const char* want;
};

TEST(LoggerFormat, RecordsAreByteExact) {
  ScopedTimeZone utc("UTC");
  // Keys are expected in byte order, the built-in ones among them: '1' sorts before '@', then
  // upper case, '_' and lower case, so "1st" precedes "@level" and "Alpha" follows "@timestamp". A
  // single value that JSON cannot hold, here NaN, drops the other pairs of the record too, carried
  // ones included, and leaves "@warn" in their place.
  const std::vector<FormatCase> cases = {
      {"list value", Level::Debug, "Serving plugin", {}, {"plugins", std::vector<std::string>{"data", "diagnostics"}},
       R"({"@level":"debug","@message":"Serving plugin","@timestamp":"2024-05-01T10:00:00.123456Z","plugins":["data","diagnostics"]})"},
      {"error value is its text", Level::Error, "failed", {}, {"error", Error::New("dial: refused")},
       R"({"@level":"error","@message":"failed","@timestamp":"2024-05-01T10:00:00.123456Z","error":"dial: refused"})"},
      {"odd value count", Level::Info, "m", {}, {"a", 1, "dangling"},
       R"({"@level":"info","@message":"m","@timestamp":"2024-05-01T10:00:00.123456Z","EXTRA_VALUE_AT_END":"dangling","a":1})"},
      {"html-safe escapes", Level::Warn, "a<b && c>d", {}, {"q", "\"x\"\n"},
       R"({"@level":"warn","@message":"a\u003cb \u0026\u0026 c\u003ed","@timestamp":"2024-05-01T10:00:00.123456Z","q":"\"x\"\n"})"},
      {"keys in byte order", Level::Info, "m", {}, {"zeta", true, "Alpha", nullptr, "_u", -3, "1st", 2.5},
       R"({"1st":2.5,"@level":"info","@message":"m","@timestamp":"2024-05-01T10:00:00.123456Z","Alpha":null,"_u":-3,"zeta":true})"},
      {"carried pairs, call overwrites", Level::Info, "m", {"req", "r1", "tenant", "t"}, {"req", "r2"},
       R"({"@level":"info","@message":"m","@timestamp":"2024-05-01T10:00:00.123456Z","req":"r2","tenant":"t"})"},
      {"non-string key as text", Level::Info, "m", {}, {42, "v", true, "w"},
       R"({"42":"v","@level":"info","@message":"m","@timestamp":"2024-05-01T10:00:00.123456Z","true":"w"})"},
      {"map and unsigned", Level::Debug, "m", {}, {"m", std::map<std::string, Value>{{"b", 1u}, {"a", "x"}}},
       R"({"@level":"debug","@message":"m","@timestamp":"2024-05-01T10:00:00.123456Z","m":{"a":"x","b":1}})"},
      {"unserializable value", Level::Info, "m", {"keep", "no"}, {"n", std::nan(""), "other", 1},
       R"({"@level":"info","@message":"m","@timestamp":"2024-05-01T10:00:00.123456Z","@warn":"logging contained values that don't serialize to json"})"},
      {"trace", Level::Trace, "plugin received interrupt signal, ignoring", {}, {"count", 3},
       R"({"@level":"trace","@message":"plugin received interrupt signal, ignoring","@timestamp":"2024-05-01T10:00:00.123456Z","count":3})"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<JsonLogger>(JsonLogger::Options{});
    if (!c.carried.empty()) logger = logger->With(c.carried);
    // Format ends a record with a newline, which the table leaves out.
    EXPECT_EQ(logger->Format(c.level, c.message, c.pairs, kNow), std::string(c.want) + "\n");
  }
}

TEST(LoggerFormat, TimestampIsLocalWithOffset) {
  struct Case {
    const char* tz;
    struct timespec now;
    const char* want;
  };
  // POSIX writes zone offsets with the sign turned round: "<+0530>-5:30" lies east of UTC, so
  // 10:00 becomes 15:30, and "<-03>3" lies west and gives 07:00. Nanoseconds are cut, not rounded:
  // 999999 ns is 999 whole microseconds and prints as .000999.
  const Case cases[] = {
      {"UTC", kNow, "2024-05-01T10:00:00.123456Z"},
      {"<+0530>-5:30", kNow, "2024-05-01T15:30:00.123456+05:30"},
      {"<-03>3", kNow, "2024-05-01T07:00:00.123456-03:00"},
      {"UTC", {1714557600, 999999}, "2024-05-01T10:00:00.000999Z"},
      {"UTC", {0, 0}, "1970-01-01T00:00:00.000000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone tz(c.tz);
    JsonLogger logger(JsonLogger::Options{});
    EXPECT_EQ(logger.Format(Level::Info, "m", {}, c.now),
              std::string(R"({"@level":"info","@message":"m","@timestamp":")") + c.want + "\"}\n");
  }
}

TEST(LoggerFormat, NamedLoggerWritesModule) {
  ScopedTimeZone utc("UTC");
  JsonLogger::Options options;
  options.name = "grpc";
  JsonLogger logger(options);
  // "@module" takes its place in the sorted keys, between "@message" and "@timestamp".
  EXPECT_EQ(logger.Format(Level::Error, "m", {}, kNow),
            R"({"@level":"error","@message":"m","@module":"grpc","@timestamp":"2024-05-01T10:00:00.123456Z"})"
            "\n");
}

// A sink on a pipe whose read end the test drains.
class PipeSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    sink_ = std::make_shared<Sink>(fds_[1]);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // Everything written so far (the writer side stays open).
  std::string Drain() {
    std::string out;
    char buf[4096];
    // The write end stays open, so a blocking read would wait forever on the empty pipe; with this
    // flag it fails instead and ends the loop.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    for (;;) {
      ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Loggers made here share sink_, so their records arrive in one pipe in the order of the calls.
  std::shared_ptr<Logger> NewLogger(Level level) {
    JsonLogger::Options options;
    options.level = level;
    options.sink = sink_;
    options.clock = [] { return kNow; };
    return std::make_shared<LoggerWrapper>(std::make_shared<JsonLogger>(options));
  }

  int fds_[2] = {-1, -1};
  std::shared_ptr<Sink> sink_;
};

TEST_F(PipeSinkTest, MinimumLevelFiltersAndLevelReports) {
  ScopedTimeZone utc("UTC");
  struct Case {
    Level configured;
    Level reported;
    int linesForDebugInfoWarnError;
  };
  // Trace is reported as Debug and Off as NoLevel; the other levels report themselves. The last
  // number is how many of the four calls below pass the filter, so Warn lets through two.
  const Case cases[] = {
      {Level::Trace, Level::Debug, 4}, {Level::Debug, Level::Debug, 4}, {Level::Info, Level::Info, 3},
      {Level::Warn, Level::Warn, 2},   {Level::Error, Level::Error, 1}, {Level::Off, Level::NoLevel, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.configured));
    auto logger = NewLogger(c.configured);
    EXPECT_EQ(logger->Level(), c.reported);
    logger->Debug("d");
    logger->Info("i");
    logger->Warn("w");
    logger->Error("e");
    // Empties the pipe in each round, so that one case's records are not counted in the next.
    std::string out = Drain();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.linesForDebugInfoWarnError) << out;
  }
}

TEST_F(PipeSinkTest, WithKeepsParentUnchanged) {
  ScopedTimeZone utc("UTC");
  auto parent = NewLogger(Level::Debug);
  auto child = parent->With({"a", 1});
  // The repeated key replaces the inherited 1 with 2, and "b", which has no value, goes under
  // EXTRA_VALUE_AT_END.
  auto grandchild = child->With({"a", 2, "b"});
  // Logging starts after all three loggers exist, so a With that altered its parent would show in
  // the first two records.
  parent->Info("p");
  child->Info("c");
  grandchild->Info("g");
  EXPECT_EQ(Drain(),
            R"({"@level":"info","@message":"p","@timestamp":"2024-05-01T10:00:00.123456Z"})"
            "\n"
            R"({"@level":"info","@message":"c","@timestamp":"2024-05-01T10:00:00.123456Z","a":1})"
            "\n"
            R"({"@level":"info","@message":"g","@timestamp":"2024-05-01T10:00:00.123456Z","EXTRA_VALUE_AT_END":"b","a":2})"
            "\n");
}

}  // namespace
}  // namespace ombrel::log
