#include "mongo/settings.h"

#include <nlohmann/json.hpp>

#include <strings.h>

#include <array>

#include "base/json_text.h"

namespace ombrel::mongo {
namespace {

using nlohmann::json;

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
  }
}

// Parses text as JSON. The error never quotes the text (it may hold keys).
Result<json> parseJson(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error::New("unexpected end of JSON input");
  }
  OMBREL_RETURN_IF_ERROR(ombrel::json::CheckJSONDepth(text));
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    if (e.byte >= text.size()) return Error::New("unexpected end of JSON input");
    return Error::New("invalid JSON at offset " + std::to_string(e.byte));
  } catch (const json::exception&) {
    // A number beyond what a double holds (1e400): the reader's text
    // quotes it, so it is not passed on.
    return Error::New("invalid JSON: number out of range");
  }
}

struct TextKey {
  const char* key;
  std::string Settings::*field;
};
struct BoolKey {
  const char* key;
  bool Settings::*field;
};

constexpr std::array<TextKey, 6> kJsonText = {{
    {"connection", &Settings::Connection},
    {"user", &Settings::User},
    {"serverName", &Settings::ServerName},
    {"tlsCACert", &Settings::TLSCACert},
    {"tlsClientCert", &Settings::TLSClientCert},
    {"tlsClientKey", &Settings::TLSClientKey},
}};
constexpr std::array<BoolKey, 3> kJsonBool = {{
    {"skipTLSValidation", &Settings::InsecureSkipVerify},
    {"tlsAuthWithCACert", &Settings::TLSAuthWithCACert},
    {"tlsAuth", &Settings::TLSAuth},
}};

// Step 1: the keys of the settings JSON. A null value leaves the field as it is.
Error decodeJson(const json& doc, Settings& s) {
  if (doc.is_null()) return Error();
  if (!doc.is_object()) return Error::New(std::string("cannot unmarshal ") + kindName(doc) + " into settings object");
  for (const auto& k : kJsonText) {
    auto it = doc.find(k.key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Error::New(std::string("cannot unmarshal ") + kindName(*it) + " into field \"" + k.key +
                        "\" of type string");
    }
    s.*k.field = it->get<std::string>();
  }
  for (const auto& k : kJsonBool) {
    auto it = doc.find(k.key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_boolean()) {
      return Error::New(std::string("cannot unmarshal ") + kindName(*it) + " into field \"" + k.key +
                        "\" of type bool");
    }
    s.*k.field = it->get<bool>();
  }
  return Error();
}

// The secure settings are matched by field name, not by JSON key.
constexpr std::array<TextKey, 8> kSecureText = {{
    {"Connection", &Settings::Connection},
    {"User", &Settings::User},
    {"Password", &Settings::Password},
    {"ServerName", &Settings::ServerName},
    {"TLSCACert", &Settings::TLSCACert},
    {"TLSClientCert", &Settings::TLSClientCert},
    {"TLSClientKey", &Settings::TLSClientKey},
    {"DatasourceUID", &Settings::DatasourceUID},
}};
constexpr std::array<const char*, 4> kSecureBool = {
    "InsecureSkipVerify", "TLSAuthWithCACert", "TLSAuth", "SecureSocksProxyEnabled"};

// The map entry for a field name: the exact key, else the first key (in key
// order) equal to it without regard to letter case.
const std::string* secureValue(const SecureSettings& secure, const char* name) {
  if (auto it = secure.find(name); it != secure.end()) return &it->second;
  for (const auto& [key, value] : secure) {
    if (strcasecmp(key.c_str(), name) == 0) return &value;
  }
  return nullptr;
}

// Step 3. The error names the field but never shows the value.
Error decodeSecure(const SecureSettings& secure, Settings& s) {
  for (const char* name : kSecureBool) {
    if (secureValue(secure, name) != nullptr) {
      return Error::New(std::string("'") + name + "' expected type 'bool', got unconvertible type 'string'");
    }
  }
  for (const auto& k : kSecureText) {
    if (const std::string* v = secureValue(secure, k.key)) s.*k.field = *v;
  }
  return Error();
}

}  // namespace

Result<Settings> LoadSettingsFromParts(std::string_view json_data, const SecureSettings* secure,
                                       const std::string& uid) {
  Settings s;
  auto parsed = parseJson(json_data);
  if (!parsed.ok()) return Error::Wrap("could not unmarshal DataSourceInfo json", parsed.error());
  if (Error err = decodeJson(*parsed, s); !err.ok()) {
    return Error::Wrap("could not unmarshal DataSourceInfo json", err);
  }

  // The proxy switch: only the JSON literal true turns it on.
  if (parsed->is_object()) {
    auto it = parsed->find("enableSecureSocksProxy");
    s.SecureSocksProxyEnabled = it != parsed->end() && it->is_boolean() && it->get<bool>();
  }
  s.DatasourceUID = uid;

  if (secure != nullptr) {
    std::string user = s.User;
    if (Error err = decodeSecure(*secure, s); !err.ok()) {
      return Error::Wrap("could not unmarshal secure settings", err);
    }
    s.User = user;
  }
  return s;
}

}  // namespace ombrel::mongo
