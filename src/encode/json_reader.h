// A pull reader over JSON text for the decoders that fill typed storage
// straight from the text (frame JSON, query response JSON): no document tree,
// strings handed out as views into the input where they hold no escapes.
//
// Errors: the first error reported is kept and every later read fails
// quietly, so a decoder may report and return without unwinding by hand.
// Errors reported through ReportError read
//   "<operation>: <message> (byte <offset>, near \"<text around it>\")"
// so that a caller can tell where in a large document the reading stopped.
//
// Strings: escapes are decoded (a lone surrogate becomes U+FFFD); bytes that
// are not valid UTF-8 are kept as they are. Numbers follow the JSON grammar
// strictly. Nesting is not limited: values are skipped without recursion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace ombrel::json {

// The kind of a JSON value; kInvalid for a byte that starts none (or the end).
enum class ValueKind { kInvalid, kObject, kArray, kString, kNumber, kBool, kNull };

// "object", "array", "string", "number", "bool", "null"; "invalid".
const char* KindName(ValueKind k);

class Reader {
 public:
  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  // Records "<operation>: <message>" with the position, unless an error is
  // already recorded.
  void ReportError(std::string_view operation, std::string_view message);
  // Records err as it is, unless an error is already recorded.
  void SetError(Error err);

  // The kind of the next value (whitespace skipped); kInvalid after an error.
  ValueKind NextKind();
  // Skips whitespace and consumes c if it is next.
  bool Consume(char c);
  // Consumes a null literal if one is next.
  bool ReadNull();

  // Reads an object: onMember(name) is called once per member with the
  // reader on the member's value, which onMember must read or skip. The name
  // is a view valid during the call. A null is read as an object without
  // members. Returns ok().
  template <class F>
  bool ReadObject(std::string_view operation, F&& onMember);
  // Reads an array: onElement() once per element, which must read it. A null
  // is read as an empty array. Returns ok().
  template <class F>
  bool ReadArray(std::string_view operation, F&& onElement);

  // Typed reads: on a value of another kind, or a number that does not fit,
  // they report an error under operation and return false.
  bool ReadString(std::string_view operation, std::string_view& out);  // valid until the next read
  bool ReadBool(std::string_view operation, bool& out);
  bool ReadDouble(std::string_view operation, double& out);
  // The number read directly at single precision (one rounding).
  bool ReadFloat(std::string_view operation, float& out);
  // An integer without fraction or exponent that fits I.
  template <class I>
  bool ReadInt(std::string_view operation, I& out);

  // The next number token (validated) and whether it is an integer literal
  // (no fraction, no exponent).
  bool ReadNumberToken(std::string_view operation, std::string_view& token, bool& integral);
  // Skips the next value (validated) and gives its text.
  bool SkipValue(std::string_view operation, std::string_view& raw);
  bool SkipValue(std::string_view operation) {
    std::string_view raw;
    return SkipValue(operation, raw);
  }
  // Reports an error unless only whitespace remains.
  bool ExpectEnd(std::string_view operation);

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool ReadStringSlow(std::string_view operation, const char* start, std::string_view& out);
  template <class F>
  bool ReadFloating(std::string_view operation, F& out);
  // Consumes the opening bracket; false when no element follows (a null, an
  // empty container, or an error).
  bool OpenContainer(std::string_view operation, char open, char close, std::string_view what);
  // Consumes the closing bracket, or reports what was expected instead.
  bool CloseContainer(std::string_view operation, char close, std::string_view what);
  bool ReadIntToken(std::string_view operation, bool& negative, uint64_t& magnitude);
  bool Fail(std::string_view operation, std::string_view message) {
    ReportError(operation, message);
    return false;
  }
  bool Expected(std::string_view operation, std::string_view what);

  const char* begin_;
  const char* p_;
  const char* end_;
  Error err_;
  std::string scratch_;
};

// Scans a number token per the JSON grammar at [p, end); returns the end of
// the token, or nullptr when the text there is no number. integral tells
// whether it had neither fraction nor exponent.
const char* ScanNumber(const char* p, const char* end, bool& integral);

// Reads one JSON value from the start of text (leading whitespace allowed,
// text after the value not looked at); true when it is well-formed.
bool StartsWithValue(std::string_view text);

// Parses a decimal integer literal (optional '-', digits) exactly: negative
// and magnitude. False when it has no digits or the magnitude exceeds 2^64-1.
bool ParseIntLiteral(std::string_view token, bool& negative, uint64_t& magnitude);

// ---- Template definitions ----------------------------------------------

template <class F>
bool Reader::ReadObject(std::string_view operation, F&& onMember) {
  if (!OpenContainer(operation, '{', '}', "object")) return ok();
  do {
    std::string_view name;
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return Expected(operation, "member name");
    if (!ReadString(operation, name)) return false;
    // The name may live in scratch_, which the value's read reuses.
    std::string key;
    if (name.data() == scratch_.data()) {
      key.assign(name);
      name = key;
    }
    if (!Consume(':')) return Expected(operation, "':' after member name");
    onMember(name);
    if (!ok()) return false;
  } while (Consume(','));
  return CloseContainer(operation, '}', "',' or '}'");
}

template <class F>
bool Reader::ReadArray(std::string_view operation, F&& onElement) {
  if (!OpenContainer(operation, '[', ']', "array")) return ok();
  do {
    onElement();
    if (!ok()) return false;
  } while (Consume(','));
  return CloseContainer(operation, ']', "',' or ']'");
}

// Reads a whole document: read(reader) and then nothing but whitespace.
template <class F>
Error ReadDocument(std::string_view text, std::string_view operation, F&& read) {
  Reader reader(text);
  read(reader);
  reader.ExpectEnd(operation);
  return reader.error();
}

template <class I>
bool Reader::ReadInt(std::string_view operation, I& out) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (!ok()) return false;
  SkipSpace();
  const char* start = p_;
  if (!ReadIntToken(operation, negative, magnitude)) return false;
  bool fits = false;
  if constexpr (std::is_signed_v<I>) {
    const uint64_t limit = (uint64_t{1} << (sizeof(I) * 8 - 1)) - (negative ? 0 : 1);
    fits = magnitude <= limit;
    out = negative ? static_cast<I>(0 - magnitude) : static_cast<I>(magnitude);
  } else {
    fits = (!negative || magnitude == 0) && magnitude <= static_cast<uint64_t>(static_cast<I>(~I{0}));
    out = static_cast<I>(magnitude);
  }
  if (!fits) {
    p_ = start;
    return Fail(operation, "integer out of range");
  }
  return true;
}

}  // namespace ombrel::json
