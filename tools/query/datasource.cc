#include "datasource.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace ombrel::querytool {
namespace {

using nlohmann::json;

Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::New("cannot read " + path);
  return ss.str();
}

// The settings file: {"jsonData": {...}, "secureJsonData": {...}} and
// optionally "id", "uid" and "name".
Error ReadSettingsFile(const std::string& path, DataSource& ds) {
  const std::string context = "settings file " + path;
  auto text = ReadFileText(path);
  if (!text.ok()) return Error::Wrap(context, text.error());
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New(context + ": not valid JSON");
  if (!doc.is_object()) return Error::New(context + ": want a JSON object with \"jsonData\" and \"secureJsonData\"");
  bool any = false;
  for (const auto& [key, value] : doc.items()) {
    if (key == "jsonData") {
      if (!value.is_object()) return Error::New(context + ": \"jsonData\" must be an object");
      ds.json_data = value;
      any = true;
    } else if (key == "secureJsonData") {
      if (!value.is_object()) return Error::New(context + ": \"secureJsonData\" must be an object");
      for (const auto& [secureKey, secureValue] : value.items()) {
        if (!secureValue.is_string()) {
          return Error::New(context + ": \"secureJsonData\" member \"" + secureKey + "\" must be a string");
        }
        ds.secure_json_data[secureKey] = secureValue.get<std::string>();
      }
      any = true;
    } else if (key == "id") {
      if (!value.is_number_integer()) return Error::New(context + ": \"id\" must be an integer");
      ds.id = value.get<int64_t>();
    } else if (key == "uid" || key == "name") {
      if (!value.is_string()) return Error::New(context + ": \"" + key + "\" must be a string");
      (key == "uid" ? ds.uid : ds.name) = value.get<std::string>();
    } else {
      return Error::New(context + ": unknown member \"" + key +
                        "\" (want \"jsonData\", \"secureJsonData\", \"id\", \"uid\", \"name\")");
    }
  }
  if (!any) return Error::New(context + ": no \"jsonData\" or \"secureJsonData\"");
  return Error();
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

SplitUri SplitCredentials(std::string_view uri) {
  SplitUri out{std::string(uri), "", std::nullopt};
  const size_t schemeEnd = uri.find("://");
  const size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  size_t authorityEnd = uri.find_first_of("/?", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = uri.size();
  const std::string_view authority = uri.substr(authorityStart, authorityEnd - authorityStart);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return out;
  out.user = std::string(userinfo.substr(0, colon));
  out.password = std::string(userinfo.substr(colon + 1));
  out.connection = std::string(uri.substr(0, authorityStart)) + std::string(authority.substr(at + 1)) +
                   std::string(uri.substr(authorityEnd));
  return out;
}

std::string DatabaseOf(std::string_view uri) {
  const size_t schemeEnd = uri.find("://");
  const size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const size_t slash = uri.find('/', authorityStart);
  if (slash == std::string_view::npos) return "";
  std::string_view path = uri.substr(slash + 1);
  path = path.substr(0, path.find('?'));
  return std::string(path);
}

Result<DataSource> BuildDataSource(const DataSourceArgs& args, const EnvLookup& env, const SecretPrompt& prompt) {
  DataSource ds;
  if (!args.settings_file.empty()) OMBREL_RETURN_IF_ERROR(ReadSettingsFile(args.settings_file, ds));
  if (!args.uri.empty()) {
    SplitUri split = SplitCredentials(args.uri);
    ds.json_data["connection"] = split.connection;
    if (split.password) {
      ds.json_data["user"] = split.user;
      ds.secure_json_data["password"] = *split.password;
    }
  }
  if (args.settings_file.empty() && args.uri.empty()) {
    return Error::New("no data source: give --uri URI or --settings FILE");
  }
  if (!args.user.empty()) ds.json_data["user"] = args.user;

  // The password: --password-env VAR, else OMBREL_PASSWORD when set, then
  // the prompt, which wins.
  if (!args.password_env.empty()) {
    auto value = env(args.password_env);
    if (!value) return Error::New("--password-env: environment variable " + args.password_env + " is not set");
    ds.secure_json_data["password"] = *value;
  } else if (auto value = env(kDefaultPasswordEnv)) {
    ds.secure_json_data["password"] = *value;
  }
  for (const auto& [key, var] : args.secret_envs) {
    auto value = env(var);
    if (!value) return Error::New("--secret " + key + "=" + var + ": environment variable " + var + " is not set");
    ds.secure_json_data[key] = *value;
  }
  if (args.ask_password) {
    std::string who;
    if (auto user = ds.json_data.find("user"); user != ds.json_data.end() && user->is_string()) {
      who = " for " + user->get<std::string>();
    }
    auto value = prompt("Password" + who + ": ");
    if (!value.ok()) return Error::Wrap("--ask-password", value.error());
    ds.secure_json_data["password"] = *value;
  }
  return ds;
}

Redactor::Redactor(const DataSource& ds) {
  for (const auto& [key, value] : ds.secure_json_data) Add(value);
}

void Redactor::Add(std::string secret) {
  if (secret.empty()) return;
  std::string decoded = PercentDecoded(secret);
  if (decoded != secret && !decoded.empty()) secrets_.push_back(std::move(decoded));
  secrets_.push_back(std::move(secret));
  // Longest first, so that a secret inside another is not replaced first.
  std::sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
}

std::string Redactor::operator()(std::string text) const {
  for (const std::string& secret : secrets_) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace ombrel::querytool
