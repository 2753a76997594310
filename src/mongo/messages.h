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

// The text for key. REQUIRES: key is one of the five keys above (else throws
// ProgrammingError "unknown message key").
const std::string& MessageText(std::string_view key);

// An error whose text is MessageText(key).
Error MessageError(std::string_view key);

}  // namespace ombrel::mongo
