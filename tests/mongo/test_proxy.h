// A real secure SOCKS proxy for tests: stunnel (TLS 1.3 only, requiring a
// client certificate signed by the test CA, presenting a server certificate
// for kServerName) in front of dante (SOCKS5, method "no authentication",
// CONNECT to loopback addresses only, every connection logged). Both run as
// child processes on free loopback ports with files in a private temporary
// directory.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "test_certs.h"
#include "test_process.h"

namespace ombrel::testmongo {

class TestSocksProxy {
 public:
  // With upstream_socks_port set, stunnel forwards to that SOCKS server on
  // 127.0.0.1 instead of starting dante.
  static Result<std::unique_ptr<TestSocksProxy>> Start(int upstream_socks_port = 0);
  ~TestSocksProxy();

  // The TLS listener of the proxy, "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(tls_port_); }
  const TestCerts& certs() const { return certs_; }
  // Files of the material, for the host's environment variables.
  std::string ca_path() const { return dir_ + "/ca.pem"; }
  std::string other_ca_path() const { return dir_ + "/other-ca.pem"; }
  std::string client_cert_path() const { return dir_ + "/client.pem"; }
  std::string client_key_path() const { return dir_ + "/client.key"; }
  const std::string& dir() const { return dir_; }
  // The SOCKS server's log: one line per relayed connection.
  std::string SocksLog() const;
  void Stop();

 private:
  TestSocksProxy() = default;
  Error launch(int upstream_socks_port);
  Error startDante();

  std::string dir_;
  int tls_port_ = 0;
  int socks_port_ = 0;
  TestCerts certs_;
  ChildProcess socks_;
  ChildProcess tls_;
};

}  // namespace ombrel::testmongo
