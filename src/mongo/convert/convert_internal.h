// Shared by the discovery and the frame building of this folder.
#pragma once

#include <string>
#include <string_view>

namespace ombrel::mongo::convert_internal {

// "expected <want> input but got type <type> for value \"<text>\"".
inline std::string ExpectedMessage(std::string_view want, std::string_view type, std::string_view text) {
  std::string m = "expected ";
  m.append(want);
  m += " input but got type ";
  m.append(type);
  m += " for value \"";
  m.append(text);
  m += '"';
  return m;
}

}  // namespace ombrel::mongo::convert_internal
