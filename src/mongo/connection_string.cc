#include <string>
#include <string_view>

#include "base/strings.h"
#include "mongo/client_internal.h"

namespace ombrel::mongo {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// A percent sign before two hex digits passes through with them, so encoded text is not encoded
// twice: "p%40s" stays, "p@s" becomes "p%40s", and a lone "%" becomes "%25".
std::string encodeUserInfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a negative char would shift to a negative index into kHex.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
      out.append(text.substr(i, 3));
      i += 2;
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

ConnectionTarget buildConnectionTarget(const Settings& s) {
  static constexpr std::string_view kSrv = "mongodb+srv://";
  static constexpr std::string_view kPlain = "mongodb://";
  std::string_view conn = s.Connection;
  std::string_view prefix = conn.size() >= 11 && conn.substr(0, 11) == "mongodb+srv" ? kSrv : kPlain;

  std::string remainder(conn);
  if (size_t at = remainder.find(prefix); at != std::string::npos) remainder.erase(at, prefix.size());

  ConnectionTarget t;
  size_t last_slash = remainder.rfind('/');
  if (last_slash != std::string::npos) t.database = remainder.substr(last_slash + 1);

  std::string_view hosts(remainder);
  hosts = hosts.substr(0, hosts.find_first_of("/?"));
  // Cutting at the last '@' keeps a raw '@' in the user info out of the hosts.
  if (size_t at = hosts.rfind('@'); at != std::string_view::npos) hosts.remove_prefix(at + 1);
  t.hosts = std::string(hosts);

  t.uri = std::string(prefix);
  if (!s.User.empty()) t.uri += encodeUserInfo(s.User) + ":" + encodeUserInfo(s.Password) + "@";
  t.uri += remainder;
  return t;
}

}  // namespace ombrel::mongo
