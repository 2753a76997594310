// Labels: the key/value pairs that tell the series of a wide frame apart.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrel {

// A set of text keys with one text value each. Held as an ordered map, so
// iteration is in ascending byte order of the keys. A field's label set may be
// absent (Field::Labels is an optional); every operation here treats an absent
// set like an empty one.
class Labels : public std::map<std::string, std::string, std::less<>> {
 public:
  using map::map;

  // "a=1, b=2": keys ascending, key "=" value, joined by ", "; empty for an
  // empty set.
  std::string String() const;
  // Same keys with the same values.
  bool Equals(const Labels& other) const;
  // Every pair of other is in this set.
  bool Contains(const Labels& other) const;
  Labels Copy() const { return *this; }
};

// The JSON form of a label set: one object, keys ascending, every value a JSON
// string; an absent (nullptr) or empty set is {}. html_safe selects the
// HTML-safe escaping of json::AppendStringHtmlSafe (Arrow schema metadata);
// otherwise only '"', '\\' and control bytes are escaped
// (json::AppendStringMinimal), as the frame JSON form writes them.
void AppendLabelsJSON(std::string& out, const Labels* labels, bool html_safe);
std::string LabelsJSON(const Labels* labels, bool html_safe);

// Reads any JSON object whose values are all strings, keys in any order.
Result<Labels> ParseLabelsJSON(std::string_view text);

}  // namespace ombrel
