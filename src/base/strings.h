// Small text helpers shared by the decoders.
#pragma once

#include <string_view>

namespace ombrel {

// True when a and b are equal ignoring the case of ASCII letters (JSON member
// names are matched this way when no exact match exists).
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace ombrel
