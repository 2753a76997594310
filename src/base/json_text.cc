#include "base/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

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
  auto res = std::to_chars(buf, buf + sizeof buf - 1, f, std::chars_format::scientific);
  *res.ptr = '\0';  // to_chars does not terminate; atoi below reads to the NUL
  Decimal d;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') d.digits[d.count++] = *p;
  }
  int exp = std::atoi(p + 1);
  if (d.count == 1 && d.digits[0] == '0') {
    d.point = 1;  // zero: one digit "0" with the point after it
  } else {
    d.point = exp + 1;
  }
  return d;
}

void AppendE(std::string& out, const Decimal& d) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, d.count - 1);
  }
  int exp = (d.count == 1 && d.digits[0] == '0') ? 0 : d.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = std::abs(exp);
  if (a < 10) {
    out += '0';
    out += static_cast<char>('0' + a);
  } else {
    out += std::to_string(a);
  }
}

void AppendF(std::string& out, const Decimal& d) {
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out.append(d.digits, d.count);
  } else if (d.point >= d.count) {
    out.append(d.digits, d.count);
    out.append(static_cast<size_t>(d.point - d.count), '0');
  } else {
    out.append(d.digits, d.point);
    out += '.';
    out.append(d.digits + d.point, d.count - d.point);
  }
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
  if (std::signbit(f)) out += '-';
  Decimal d = ShortestDigits(std::fabs(f));
  if (fmt == 'g') {
    int exp = d.point - 1;
    fmt = (exp < -4 || exp >= eprec) ? 'e' : 'f';
  }
  if (fmt == 'e') {
    AppendE(out, d);
  } else {
    AppendF(out, d);
  }
}

}  // namespace

void AppendStringHtmlSafe(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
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

bool AppendJsonFloat(std::string& out, double f, bool trim_exponent) {
  if (!std::isfinite(f)) return false;
  double a = std::fabs(f);
  char fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? 'e' : 'f';
  size_t before = out.size();
  AppendWithThreshold(out, f, fmt, 6);
  if (fmt == 'e' && trim_exponent) {
    size_t n = out.size();
    if (n - before >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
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
