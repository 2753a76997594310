/*
 * Checks the parsers and the formatter of times.h against tables of texts, each case traced by its
 * text so that a failure names it. Points in time are read against a fixed kNow, so no result
 * depends on the clock.
 */
#include "times.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrel::querytool {
namespace {

using ::testing::HasSubstr;

// 2024-05-01T10:00:00Z
constexpr int64_t kNow = 1714557600000;

TEST(TimePoint, Forms) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // kNow is 10:00 UTC, so the bare date lies 10 hours before it, and 12:00 at +02:00 is the same
  // instant as kNow.
  const Case cases[] = {
      {"now", kNow},
      {"now-6h", kNow - 6 * 3600000},
      {"now+15m", kNow + 15 * 60000},
      {"now-1h30m", kNow - 90 * 60000},
      {"now-2d", kNow - 2 * 86400000},
      {"now-1w", kNow - 7 * 86400000},
      {"now-500ms", kNow - 500},
      {"now-1.5h", kNow - 90 * 60000},
      {"2024-05-01T10:00:00Z", kNow},
      {"2024-05-01T12:00:00+02:00", kNow},
      {"2024-05-01T10:00:00.250Z", kNow + 250},
      {"2024-05-01", kNow - 10 * 3600000},
      {"1714557600000", kNow},
      {"0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseTimePoint(c.text, kNow);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TimePoint, Refused) {
  for (const char* text : {"", "now-", "now-6", "now-6x", "now*2h", "yesterday", "2024-13-01", "2024-05-01T10:00",
                           "-5", "now-h", "2024-05-01T10:00:00Zjunk"}) {
    SCOPED_TRACE(text);
    auto got = ParseTimePoint(text, kNow);
    ASSERT_FALSE(got.ok());
    // Pins the quoted text and the start of the list of forms; the rest of the message may change.
    EXPECT_THAT(got.error().message(), HasSubstr(std::string("time \"") + text + "\": want now, now-6h"));
  }
}

TEST(Duration, FormsAndTextBack) {
  struct Case {
    const char* text;
    int64_t ms;
    // Differs from text where units are normalised: "1w" comes back as "7d", "1.5s" as "1s500ms".
    const char* back;
  };
  const Case cases[] = {
      {"500ms", 500, "500ms"}, {"30s", 30000, "30s"},      {"1m", 60000, "1m"},
      {"1h30m", 5400000, "1h30m"}, {"2d", 172800000, "2d"}, {"1w", 604800000, "7d"},
      {"1.5s", 1500, "1s500ms"}, {"0", 0, "0s"},            {"0s", 0, "0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.ms);
    EXPECT_EQ(FormatDuration(c.ms), c.back);
  }
  // "250" lacks a unit and is refused here, while ParseTimePoint takes a bare number as epoch
  // milliseconds.
  for (const char* text : {"", "-5s", "5x", "s", "5s3", "1..5s", "250"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDuration(text).ok());
  }
}

}  // namespace
}  // namespace ombrel::querytool
