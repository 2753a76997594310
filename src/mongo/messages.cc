#include "mongo/messages.h"

#include <array>
#include <utility>

#include "base/check.h"

namespace ombrel::mongo {
namespace {

struct Message {
  std::string_view key;
  std::string text;
};

const std::array<Message, 5>& table() {
  static const std::array<Message, 5> kTable = {{
      {kInvalidConnection, "The connection string cannot be verified. Double check the formatting and/or URL."},
      {kInvalidCACert, "The CA certificate cannot be verified. Either check the certificate or request a new one."},
      {kMissingConfigInformation,
       "Your data source configuration is incomplete and missing certain fields. Please view inline errors above."},
      {kInvalidUsernameOrPassword, "The username and/or password cannot be verified."},
      {kInvalidClientCert,
       "The client certificate cannot be verified. Either check the certificate or request a new one."},
  }};
  return kTable;
}

}  // namespace

const std::string& MessageText(std::string_view key) {
  for (const auto& m : table()) {
    if (m.key == key) return m.text;
  }
  Panic("unknown message key");
}

Error MessageError(std::string_view key) { return Error::New(MessageText(key)); }

}  // namespace ombrel::mongo
