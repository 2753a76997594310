/*
 * Builds a two-stage proxy out of child processes: a TLS listener that forwards to a SOCKS server,
 * which is either started here or already run by the caller. launch writes certificates and
 * configuration into a temporary directory, picks ports, brings up the SOCKS stage before the TLS
 * stage, and waits for each listener it starts. When a step fails, Start returns the error, and
 * dropping the half-built object stops the children and removes the directory.
 */
#include "test_proxy.h"

#include <filesystem>

#include "test_server.h"

namespace ombrel::testmongo {

Result<std::unique_ptr<TestSocksProxy>> TestSocksProxy::Start(int upstream_socks_port) {
  std::unique_ptr<TestSocksProxy> p(new TestSocksProxy());
  Error err = p->launch(upstream_socks_port);
  if (!err.ok()) return err;
  return p;
}

TestSocksProxy::~TestSocksProxy() {
  // The children keep their logs in dir_, so they must be gone before it is deleted.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void TestSocksProxy::Stop() {
  tls_.Stop();
  socks_.Stop();
}

std::string TestSocksProxy::SocksLog() const { return ReadWholeFile(dir_ + "/danted.log"); }

Error TestSocksProxy::launch(int upstream_socks_port) {
  // dir_ comes first because ca_path() and the other path accessors are derived from it.
  OMBREL_ASSIGN_OR_RETURN(dir_, MakeTempDir("ombrel-proxy"));
  OMBREL_ASSIGN_OR_RETURN(certs_, GenerateTestCerts());
  OMBREL_RETURN_IF_ERROR(WriteFile(ca_path(), certs_.ca.cert_pem));
  OMBREL_RETURN_IF_ERROR(WriteFile(other_ca_path(), certs_.other_ca.cert_pem));
  OMBREL_RETURN_IF_ERROR(WriteFile(dir_ + "/server.pem", certs_.server.cert_pem));
  OMBREL_RETURN_IF_ERROR(WriteFile(dir_ + "/server.key", certs_.server.key_pem));
  OMBREL_RETURN_IF_ERROR(WriteFile(client_cert_path(), certs_.client.cert_pem));
  OMBREL_RETURN_IF_ERROR(WriteFile(client_key_path(), certs_.client.key_pem));

  OMBREL_ASSIGN_OR_RETURN(tls_port_, FreeLoopbackPort());
  if (upstream_socks_port != 0) {
    // socks_ is never started in this case, so its Stop does nothing.
    socks_port_ = upstream_socks_port;
  } else {
    OMBREL_ASSIGN_OR_RETURN(socks_port_, FreeLoopbackPort());
    OMBREL_RETURN_IF_ERROR(startDante());
  }

  // With foreground = yes stunnel stays the very process that tls_ started; if it went to the
  // background, Stop would signal the wrong pid.
  std::string stunnel_conf = dir_ + "/stunnel.conf";
  OMBREL_RETURN_IF_ERROR(WriteFile(stunnel_conf,
                                   "foreground = yes\n"
                                   "pid =\n"
                                   "debug = 4\n"
                                   "[socks]\n"
                                   "accept = 127.0.0.1:" + std::to_string(tls_port_) + "\n"
                                   "connect = 127.0.0.1:" + std::to_string(socks_port_) + "\n"
                                   "cert = " + dir_ + "/server.pem\n"
                                   "key = " + dir_ + "/server.key\n"
                                   "CAfile = " + ca_path() + "\n"
                                   "verifyChain = yes\n"
                                   "requireCert = yes\n"
                                   "sslVersionMin = TLSv1.3\n"));
  OMBREL_RETURN_IF_ERROR(tls_.Start({"/usr/bin/stunnel4", stunnel_conf}, dir_, dir_ + "/stunnel.out"));

  // This makes a bare TCP connection without a TLS handshake, so it shows that the listener is up,
  // not that the certificates are accepted.
  if (!WaitForPort(tls_port_, std::chrono::seconds(20))) {
    return Error::New("stunnel did not start; log:\n" + ReadWholeFile(dir_ + "/stunnel.out"));
  }
  return Error();
}

}  // namespace ombrel::testmongo

namespace ombrel::testmongo {

Error TestSocksProxy::startDante() {
  std::string danted_conf = dir_ + "/danted.conf";
  OMBREL_RETURN_IF_ERROR(WriteFile(danted_conf,
                                   "logoutput: " + dir_ + "/danted.log\n"
                                   "internal: 127.0.0.1 port = " + std::to_string(socks_port_) + "\n"
                                   "external: 127.0.0.1\n"
                                   "clientmethod: none\n"
                                   "socksmethod: none\n"
                                   "user.privileged: root\n"
                                   "user.unprivileged: nobody\n"
                                   "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                   "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
                                   "  log: connect disconnect\n}\n"
                                   "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n"));
  OMBREL_RETURN_IF_ERROR(socks_.Start({"/usr/sbin/danted", "-f", danted_conf, "-p", dir_ + "/danted.pid", "-N", "1"},
                                      dir_, dir_ + "/danted.out"));

  if (!WaitForPort(socks_port_, std::chrono::seconds(20))) {
    // The output of the process and its own log are separate files, and the reason for a failure
    // may be in either one.
    return Error::New("dante did not start; log:\n" + ReadWholeFile(dir_ + "/danted.out") + SocksLog());
  }
  return Error();
}

}  // namespace ombrel::testmongo
