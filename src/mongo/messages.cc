/*
 * Turns message keys into errors with fixed texts that can later be told from other errors. Both
 * MessageError forms take their text from MessageText and attach the same static mark as the
 * cause, and IsMessageError looks for that mark, not for the text.
 */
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

// The 9 has to grow with the rows: more rows than that do not compile, while fewer leave entries
// with an empty key and text.
const std::array<Message, 9>& table() {
  static const std::array<Message, 9> kTable = {{
      {kInvalidConnection, "The connection string cannot be verified. Double check the formatting and/or URL."},
      {kInvalidCACert, "The CA certificate cannot be verified. Either check the certificate or request a new one."},
      {kMissingConfigInformation,
       "Your data source configuration is incomplete and missing certain fields. Please view inline errors above."},
      {kInvalidUsernameOrPassword, "The username and/or password cannot be verified."},
      {kInvalidClientCert,
       "The client certificate cannot be verified. Either check the certificate or request a new one."},
      {kServerUnreachable,
       "The server %s cannot be reached. Double check the host and port, and that the server is running."},
      {kHostNotResolved, "The host name %s cannot be resolved. Double check the host name and/or DNS records."},
      {kTlsHandshakeFailed,
       "The TLS handshake with %s failed. Either check the CA certificate, the server name and the client "
       "certificate, or request new ones."},
      {kServerSelectionTimeout,
       "No suitable server was found before the server selection timed out. Double check the hosts, the replica "
       "set and the read preference."},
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

// The cause every message error carries, so that callers can tell them from
// errors whose text came from elsewhere.
static const Error& messageMark() {
  static const Error kMark = Error::New("user-facing message");
  return kMark;
}

// Leaves a "%s" in the text as it is, so keys whose text names a place need the other form.
Error MessageError(std::string_view key) { return Error::WithCause(MessageText(key), messageMark()); }

Error MessageError(std::string_view key, std::string_view place) {
  std::string text = MessageText(key);
  // Fills the first "%s" only: place "db1:27017" gives "The server db1:27017 cannot be reached." A
  // text without one stays unchanged and place is dropped.
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, place);
  return Error::WithCause(std::move(text), messageMark());
}

bool IsMessageError(const Error& err) { return err.Is(messageMark()); }

}  // namespace ombrel::mongo
