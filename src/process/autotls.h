// Material for automatic mutual TLS between the host and the plugin.
//
// When the host passes its client certificate(s) in PLUGIN_CLIENT_CERT, the
// plugin makes a fresh self-signed server certificate for "localhost", sends
// its DER bytes (base64, standard alphabet, unpadded) in the handshake line,
// and accepts only connections that present a certificate from the host's pool.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrel::runtime {

struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_der;
};

// A new ECDSA P-256 key and a self-signed certificate for "localhost", valid
// from 30 seconds ago for 30 years, usable for server and client auth and as
// its own trust root.
Result<ServerCertificate> GenerateServerCertificate();

// The certificates of every parsable "CERTIFICATE" block of pem, re-encoded as
// PEM; other blocks and unparsable certificates are skipped. Empty when none
// parsed.
std::string ParseCertPool(std::string_view pem);

// Standard base64 alphabet without padding.
std::string Base64RawStd(std::string_view bytes);

}  // namespace ombrel::runtime
