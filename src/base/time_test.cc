/*
 * Checks instants mostly through their text forms, with rounding before 1970 and the parser's
 * refusals tested apart. The main table formats each instant, parses the RFC 3339 text and formats
 * the result again, so writer and parser are held to each other as well as to the written-out
 * text. Only one test uses the machine's local zone, and it sets TZ first.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ombrel {
namespace {

TEST(InstantTest, ZeroInstantIsYearOneUtc) {
  Instant zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(zero.Rfc3339Nano(), "0001-01-01T00:00:00Z");
  // Outside the int64 nanosecond range: the count wraps (two's complement).
  EXPECT_EQ(zero.UnixNanos(), -6795364578871345152);
  EXPECT_EQ(Instant::FromCivil(1, 1, 1, 0, 0, 0, 0), zero);
}

TEST(InstantTest, TextForms) {
  const Zone* cet = Zone::Fixed("CET", 3600);
  // With no abbreviation, String prints the offset a second time in its place.
  const Zone* unnamed = Zone::Fixed("", -(5 * 3600 + 30 * 60));
  struct Case {
    Instant t;
    const char* text;
    const char* rfc3339;
  } cases[] = {
      {Instant::FromUnix(0, 0), "1970-01-01 00:00:00 +0000 UTC", "1970-01-01T00:00:00Z"},
      {Instant::FromUnix(0, 1500000), "1970-01-01 00:00:00.0015 +0000 UTC", "1970-01-01T00:00:00.0015Z"},
      {Instant::FromUnix(1, 123456789), "1970-01-01 00:00:01.123456789 +0000 UTC",
       "1970-01-01T00:00:01.123456789Z"},
      {Instant::FromUnixMillis(-1), "1969-12-31 23:59:59.999 +0000 UTC", "1969-12-31T23:59:59.999Z"},
      {Instant::FromUnixMillis(1700000000000, cet), "2023-11-14 23:13:20 +0100 CET",
       "2023-11-14T23:13:20+01:00"},
      {Instant::FromUnixMillis(0, unnamed), "1969-12-31 18:30:00 -0530 -0530", "1969-12-31T18:30:00-05:30"},
      {Instant::FromCivil(2024, 2, 29, 12, 0, 0, 10), "2024-02-29 12:00:00.00000001 +0000 UTC",
       "2024-02-29T12:00:00.00000001Z"},
      {Instant::FromCivil(9999, 12, 31, 23, 59, 59, 0), "9999-12-31 23:59:59 +0000 UTC", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.t.String(), c.text);
    EXPECT_EQ(c.t.Rfc3339Nano(), c.rfc3339);
    auto back = ParseRfc3339(c.rfc3339);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Equality ignores the zone, so a CET instant matches its parsed copy in an unnamed zone; the
    // next check covers the offset.
    EXPECT_EQ(*back, c.t);
    EXPECT_EQ(back->Rfc3339Nano(), c.rfc3339);
  }
}

TEST(InstantTest, MillisAndNanosRoundTowardNegativeInfinity) {
  Instant t = Instant::FromUnixNanos(-1500000);  // 1.5 ms before the epoch
  EXPECT_EQ(t.sec, -1);
  EXPECT_EQ(t.nsec, 998500000);
  EXPECT_EQ(t.UnixNanos(), -1500000);
  // -1.5 ms rounds down to -2; truncation would give -1.
  EXPECT_EQ(t.UnixMillisFloor(), -2);
  EXPECT_EQ(Instant::FromUnixMillis(-1001).UnixNanos(), -1001000000);
  EXPECT_TRUE(Instant::FromUnixMillis(1).After(Instant::FromUnixMillis(0)));
  EXPECT_TRUE(Instant::FromUnixMillis(0, Zone::Fixed("X", 7200)).Equal(Instant::FromUnixMillis(0)));
  // The nanosecond parts add up to exactly 1000000000, which must carry into the next second.
  EXPECT_EQ(t.AddNanos(1500000), Instant::FromUnix(0, 0));
}

TEST(InstantTest, LocalZoneFollowsTz) {
  // The local zone is read from TZ by the C library; pin it for the test.
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  // Must come after TZ is set, since Zone::Local reads it only on its first call. The TZ value
  // carries its own daylight saving rules, so no zone file is needed.
  const Zone* local = Zone::Local();
  EXPECT_EQ(Instant::FromUnixMillis(0, local).String(), "1969-12-31 19:00:00 -0500 EST");
  EXPECT_EQ(Instant::FromCivil(2024, 7, 1, 12, 0, 0, 0).In(local).String(), "2024-07-01 08:00:00 -0400 EDT");
}

// The texts cover a missing time or zone, an impossible month or day, a point without digits, an
// offset without its colon, trailing text and a space in place of T.
TEST(ParseRfc3339Test, RejectsMalformedText) {
  for (const char* text : {"", "2024-01-01", "2024-01-01T00:00:00", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                           "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00Zjunk",
                           "2024-01-01 00:00:00Z"}) {
    SCOPED_TRACE(text);
    auto r = ParseRfc3339(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "parsing time \"" + std::string(text) + "\": not an RFC 3339 timestamp");
  }
}

}  // namespace
}  // namespace ombrel
