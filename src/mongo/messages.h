// The user-facing messages of the data source: a fixed table from message key
// to text, read-only for the life of the process. Where the data source fails
// "with a message key", the error's text is the table's text, unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrel::mongo {

inline constexpr char kInvalidConnection[] = "invalidConnection";
inline constexpr char kInvalidCACert[] = "invalidCACert";
inline constexpr char kMissingConfigInformation[] = "missingConfigInformation";
inline constexpr char kInvalidUsernameOrPassword[] = "invalidUsernameOrPassword";
inline constexpr char kInvalidClientCert[] = "invalidClientCert";

// Why a health check could not reach the deployment. Their texts name a place
// ("%s": a host, or host and port, as the connection string or a DNS record
// gives it; never user information).
inline constexpr char kServerUnreachable[] = "serverUnreachable";
inline constexpr char kHostNotResolved[] = "hostNotResolved";
inline constexpr char kTlsHandshakeFailed[] = "tlsHandshakeFailed";
inline constexpr char kServerSelectionTimeout[] = "serverSelectionTimeout";

// The text for key. REQUIRES: key is one of the keys above (else throws
// ProgrammingError "unknown message key").
const std::string& MessageText(std::string_view key);

// An error whose text is MessageText(key), marked as a user-facing message.
Error MessageError(std::string_view key);
// The same with the text's "%s" replaced by place.
Error MessageError(std::string_view key, std::string_view place);

// True if err's text is one of the messages above (made by MessageError).
bool IsMessageError(const Error& err);

}  // namespace ombrel::mongo
