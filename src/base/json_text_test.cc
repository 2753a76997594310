/*
 * Checks JSON text helpers against fixed tables and against each other: float formatting, string
 * escaping in two styles, the prefix that needs no escape, and the nesting limit. The float sweep
 * takes FormatFloat as the reference for WriteJsonFloat, and the prefix test derives its
 * expectation from what AppendStringHtmlSafe does with a single byte, so a change to one of a pair
 * shows up as a disagreement. Inputs are fixed or come from a seeded generator, so a failure
 * repeats.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ombrel::json {
namespace {

TEST(JsonText, Floats) {
  struct Case {
    double f;
    const char* g;
    const char* json;
    // Expected when the last argument of AppendJsonFloat is false: the exponent keeps its leading
    // zero. In this table only 1e-7 shows the difference, as 1e-07.
    const char* json_untrimmed;
    const char* v;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {80, "80", "80", "80", "80"},
      {0.25, "0.25", "0.25", "0.25", "0.25"},
      {1e6, "1e+06", "1000000", "1000000", "1e+06"},
      {1234567, "1.234567e+06", "1234567", "1234567", "1.234567e+06"},
      {1e-5, "1e-05", "0.00001", "0.00001", "1e-05"},
      {1e-7, "1e-07", "1e-7", "1e-07", "1e-07"},
      {1.5e-10, "1.5e-10", "1.5e-10", "1.5e-10", "1.5e-10"},
      {1e21, "1e+21", "1e+21", "1e+21", "1e+21"},
      {1e20, "1e+20", "100000000000000000000", "100000000000000000000", "1e+20"},
      {0, "0", "0", "0", "0"},
      {-0.0, "-0", "-0", "-0", "-0"},
      {-2.5, "-2.5", "-2.5", "-2.5", "-2.5"},
      {0.1, "0.1", "0.1", "0.1", "0.1"},
      {123456, "123456", "123456", "123456", "123456"},
      {0.0001, "0.0001", "0.0001", "0.0001", "0.0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.g);
    EXPECT_EQ(FormatFloat(c.f, 'g'), c.g);
    std::string out;
    ASSERT_TRUE(AppendJsonFloat(out, c.f));
    EXPECT_EQ(out, c.json);
    out.clear();
    ASSERT_TRUE(AppendJsonFloat(out, c.f, false));
    EXPECT_EQ(out, c.json_untrimmed);
  }
  EXPECT_EQ(FormatFloatV(1e20), "1e+20");
  EXPECT_EQ(FormatFloatV(123456789.0), "1.23456789e+08");
  EXPECT_EQ(FormatFloat(std::nan(""), 'g'), "NaN");
  EXPECT_EQ(FormatFloat(inf, 'g'), "+Inf");
  EXPECT_EQ(FormatFloat(-inf, 'f'), "-Inf");
  EXPECT_EQ(FormatFloat(1e6, 'f'), "1000000");
  EXPECT_EQ(FormatFloat(1.5, 'e'), "1.5e+00");
  EXPECT_EQ(FormatFloat(1e100, 'e'), "1e+100");
  std::string out;
  // JSON has no number for NaN or an infinity, so the writer must return false and leave out empty
  // rather than partly written.
  EXPECT_FALSE(AppendJsonFloat(out, std::nan("")));
  EXPECT_FALSE(AppendJsonFloat(out, -inf));
  EXPECT_EQ(out, "");
}

// The JSON float writer takes a short cut for values with few decimals; it
// must give exactly the shortest text that the general path finds.
TEST(JsonText, JsonFloatShortCutMatchesTheShortestDigits) {
  std::vector<double> values;
  for (double pow10 : {1.0, 10.0, 100.0, 1000.0, 10000.0}) {
    for (int64_t m : {int64_t{1}, int64_t{5}, int64_t{7}, int64_t{10}, int64_t{99}, int64_t{1001}, int64_t{123456789},
                      int64_t{999999999999}, int64_t{1} << 49, (int64_t{1} << 50) - 1, int64_t{1} << 53}) {
      values.push_back(static_cast<double>(m) / pow10);
      values.push_back(-static_cast<double>(m) / pow10);
      // The neighbour one step closer to zero usually needs many more digits: next to 0.1 lies
      // 0.09999999999999999. A short cut that rounded too freely would print the short text for
      // both.
      values.push_back(std::nextafter(static_cast<double>(m) / pow10, 0.0));
    }
  }
  uint64_t state = 42;  // a fixed xorshift sequence over all bit patterns
  for (int i = 0; i < 100000; ++i) {
    // A xorshift state must not be zero, because zero would map to itself for ever; the seed of 42
    // avoids that.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    values.push_back(std::bit_cast<double>(state));
    values.push_back(static_cast<double>(state % 100000000) / 1000.0);
    // Across the plain range, 1e-6 to 2^53, with any digits.
    values.push_back(std::ldexp(static_cast<double>(state >> 11), -53 - static_cast<int>(state % 20)) *
                     std::pow(10.0, static_cast<double>(state % 23) - 6));
  }
  for (double f : values) {
    // Raw bit patterns include NaNs and infinities, which have no JSON text to compare.
    if (!std::isfinite(f)) continue;
    const double a = std::fabs(f);
    // The exponent form is for magnitudes below 1e-6 or from 1e21 up. Zero is below 1e-6 too, so
    // it is excluded by name to stay in plain form.
    const char fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? 'e' : 'f';
    char buf[kMaxJsonFloatLength];
    // Passing false keeps exponents such as e-07 as FormatFloat writes them; the trimmed e-7 would
    // never match.
    const std::string got(buf, WriteJsonFloat(buf, f, false));
    ASSERT_EQ(FormatFloat(f, fmt), got) << std::hexfloat << f;
  }
}

TEST(JsonText, Strings) {
  struct Case {
    // A std::string, not a char pointer, so that the case with an embedded zero byte keeps all
    // five bytes.
    std::string in;
    const char* html;
    const char* minimal;
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\"", "\"a<b>&c\""},
      {"q\"b\\", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\""},
      {"\t\n\r\x01\x1f\b", "\"\\t\\n\\r\\u0001\\u001f\\u0008\"", "\"\\t\\n\\r\\u0001\\u001f\\u0008\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\"", "\"\xe2\x80\xa8|\xe2\x80\xa9\""},
      {"bad\xff", "\"bad\\ufffd\"", "\"bad\xff\""},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\"", "\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\"\xed\xa0\x80\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\"", "\"nul\\u0000x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string h, m;
    AppendStringHtmlSafe(h, c.in);
    AppendStringMinimal(m, c.in);
    EXPECT_EQ(h, c.html);
    EXPECT_EQ(m, c.minimal);
  }
}

// The plain prefix is what the HTML-safe escaper copies unchanged: every
// byte value at every position of a word-sized scan and its tail.
TEST(JsonText, HtmlSafePlainPrefixStopsAtTheFirstByteToEscape) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    std::string alone;
    AppendStringHtmlSafe(alone, std::string(1, c));
    const bool plain = b < 0x80 && alone == std::string("\"") + c + "\"";
    for (size_t k = 0; k < 17; ++k) {
      // Seventeen bytes are two eight-byte words and one byte over, so k visits each position in
      // both words and the tail.
      std::string s(17, 'a');
      s[k] = c;
      ASSERT_EQ(plain ? s.size() : k, HtmlSafePlainPrefix(s)) << "byte " << b << " at " << k;
    }
  }
}

TEST(JsonText, DepthLimit) {
  auto nested = [](int levels, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += "1";
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(CheckJSONDepth(nested(100, "[", "]")).ok());
  EXPECT_TRUE(CheckJSONDepth(nested(100, "{\"a\":", "}")).ok());
  EXPECT_EQ(CheckJSONDepth(nested(101, "[", "]")).message(), "JSON nested too deeply: more than 100 levels");
  // A million levels must come back as an ordinary error; a checker that recursed once per level
  // could run out of stack first.
  EXPECT_FALSE(CheckJSONDepth(nested(1000000, "{\"a\":", "}")).ok());
  // Brackets inside strings (escaped quotes included) do not count; siblings
  // do not add up.
  EXPECT_TRUE(CheckJSONDepth("[\"" + std::string(500, '[') + "\\\"\"]").ok());
  // Here 120 brackets open in total, but no more than 60 at once.
  EXPECT_TRUE(CheckJSONDepth(nested(60, "[", "]") + "," + nested(60, "[", "]")).ok());
  // With a limit of 2 the third bracket is already too deep, even though nothing is ever closed.
  EXPECT_FALSE(CheckJSONDepth("[[[", 2).ok());
}

}  // namespace
}  // namespace ombrel::json
