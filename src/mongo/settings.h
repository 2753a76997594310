// The settings of one configured data source, decoded from the JSON settings
// and the (already decrypted) secure settings that the host sends with every
// request.
//
// JSON keys: "connection", "user", "serverName", "tlsCACert", "tlsClientCert",
// "tlsClientKey", "skipTLSValidation", "tlsAuthWithCACert", "tlsAuth"; the
// proxy switch comes from "enableSecureSocksProxy" (the JSON literal true
// only). The password comes only from the secure settings, whose keys are
// matched to the field names below (exactly, then ignoring letter case); they
// can never change User.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrel::mongo {

struct Settings {
  std::string Connection;
  std::string User;
  std::string Password;
  std::string ServerName;
  std::string TLSCACert;
  std::string TLSClientCert;
  std::string TLSClientKey;
  bool InsecureSkipVerify = false;
  bool TLSAuthWithCACert = false;
  bool TLSAuth = false;
  bool SecureSocksProxyEnabled = false;
  std::string DatasourceUID;
};

using SecureSettings = std::map<std::string, std::string>;

// The settings loading core over the raw parts of the instance settings:
// json_data is the settings JSON text, secure the decrypted secure settings
// (nullptr when absent), uid the data source's UID. Errors:
//   "could not unmarshal DataSourceInfo json: <cause>"
//   "could not unmarshal secure settings: <cause>"
// Secret values never appear in an error text.
Result<Settings> LoadSettingsFromParts(std::string_view json_data, const SecureSettings* secure,
                                       const std::string& uid);

}  // namespace ombrel::mongo
