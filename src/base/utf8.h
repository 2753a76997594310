// UTF-8 checks and repair for text that leaves the process in fields that
// must hold valid UTF-8 (protobuf string fields, Arrow names).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel {

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when the
// bytes there are not valid UTF-8 (overlong forms, surrogates and code points
// above U+10FFFF included). REQUIRES: i < s.size().
size_t Utf8SeqLen(std::string_view s, size_t i);

bool IsValidUTF8(std::string_view s);

// s with every byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD (the bytes EF BF BD). Valid text comes back unchanged.
std::string ToValidUTF8(std::string_view s);

// In place: s keeps its buffer when it is already valid.
void MakeValidUTF8(std::string& s);

}  // namespace ombrel
