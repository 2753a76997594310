/*
 * Reads JSON from a text in memory, one token at a time, without building a tree. The Scan
 * functions check grammar and return where a token ends, or nullptr; the Reader methods use them
 * or their own loops to decode at the cursor p_ and move it on. The first error is kept in err_,
 * and the reading methods return false once ok() is false, so a caller may check at the end of a
 * run of reads. Containers go in order: OpenContainer, the elements with Consume between them,
 * then CloseContainer. Strings come back as views, not copies.
 */
#include "encode/json_reader.h"

#include <charconv>
#include <vector>

#include "base/json_text.h"
#include "base/strings.h"

namespace ombrel::json {
namespace {

// Counted in bytes, so the excerpt in an error message may begin or end inside a multi-byte
// character.
constexpr size_t kContextBefore = 20;
constexpr size_t kContextAfter = 20;

// Independent of the locale and defined for negative char values, neither of which holds for
// std::isdigit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Four hex digits at p (REQUIRES: 4 bytes there), or -1.
int Hex4(const char* p) {
  // Four digits reach 0xFFFF at most, so -1 cannot be mistaken for a result.
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = HexDigitValue(p[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Expects a code point up to 0x10FFFF that is no surrogate; ReadStringSlow sees to that before
// calling. Example: 0xE9 takes the two-byte branch, 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The end of the string token whose opening quote is at p (one past the
// closing quote), or nullptr when it is not well-formed.
const char* ScanString(const char* p, const char* end) {
  for (++p; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c < 0x20) return nullptr;
    if (c == '\\') {
      if (++p == end) return nullptr;
      switch (*p) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          // p is at the u, so the letter and its four digits need 5 bytes. Surrogates are not
          // paired here: a lone one is well-formed for scanning, and ReadStringSlow replaces it
          // when decoding.
          if (end - p < 5 || Hex4(p + 1) < 0) return nullptr;
          // Stops on the last digit; the loop's ++p then steps past it.
          p += 4;
          break;
        default:
          return nullptr;
      }
    }
  }
  return nullptr;
}

// Compares a prefix and does not look at what follows, so "nullx" matches "null" and the x is left
// for the next step to reject.
bool Literal(const char* p, const char* end, std::string_view word) {
  return static_cast<size_t>(end - p) >= word.size() && std::string_view(p, word.size()) == word;
}

// The end of the value starting at p (after whitespace), or nullptr when it
// is not well-formed. Iterative: a stack of open brackets instead of
// recursion, so deep nesting costs heap, not stack.
const char* ScanValue(const char* p, const char* end) {
  auto space = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  };
  // A member name and its colon.
  auto memberName = [&] {
    space();
    // On a bad name p becomes nullptr, so callers must return at once and not touch p again.
    if (p == end || *p != '"' || !(p = ScanString(p, end))) return false;
    space();
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  // Holds the closing bracket each open container waits for. For {"a":[1]} it grows to } then ],
  // and shrinks again as each is met; the value ends when the stack is empty.
  std::vector<char> open;
  for (;;) {
    space();
    if (p == end) return nullptr;
    // One value.
    switch (*p) {
      case '{':
      case '[': {
        const char close = *p == '{' ? '}' : ']';
        ++p;
        space();
        // An empty container is a complete value and never reaches the stack. Without this test []
        // would fail, because ] cannot start an element.
        if (p < end && *p == close) {
          ++p;
          break;
        }
        open.push_back(close);
        if (close == '}' && !memberName()) return nullptr;
        continue;  // the first member's value or element
      }
      case '"':
        if (!(p = ScanString(p, end))) return nullptr;
        break;
      case 't':
        if (!Literal(p, end, "true")) return nullptr;
        p += 4;
        break;
      case 'f':
        if (!Literal(p, end, "false")) return nullptr;
        p += 5;
        break;
      case 'n':
        if (!Literal(p, end, "null")) return nullptr;
        p += 4;
        break;
      default: {
        // Required by ScanNumber but of no interest here. A character that starts no value at all
        // also ends up in this branch and is refused.
        bool integral = false;
        if (!(p = ScanNumber(p, end, integral))) return nullptr;
      }
    }
    // After a value: close what ends here, or go on to the next member or
    // element.
    for (;;) {
      // The outermost value is complete. Text after it is deliberately left unexamined, since
      // SkipValue runs this scan in the middle of a document.
      if (open.empty()) return p;
      space();
      if (p == end) return nullptr;
      if (*p == open.back()) {
        ++p;
        open.pop_back();
        // A closed container is itself a value of the one around it, so the same question is asked
        // again one level up.
        continue;
      }
      if (*p != ',') return nullptr;
      ++p;
      // A comma commits to another entry: {"a":1,} fails here for want of a name, and [1,] fails
      // in the outer loop, where ] is no value.
      if (open.back() == '}' && !memberName()) return nullptr;
      break;
    }
  }
}

}  // namespace

const char* KindName(ValueKind k) {
  switch (k) {
    case ValueKind::kObject: return "object";
    case ValueKind::kArray: return "array";
    case ValueKind::kString: return "string";
    case ValueKind::kNumber: return "number";
    case ValueKind::kBool: return "bool";
    case ValueKind::kNull: return "null";
    // Falls to the last return, which also answers for numbers outside the enum.
    case ValueKind::kInvalid: break;
  }
  return "invalid";
}

// Accepts the JSON grammar and nothing wider: no leading plus, no bare point, digits required
// after a point or exponent. integral describes the spelling, not the value, so 1.0 and 1e3 are
// not integral. It is also written when the scan fails and means nothing then.
const char* ScanNumber(const char* p, const char* end, bool& integral) {
  integral = true;
  if (p < end && *p == '-') ++p;
  if (p == end || !IsDigit(*p)) return nullptr;
  // A leading zero stands alone. For 012 the token is 0 and the returned pointer is at 1, left for
  // the caller's next step.
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && *p == '.') {
    integral = false;
    ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    while (p < end && IsDigit(*p)) ++p;
  }
  return p;
}

// Leading whitespace is allowed and whatever follows the value is ignored: "1 x" gives true, an
// empty text false.
bool StartsWithValue(std::string_view text) { return ScanValue(text.data(), text.data() + text.size()) != nullptr; }

// Bounds the magnitude by UINT64_MAX whatever the sign, so callers must still check the range of
// their own type. magnitude is written on success alone, negative in any case.
bool ParseIntLiteral(std::string_view token, bool& negative, uint64_t& magnitude) {
  size_t i = 0;
  negative = !token.empty() && token[0] == '-';
  if (negative) ++i;
  if (i == token.size()) return false;
  uint64_t m = 0;
  for (; i < token.size(); ++i) {
    if (!IsDigit(token[i])) return false;
    const uint64_t d = static_cast<uint64_t>(token[i] - '0');
    // Tests before multiplying, as unsigned overflow would wrap unnoticed. With m =
    // 1844674407370955161 a digit 5 just fits, giving UINT64_MAX, while for 6 the bound drops to
    // 1844674407370955160 and the literal is refused.
    if (m > (UINT64_MAX - d) / 10) return false;
    m = m * 10 + d;
  }
  magnitude = m;
  return true;
}

void Reader::ReportError(std::string_view operation, std::string_view message) {
  // Later errors tend to follow from the first, so the first one stays.
  if (!err_.ok()) return;
  const size_t pos = static_cast<size_t>(p_ - begin_);
  // The comparison prevents the unsigned subtraction from wrapping near the start: position 5
  // gives 0, position 50 gives 30.
  const size_t from = pos > kContextBefore ? pos - kContextBefore : 0;
  const size_t to = std::min(static_cast<size_t>(end_ - begin_), pos + kContextAfter);
  std::string text;
  text.reserve(operation.size() + message.size() + 64);
  text.append(operation).append(": ").append(message);
  text.append(" (byte ").append(std::to_string(pos)).append(", near ");
  AppendStringMinimal(text, std::string_view(begin_ + from, to - from));
  text += ')';
  err_ = Error::New(std::move(text));
}

// Follows the same rule as ReportError but stores the error as given, without a position.
void Reader::SetError(Error err) {
  if (err_.ok()) err_ = std::move(err);
}

bool Reader::Expected(std::string_view operation, std::string_view what) {
  // Moves to the offending byte first, so that the reported position and excerpt do not start in
  // whitespace.
  SkipSpace();
  if (p_ == end_) return Fail(operation, std::string("expected ").append(what).append(", found the end of the text"));
  return Fail(operation, std::string("expected ").append(what));
}

// Looks ahead without consuming the token; just whitespace is skipped. The first byte decides, so
// "txt" is reported as a bool and fails later in ReadBool. kInvalid covers an earlier error, the
// end of the text and any other byte.
ValueKind Reader::NextKind() {
  if (!ok()) return ValueKind::kInvalid;
  SkipSpace();
  if (p_ == end_) return ValueKind::kInvalid;
  switch (*p_) {
    case '{': return ValueKind::kObject;
    case '[': return ValueKind::kArray;
    case '"': return ValueKind::kString;
    case 't': case 'f': return ValueKind::kBool;
    case 'n': return ValueKind::kNull;
    default:
      return (*p_ == '-' || IsDigit(*p_)) ? ValueKind::kNumber : ValueKind::kInvalid;
  }
}

// A false result records no error, which lets callers probe for optional tokens such as a comma.
bool Reader::Consume(char c) {
  if (!ok()) return false;
  SkipSpace();
  if (p_ < end_ && *p_ == c) {
    ++p_;
    return true;
  }
  return false;
}

bool Reader::ReadNull() {
  if (!ok()) return false;
  SkipSpace();
  if (Literal(p_, end_, "null")) {
    p_ += 4;
    return true;
  }
  return false;
}

// The view in out points into the input, or into scratch_ if the string has escapes. In the second
// case the next string with an escape overwrites it, so copy it before reading on. Bytes from 0x80
// up pass through without a UTF-8 check.
bool Reader::ReadString(std::string_view operation, std::string_view& out) {
  if (!ok()) return false;
  SkipSpace();
  if (p_ == end_ || *p_ != '"') return Expected(operation, "string");
  const char* start = p_ + 1;
  // Fast path: no escape before the closing quote gives a view of the input.
  for (const char* q = start; q < end_; ++q) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    if (c == '\\') return ReadStringSlow(operation, start, out);
    if (c < 0x20) {
      // Set before Fail so that the reported position is that of the bad byte, not the start of
      // the string.
      p_ = q;
      return Fail(operation, "control character in string");
    }
  }
  p_ = end_;
  return Fail(operation, "unterminated string");
}

// Starts over from the first character, so the plain part that the fast path had already passed is
// copied too.
bool Reader::ReadStringSlow(std::string_view operation, const char* start, std::string_view& out) {
  scratch_.clear();
  const char* q = start;
  while (q < end_) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p_ = q + 1;
      out = scratch_;
      return true;
    }
    if (c < 0x20) {
      p_ = q;
      return Fail(operation, "control character in string");
    }
    if (c != '\\') {
      scratch_ += static_cast<char>(c);
      ++q;
      continue;
    }
    // A backslash as the very last byte has no escape letter; leaving the loop reports an
    // unterminated string.
    if (end_ - q < 2) break;
    const char e = q[1];
    q += 2;
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        const int u = end_ - q >= 4 ? Hex4(q) : -1;
        if (u < 0) {
          p_ = q;
          return Fail(operation, "bad \\u escape in string");
        }
        q += 4;
        uint32_t cp = static_cast<uint32_t>(u);
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs with a following \u low surrogate.
          const int lo = (end_ - q >= 6 && q[0] == '\\' && q[1] == 'u') ? Hex4(q + 2) : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            q += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUtf8(scratch_, cp);
        break;
      }
      default:
        // q is already past the escape letter; one step back makes the error point at it.
        p_ = q - 1;
        return Fail(operation, "bad escape in string");
    }
  }
  p_ = end_;
  return Fail(operation, "unterminated string");
}

bool Reader::ReadBool(std::string_view operation, bool& out) {
  if (!ok()) return false;
  SkipSpace();
  if (Literal(p_, end_, "true")) {
    p_ += 4;
    out = true;
    return true;
  }
  if (Literal(p_, end_, "false")) {
    p_ += 5;
    out = false;
    return true;
  }
  return Expected(operation, "true or false");
}

// The token is a view of the input. What follows the number is not checked here, so 12x yields 12.
bool Reader::ReadNumberToken(std::string_view operation, std::string_view& token, bool& integral) {
  if (!ok()) return false;
  SkipSpace();
  const char* e = ScanNumber(p_, end_, integral);
  if (e == nullptr) return Expected(operation, "number");
  token = std::string_view(p_, static_cast<size_t>(e - p_));
  p_ = e;
  return true;
}

// Returns sign and magnitude apart, which lets one method serve both int64_t and uint64_t. Fitting
// the pair into the target type is up to the caller.
bool Reader::ReadIntToken(std::string_view operation, bool& negative, uint64_t& magnitude) {
  if (!ok()) return false;
  SkipSpace();
  // Fast path for the common short integer; anything unusual goes through
  // the full scan for a precise error.
  const char* q = p_;
  negative = q < end_ && *q == '-';
  if (negative) ++q;
  const char* digits = q;
  // At most 19 digits are taken, and 9999999999999999999 is below UINT64_MAX, so this sum cannot
  // overflow. A 20th digit, a point, an exponent or a leading zero sends the token to the full
  // scan.
  uint64_t m = 0;
  while (q < end_ && IsDigit(*q) && q - digits < 19) m = m * 10 + static_cast<uint64_t>(*q++ - '0');
  if (q > digits && (q == end_ || (!IsDigit(*q) && *q != '.' && *q != 'e' && *q != 'E')) &&
      !(*digits == '0' && q - digits > 1)) {
    magnitude = m;
    p_ = q;
    return true;
  }
  std::string_view token;
  bool integral = false;
  const char* start = p_;
  if (!ReadNumberToken(operation, token, integral)) return false;
  if (!integral) {
    // Rewinds to the start of the number, as ReadNumberToken has already moved past it.
    p_ = start;
    return Fail(operation, "expected integer, found " + std::string(token));
  }
  if (!ParseIntLiteral(token, negative, magnitude)) {
    p_ = start;
    return Fail(operation, "integer out of range");
  }
  return true;
}

// The token passes the JSON grammar first because from_chars by itself would also take "inf" and
// "nan". A value too large for F is an error, not infinity: 1e39 reads as a double but not as a
// float.
template <class F>
bool Reader::ReadFloating(std::string_view operation, F& out) {
  std::string_view token;
  bool integral = false;
  const char* start = p_;
  if (!ReadNumberToken(operation, token, integral)) return false;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  if (ec != std::errc() || ptr != token.data() + token.size()) {
    p_ = start;
    return Fail(operation, "number out of range: " + std::string(token));
  }
  return true;
}

bool Reader::ReadDouble(std::string_view operation, double& out) { return ReadFloating(operation, out); }
// Parses straight to float; a detour through double could round twice and miss the nearest float.
bool Reader::ReadFloat(std::string_view operation, float& out) { return ReadFloating(operation, out); }

// True means that an element follows and CloseContainer is due later. False covers four outcomes:
// an earlier error, a null, an empty container, both of these already consumed, or a wrong token.
// Callers tell failure from emptiness by ok(), and must not call CloseContainer after false.
bool Reader::OpenContainer(std::string_view operation, char open, char close, std::string_view what) {
  if (!ok() || ReadNull()) return false;
  if (!Consume(open)) return Expected(operation, what);
  return !Consume(close);
}

// A missing comma surfaces here: in [1 2] no comma is found after 1, and the closing bracket is
// then expected where the 2 stands.
bool Reader::CloseContainer(std::string_view operation, char close, std::string_view what) {
  if (!ok()) return false;
  if (!Consume(close)) return Expected(operation, what);
  return true;
}

// raw is a view of the input without the whitespace before the value. If the scan fails, p_ stays
// at the value's start, so the error points there and not at the flaw inside it.
bool Reader::SkipValue(std::string_view operation, std::string_view& raw) {
  if (!ok()) return false;
  SkipSpace();
  const char* e = ScanValue(p_, end_);
  if (e == nullptr) return Expected(operation, "a well-formed JSON value");
  raw = std::string_view(p_, static_cast<size_t>(e - p_));
  p_ = e;
  return true;
}

// Belongs after the outermost value. The token readers stop at the end of their own token, so
// leftovers such as the x in truex come to light here.
bool Reader::ExpectEnd(std::string_view operation) {
  if (!ok()) return false;
  SkipSpace();
  if (p_ != end_) return Fail(operation, "unexpected text after the value");
  return true;
}

}  // namespace ombrel::json
