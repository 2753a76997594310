#include "base/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"

namespace ombrel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}


// Shortest round-trip decimal digits of a finite, non-negative f, and the
// position of the decimal point relative to the first digit (value =
// 0.d1d2... * 10^point).
struct Decimal {
  char digits[32];
  int count = 0;
  int point = 0;
};

Decimal ShortestDigits(double f) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  // d[.ddd]e±XX[X]
  Decimal d;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  const bool negative = p + 1 < res.ptr && p[1] == '-';
  int exp = 0;
  for (p += 2; p < res.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (negative) exp = -exp;
  if (d.count == 1 && d.digits[0] == '0') {
    d.point = 1;  // zero: one digit "0" with the point after it
  } else {
    d.point = exp + 1;
  }
  return d;
}

// The writers below lay the digits out in a caller's buffer: the float
// formatting sits on the hot path of the frame JSON writer, which writes a
// million cells per column.

char* WriteE(char* p, const Decimal& d, bool trim_exponent) {
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    std::memcpy(p, d.digits + 1, static_cast<size_t>(d.count - 1));
    p += d.count - 1;
  }
  const int exp = (d.count == 1 && d.digits[0] == '0') ? 0 : d.point - 1;
  *p++ = 'e';
  *p++ = exp < 0 ? '-' : '+';
  const int a = std::abs(exp);
  if (a >= 100) {
    *p++ = static_cast<char>('0' + a / 100);
    *p++ = static_cast<char>('0' + a / 10 % 10);
  } else if (a >= 10) {
    *p++ = static_cast<char>('0' + a / 10);
  } else if (!(trim_exponent && exp < 0)) {
    *p++ = '0';
  }
  *p++ = static_cast<char>('0' + a % 10);
  return p;
}

// Writes at most max(count, point) + 2 + max(0, -point) bytes.
char* WriteF(char* p, const Decimal& d) {
  if (d.point <= 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<size_t>(-d.point));
    p += -d.point;
    std::memcpy(p, d.digits, static_cast<size_t>(d.count));
    p += d.count;
  } else if (d.point >= d.count) {
    std::memcpy(p, d.digits, static_cast<size_t>(d.count));
    p += d.count;
    std::memset(p, '0', static_cast<size_t>(d.point - d.count));
    p += d.point - d.count;
  } else {
    std::memcpy(p, d.digits, static_cast<size_t>(d.point));
    p += d.point;
    *p++ = '.';
    std::memcpy(p, d.digits + d.point, static_cast<size_t>(d.count - d.point));
    p += d.count - d.point;
  }
  return p;
}

bool AppendSpecial(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

void AppendWithThreshold(std::string& out, double f, char fmt, int eprec) {
  if (AppendSpecial(out, f)) return;
  // Plain notation of the extremes: 309 digits (1.8e308) or "0." and 323
  // zeros before the digit (5e-324).
  char buf[352];
  char* p = buf;
  if (std::signbit(f)) *p++ = '-';
  Decimal d = ShortestDigits(std::fabs(f));
  if (fmt == 'g') {
    int exp = d.point - 1;
    fmt = (exp < -4 || exp >= eprec) ? 'e' : 'f';
  }
  p = fmt == 'e' ? WriteE(p, d, false) : WriteF(p, d);
  out.append(buf, static_cast<size_t>(p - buf));
}

}  // namespace

namespace {
// An ASCII byte that the HTML-safe style copies as it is.
inline bool HtmlSafePlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
}  // namespace

size_t HtmlSafePlainPrefix(std::string_view s) {
  // Eight bytes at a time while no byte is below 0x20 or above 0x7F or one
  // of '"' '\\' '<' '>' '&' (text cells are scanned once per cell).
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t special = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | hasZero(w ^ (kOnes * '"')) |
                             hasZero(w ^ (kOnes * '\\')) | hasZero(w ^ (kOnes * '<')) | hasZero(w ^ (kOnes * '>')) |
                             hasZero(w ^ (kOnes * '&'));
    if (special != 0) break;
  }
  while (i < s.size() && HtmlSafePlain(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

void AppendStringHtmlSafe(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (HtmlSafePlain(c)) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else {
        AppendControl(out, c);
      }
      start = ++i;
      continue;
    }
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += (s[i + 2] == static_cast<char>(0xA8)) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendStringMinimal(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      AppendControl(out, c);
    }
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendFormatFloat(std::string& out, double f, char fmt) { AppendWithThreshold(out, f, fmt, 6); }

std::string FormatFloat(double f, char fmt) {
  std::string out;
  AppendFormatFloat(out, f, fmt);
  return out;
}

std::string FormatFloatV(double f) {
  std::string out;
  AppendWithThreshold(out, f, 'g', 6);
  return out;
}

namespace {

// Values with at most three decimals (sensor readings, prices, halves) skip
// the shortest-digits search. For a < 2^50 / 1000 at most one decimal with
// three fraction digits reads back as a (they lie 1e-3 apart, a's rounding
// interval is narrower), so when m / 1000 == a (the division is correctly
// rounded: that says exactly that m·10^-3 reads back as a), m without its
// trailing zeros is the shortest text of a. Integers up to 2^50 likewise.
// Writes the plain form and returns the end, or nullptr for other values.
// REQUIRES: a >= 0.
char* WriteFewDecimals(char* p, double a) {
  constexpr double kIntLimit = 1125899906842624.0;  // 2^50
  uint64_t m = 0;
  int k = 0;
  if (a < kIntLimit / 1000) {
    m = static_cast<uint64_t>(a * 1000 + 0.5);  // the nearest integer: a * 1000 < 2^40
    if (static_cast<double>(m) / 1000 != a) return nullptr;
    for (k = 3; k > 0 && m % 10 == 0; --k) m /= 10;
  } else if (a < kIntLimit && static_cast<double>(static_cast<uint64_t>(a)) == a) {
    m = static_cast<uint64_t>(a);
  } else {
    return nullptr;
  }
  char* end = std::to_chars(p, p + 24, m).ptr;
  const int n = static_cast<int>(end - p);
  if (k == 0) return end;
  if (n <= k) {  // 0.0ddd
    const int shift = 2 + k - n;
    std::memmove(p + shift, p, static_cast<size_t>(n));
    p[0] = '0';
    p[1] = '.';
    std::memset(p + 2, '0', static_cast<size_t>(k - n));
    return p + shift + n;
  }
  std::memmove(p + n - k + 1, p + n - k, static_cast<size_t>(k));
  p[n - k] = '.';
  return end + 1;
}

}  // namespace

char* WriteJsonFloat(char* p, double f, bool trim_exponent) {
  const double a = std::fabs(f);
  if (std::signbit(f)) *p++ = '-';
  if (a >= 1e-3 || a == 0) {
    if (char* end = WriteFewDecimals(p, a)) return end;
  }
  // Below 2^53 the shortest fixed-notation text is the shortest digits laid
  // out plainly (fewest fraction digits is fewest digits; above, a fixed text
  // may spell out an integer's exact digits where the shortest digits end in
  // zeros).
  if (a >= 1e-6 && a < 9007199254740992.0) return std::to_chars(p, p + kMaxJsonFloatLength, a, std::chars_format::fixed).ptr;
  const Decimal d = ShortestDigits(a);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return WriteE(p, d, trim_exponent);
  return WriteF(p, d);  // at most 21 digits, or "0.00000" and 17
}

bool AppendJsonFloat(std::string& out, double f, bool trim_exponent) {
  if (!std::isfinite(f)) return false;
  char buf[kMaxJsonFloatLength];
  out.append(buf, static_cast<size_t>(WriteJsonFloat(buf, f, trim_exponent) - buf));
  return true;
}

Error CheckJSONDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // Skip the string; an unterminated one ends the scan (the reader
      // reports it).
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) {
        return Error::New("JSON nested too deeply: more than " + std::to_string(maxDepth) + " levels");
      }
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
    }
  }
  return Error();
}

}  // namespace ombrel::json
