/*
 * Runs each table row through the copying repair, the in-place repair and the validity check, so
 * the three must agree on what counts as valid.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(Utf8Test, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  // U+FFFD in UTF-8. One stands for each rejected byte, not each broken sequence: the cut-off pair
  // E2 82 becomes two.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                  // truncated at the end
      {"\xC3(", r + "("},                           // bad continuation
      {"\xC0\xAF", r + r},                          // overlong
      {"\xED\xA0\x80", r + r + r},                  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
      {"\xE2\x82", r + r},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.want);
    // The table needs no validity flag: an input is valid exactly when repair leaves it unchanged.
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want);
    std::string s = c.in;
    MakeValidUTF8(s);
    EXPECT_EQ(s, c.want);
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in)));
  }
}

}  // namespace
}  // namespace ombrel
