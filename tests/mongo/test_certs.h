// Test-only X.509 material generated in-process: a CA, a server certificate it
// signs (names "localhost", "ombrel-test-server" and the address 127.0.0.1) and
// a client certificate it signs. Keys are P-256 EC keys; certificates are
// valid from one hour ago for two days. Everything is PEM text.
#pragma once

#include <string>

#include "base/error.h"

namespace ombrel::testmongo {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

struct TestCerts {
  CertPair ca;
  CertPair server;
  CertPair client;
  // A second, unrelated CA and a client pair it signs: material the servers
  // do not trust.
  CertPair other_ca;
  CertPair other_client;
};

// Generates a fresh set. Server names: kServerName and "localhost", IP 127.0.0.1.
Result<TestCerts> GenerateTestCerts();

inline constexpr char kServerName[] = "ombrel-test-server";

// Writes text to path with owner-only permissions.
Error WriteFile(const std::string& path, const std::string& text);

}  // namespace ombrel::testmongo
