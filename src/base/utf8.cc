/*
 * Finds the first byte that is not valid UTF-8 and, when there is one, builds a repaired copy.
 * Checking and repairing both step through the text with Utf8SeqLen, so they agree on what is
 * valid.
 */
#include "base/utf8.h"

namespace ombrel {

size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    // After F0, a second byte below 90 would encode a value that fits in three bytes; after F4,
    // one from 90 up would pass U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

namespace {

// Position of the first byte that is not valid UTF-8, or s.size().
size_t firstInvalid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) return i;
    i += n;
  }
  return s.size();
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool IsValidUTF8(std::string_view s) { return firstInvalid(s) == s.size(); }

std::string ToValidUTF8(std::string_view s) {
  size_t i = firstInvalid(s);
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s.substr(0, i));
  while (i < s.size()) {
    size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : Utf8SeqLen(s, i);
    if (n == 0) {
      out.append(kReplacement);
      // Moves on by one byte only, so a valid sequence right after a bad byte is still found.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void MakeValidUTF8(std::string& s) {
  if (firstInvalid(s) != s.size()) s = ToValidUTF8(s);
}

}  // namespace ombrel
