// The data source that ombrel-query queries: the instance settings a host
// would send (settings JSON and decrypted secure JSON), put together from the
// command line, a settings file, environment variables and a prompt; and the
// redaction of its secrets from everything the tool prints.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ombrel::querytool {

struct DataSource {
  int64_t id = 1;
  std::string uid = "ombrel-query";
  std::string name = "ombrel-query";
  nlohmann::json json_data = nlohmann::json::object();
  std::map<std::string, std::string> secure_json_data;
};

// Where the settings come from (see --help).
struct DataSourceArgs {
  std::string uri;            // --uri
  std::string settings_file;  // --settings
  std::string user;           // --user
  std::string password_env;   // --password-env (empty: OMBREL_PASSWORD when set)
  bool ask_password = false;  // --ask-password
  // --secret KEY=VAR, in order.
  std::vector<std::pair<std::string, std::string>> secret_envs;
};

// Reads a secret from the user (the terminal, not echoed); the argument is the
// prompt. Returns an error when there is no terminal or the user gave up.
using SecretPrompt = std::function<Result<std::string>(const std::string&)>;
// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

inline constexpr char kDefaultPasswordEnv[] = "OMBREL_PASSWORD";

// The data source the arguments describe. The settings file is read first,
// then --uri replaces "connection" (a password inside it is taken out and
// sent as the secure "password", the user name as "user"), --user replaces
// "user", and the secrets from the environment and the prompt are added.
// Errors read "settings file <path>: ...", "--secret ...", and so on.
Result<DataSource> BuildDataSource(const DataSourceArgs& args, const EnvLookup& env, const SecretPrompt& prompt);

// Splits "scheme://user:password@rest" into the connection without the
// credentials and the user and password (verbatim, percent escapes kept).
// A connection string without a password in it comes back unchanged.
struct SplitUri {
  std::string connection;
  std::string user;
  std::optional<std::string> password;
};
SplitUri SplitCredentials(std::string_view uri);

// The database named by a connection string's path ("mongodb://h/sales?x=1"
// gives "sales"), or empty.
std::string DatabaseOf(std::string_view uri);

// Replaces every occurrence of each secret (and of its percent-decoded form)
// in a text by "***".
class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(const DataSource& ds);
  void Add(std::string secret);
  std::string operator()(std::string text) const;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace ombrel::querytool
