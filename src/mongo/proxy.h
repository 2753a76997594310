// The secure SOCKS proxy dialer.
//
// When the host runs a secure SOCKS proxy, it tells the plugin where the proxy
// is and which certificates to use through environment variables (read anew
// on every call); a data source's settings say whether it uses the proxy.
// Every connection then goes: TCP to the proxy address, a TLS 1.3 handshake in
// which the proxy must present a certificate for the configured server name
// signed by one of the configured roots and we present our client certificate,
// then a SOCKS5 greeting (RFC 1928; methods 0 "no authentication" and, with
// Auth, 2 "username/password" answered per RFC 1929) and CONNECT to the
// database host inside that TLS connection.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace ombrel::mongo {

struct AuthOptions {
  std::string Username;
  std::string Password;
};

struct TimeoutOptions {
  std::chrono::nanoseconds Timeout{};    // to establish the TCP connection to the proxy
  std::chrono::nanoseconds KeepAlive{};  // TCP keep-alive period of that connection
};

struct Options {
  bool Enabled = false;
  std::optional<AuthOptions> Auth;
  std::optional<TimeoutOptions> Timeouts;
};

struct secureSocksProxyConfig {
  std::string clientCert;    // path of the client certificate file (PEM)
  std::string clientKey;     // path of the client private key file (PEM)
  std::string rootCA;        // paths of CA certificate files (PEM), separated by single spaces
  std::string proxyAddress;  // host:port of the proxy
  std::string serverName;    // the name expected in the proxy's certificate
};

// True when options are given, Enabled is set and the variable
// "CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED" reads as true
// ("1", "t", "T", "TRUE", "true", "True").
bool SecureSocksProxyEnabled(const Options* options);

// The five variables in the order client cert, client key, root CA, proxy
// address, server name; the first missing one fails with "missing client
// cert", "missing client key", "missing root ca", "missing proxy address" or
// "missing server name". A variable set to the empty text counts as present.
Result<secureSocksProxyConfig> getConfigFromEnv();

// One connection to a database host over a non-blocking socket: through the
// proxy, a TLS session with it (ssl); a direct connection has no ssl of its
// own (nullptr). Not safe for concurrent use (one driver stream owns it).
class ProxyConn {
 public:
  ProxyConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~ProxyConn();
  ProxyConn(const ProxyConn&) = delete;
  ProxyConn& operator=(const ProxyConn&) = delete;

  // Reads up to len bytes, waiting until at least one is there or the deadline
  // (a steady-clock time; nullopt: no limit) passes. Returns the byte count,
  // 0 at end of stream, or -1 with errno set (ETIMEDOUT on the deadline).
  ssize_t Read(void* buf, size_t len, std::optional<std::chrono::steady_clock::time_point> deadline);
  // Writes all len bytes; returns len, or -1 with errno set.
  ssize_t Write(const void* buf, size_t len, std::optional<std::chrono::steady_clock::time_point> deadline);
  // True when decrypted bytes are waiting in the TLS layer.
  bool Pending() const;
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
};

class SecureSocksDialer {
 public:
  virtual ~SecureSocksDialer() = default;
  // Opens a connection to host:port through the proxy. The deadline bounds the
  // TLS and SOCKS exchanges; the TCP connect has the dialer's own time-out.
  virtual Result<std::unique_ptr<ProxyConn>> DialContext(const std::string& host, uint16_t port,
                                                         std::chrono::steady_clock::time_point deadline) = 0;
};

// Builds the dialer from the environment (getConfigFromEnv) and the files it
// names. Errors: the five variable messages; the file-reading error of a root
// CA path (an empty path, from two spaces in a row, is such a failure); "root
// ca is invalid" when a root CA file's first PEM block is not exactly a
// "CERTIFICATE"; "failed to append CA certificate <path>" when a file holds no
// usable certificate; the loading error of the client key pair.
// REQUIRES: options is given (Panics "proxy options are required").
Result<std::shared_ptr<SecureSocksDialer>> NewSecureSocksProxyContextDialer(const Options* options);

}  // namespace ombrel::mongo
