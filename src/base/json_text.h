// Text forms shared by every JSON writer of the plugin (log records, frame
// metadata, Arrow schema metadata, frame JSON): string escaping in the two
// styles the host expects, and floating-point formatting that matches the
// standard library of the host's own implementation language byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrel::json {

// Appends s as a quoted JSON string with HTML-safe escaping: '"' and '\\'
// with a backslash; \t \n \r; other bytes below 0x20 and '<' '>' '&' as \u00xx
// (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029; each byte that is
// not part of valid UTF-8 as \ufffd; everything else unchanged.
void AppendStringHtmlSafe(std::string& out, std::string_view s);
// The length of the longest prefix of s made of ASCII bytes that
// AppendStringHtmlSafe copies unchanged; s.size() means s is written as
// '"' s '"'.
size_t HtmlSafePlainPrefix(std::string_view s);

// Appends s as a quoted JSON string with minimal escaping: '"' and '\\' with a
// backslash, \t \n \r, other bytes below 0x20 as \u00xx; every other byte
// unchanged (no HTML escaping, no UTF-8 check).
void AppendStringMinimal(std::string& out, std::string_view s);

// Shortest text that reads back to f, in the given format:
//   'e': d[.ddd]e±XX (at least two exponent digits), 'f': plain notation,
//   'g': 'e' when the decimal exponent is < -4 or >= 6, else 'f'.
// NaN is "NaN", infinities "+Inf" and "-Inf".
std::string FormatFloat(double f, char fmt);
void AppendFormatFloat(std::string& out, double f, char fmt);

// The natural text of a float ("%v"): the shortest 'g' form.
std::string FormatFloatV(double f);

// A JSON number for f: plain notation for 0 and magnitudes in [1e-6, 1e21),
// else exponent notation. With trim_exponent the exponent loses a leading
// zero after a minus sign (1e-7 instead of 1e-07); a positive exponent keeps
// its sign and two digits (1e+21). Returns false (appending nothing) for NaN
// and infinities, which JSON cannot hold.
bool AppendJsonFloat(std::string& out, double f, bool trim_exponent = true);

// The longest text WriteJsonFloat writes.
inline constexpr size_t kMaxJsonFloatLength = 32;
// AppendJsonFloat into a caller's buffer of at least kMaxJsonFloatLength
// bytes; returns the end of the text. REQUIRES: f is finite.
char* WriteJsonFloat(char* p, double f, bool trim_exponent);

// The deepest nesting of arrays and objects that the readers of outside JSON
// accept: MongoDB's own documents nest at most 100 levels. The readers and
// walkers of such values recurse once per level, so the limit also bounds
// their stack.
inline constexpr int kMaxJSONDepth = 100;

// Fails with "JSON nested too deeply: more than N levels" when text opens
// more than maxDepth arrays and objects at once (brackets inside strings do
// not count); OK otherwise. Nothing else is checked: the reader that follows
// reports malformed text.
Error CheckJSONDepth(std::string_view text, int maxDepth = kMaxJSONDepth);

}  // namespace ombrel::json
