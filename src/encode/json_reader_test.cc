/*
 * Checks string decoding, grammar acceptance and integer range handling of the JSON reader through
 * tables of short texts. Each case gets a new Reader, because the first error is kept and would
 * make later reads on the same one fail.
 */
#include "encode/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::json {
namespace {

using ::testing::HasSubstr;

TEST(JsonReader, StringsDecodeEscapesAndKeepOtherBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u003c\u00e9\u2028")", "<\xc3\xa9\xe2\x80\xa8"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},            // a surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},                    // a lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},                      // a lone low surrogate
      {"\"\xff\xc3\"", "\xff\xc3"},                         // not UTF-8: kept
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    Reader r(text);
    std::string_view got;
    ASSERT_TRUE(r.ReadString("test", got)) << r.error().message();
    EXPECT_EQ(want, got);
  }
  // In order: no closing quote, an unknown escape, too few hex digits, a raw newline inside the
  // string, and a value that is no string.
  for (std::string bad : {"\"a", "\"a\\q\"", "\"\\u12\"", "\"a\nb\"", "x"}) {
    SCOPED_TRACE(bad);
    Reader r(bad);
    std::string_view got;
    EXPECT_FALSE(r.ReadString("test", got));
    EXPECT_FALSE(r.ok());
  }
}

TEST(JsonReader, ValuesFollowTheGrammar) {
  // The last text passes because StartsWithValue does not look past the end of the first value.
  for (std::string good : {"0", "-0", "1.5e+3", "-12E-2", "\"s\"", "true", "false", "null", "[]", "{}",
                           R"( {"a":[1,{"b":null}],"c":"d"} )", "[1,[2,[3]]] trailing"}) {
    EXPECT_TRUE(StartsWithValue(good)) << good;
  }
  for (std::string bad : {"", " ", "1.", ".5", "+1", "1e", "-", "tru", "nul", "[1,]", "[1 2]", "{\"a\"}",
                          "{\"a\":1,}", "{a:1}", "[", "{\"a\":", "\"\\x\"", "NaN"}) {
    EXPECT_FALSE(StartsWithValue(bad)) << bad;
  }
  // Nesting costs no stack: a million levels are scanned, open or closed.
  std::string deep(1'000'000, '[');
  EXPECT_FALSE(StartsWithValue(deep));
  // The same text turns valid once every opening bracket has its partner.
  deep += std::string(1'000'000, ']');
  EXPECT_TRUE(StartsWithValue(deep));
}

TEST(JsonReader, IntegersAreExactAndChecked) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  };
  // The magnitude limit is 2^63-1 for positive numbers and 2^63 for negative ones.
  // 18446744073709551616 is 2^64, too large even for the unsigned magnitude.
  const std::vector<Case> cases = {
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"\"1\"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    int64_t got = 0;
    EXPECT_EQ(c.ok, r.ReadInt("test", got));
    // ReadInt stores into its output before the range check, so the value means something only on
    // success.
    if (c.ok) {
      EXPECT_EQ(c.want, got);
    }
  }
  Reader r("[255,256,-1]");
  uint8_t u = 0;
  ASSERT_TRUE(r.Consume('['));
  EXPECT_TRUE(r.ReadInt("test", u));
  EXPECT_EQ(255, u);
  ASSERT_TRUE(r.Consume(','));
  EXPECT_FALSE(r.ReadInt("test", u));
  // A failed range check moves back to the start of the number: in "[255,256,-1]" the 256 begins
  // at byte 5.
  EXPECT_THAT(r.error().message(), HasSubstr("test: integer out of range (byte 5"));
}

}  // namespace
}  // namespace ombrel::json
