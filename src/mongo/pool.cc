#include <mongoc/mongoc.h>

#include <chrono>

#include "mongo/messages.h"
#include "mongo/pool_internal.h"

namespace ombrel::mongo {

ClientPool::ClientPool(mongoc_uri_t* uri, std::string hosts, ClientOptions options,
                       std::shared_ptr<SecureSocksDialer> dialer)
    : uri_(uri), hosts_(std::move(hosts)), options_(std::move(options)), dialer_(std::move(dialer)) {
  if (options_.tls) {
    ssl_.ca_file = options_.ca ? options_.ca->path().c_str() : nullptr;
    ssl_.pem_file = options_.client_pair ? options_.client_pair->path().c_str() : nullptr;
    ssl_.weak_cert_validation = options_.insecure_skip_verify;
    ssl_.allow_invalid_hostname = options_.insecure_skip_verify;
  }
}

ClientPool::~ClientPool() {
  idle_.clear();
  mongoc_uri_destroy(uri_);
}

Result<std::unique_ptr<PooledClient>> ClientPool::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<PooledClient> c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return create();
}

void ClientPool::Release(std::unique_ptr<PooledClient> c) {
  if (c->conns.cut()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < kMaxIdleClients) idle_.push_back(std::move(c));
}

// The idle clients are destroyed outside the lock, with idle.
void ClientPool::DropIdle() {
  std::vector<std::unique_ptr<PooledClient>> idle;
  std::lock_guard<std::mutex> lock(mu_);
  idle.swap(idle_);
}

// The driver's error text is not passed on: it is mapped to a message.
// Every connection is opened by our stream initiator, so that a cancelled
// call can cut it.
Result<std::unique_ptr<PooledClient>> ClientPool::create() {
  bson_error_t err;
  auto pc = std::make_unique<PooledClient>();
  pc->pool = this;
  pc->client = mongoc_client_new_from_uri_with_error(uri_, &err);
  if (pc->client == nullptr) {
    // With "mongodb+srv" the driver looks up the name's SRV and TXT records here.
    if (err.domain == MONGOC_ERROR_STREAM && err.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) {
      return MessageError(kHostNotResolved, hosts_);
    }
    return MessageError(kInvalidConnection);
  }
  mongoc_client_set_error_api(pc->client, MONGOC_ERROR_API_VERSION_2);
  if (options_.tls) mongoc_client_set_ssl_opts(pc->client, &ssl_);
  mongoc_client_set_stream_initiator(pc->client, &ClientPool::initiate, pc.get());
  return pc;
}

// Opens a connection to host (through the proxy when there is one) and,
// when TLS is asked for, runs the TLS handshake over it: with the server
// name of the settings when set, else with the host's own name. With an
// initiator of ours the driver adds no TLS of its own.
mongoc_stream_t* ClientPool::initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                                 bson_error_t* error) {
  auto* pc = static_cast<PooledClient*>(user_data);
  ClientPool* pool = pc->pool;
  if (pc->conns.cut()) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "operation was cancelled");
    return nullptr;
  }
  int32_t timeout_ms = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_ptr<ProxyConn> conn;
  if (pool->dialer_) {
    auto dialed = pool->dialer_->DialContext(host->host, host->port, until);
    if (!dialed.ok()) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "%s",
                     dialed.error().message().c_str());
      pc->failure = {ConnectFailure::kConnect, host->host_and_port};
      return nullptr;
    }
    conn = std::move(*dialed);
  } else {
    conn = ConnectDirect(host, until, error);
    if (!conn) {
      if (error->code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) {
        pc->failure = {ConnectFailure::kResolve, host->host};
      } else {
        pc->failure = {ConnectFailure::kConnect, host->host_and_port};
      }
      return nullptr;
    }
  }
  mongoc_stream_t* base = NewTunnelStream(std::move(conn), &pc->conns);
  mongoc_ssl_opt_t ssl = pool->ssl_;
  if (!pool->options_.tls) {
    if (!mongoc_uri_get_tls(uri)) return base;
    ssl = sslFromUri(uri);
  }
  const char* name = pool->options_.tls && !pool->options_.server_name.empty()
                         ? pool->options_.server_name.c_str()
                         : host->host;
  mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(base, name, &ssl, 1);
  if (tls == nullptr) {
    mongoc_stream_destroy(base);
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "TLS set-up failed for %s",
                   host->host_and_port);
    pc->failure = {ConnectFailure::kTls, host->host_and_port};
    return nullptr;
  }
  if (!mongoc_stream_tls_handshake_block(tls, name, timeout_ms, error)) {
    mongoc_stream_destroy(tls);
    pc->failure = {ConnectFailure::kTls, host->host_and_port};
    return nullptr;
  }
  if (ssl.pem_file != nullptr) return NewFirstAnswerStream(tls, &pc->failure, host->host_and_port);
  return tls;
}

// The TLS options that the connection string itself carries.
mongoc_ssl_opt_t ClientPool::sslFromUri(const mongoc_uri_t* uri) {
  mongoc_ssl_opt_t ssl{};
  ssl.ca_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, nullptr);
  ssl.pem_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILE, nullptr);
  ssl.pem_pwd = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr);
  bool insecure = mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSINSECURE, false);
  ssl.weak_cert_validation =
      insecure || mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, false);
  ssl.allow_invalid_hostname =
      insecure || mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, false);
  return ssl;
}

}  // namespace ombrel::mongo
