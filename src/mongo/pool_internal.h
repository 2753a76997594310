// The pool of single driver clients behind a Client, and the lease of one
// of them for one call.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/context.h"
#include "mongo/client_internal.h"
#include "mongo/proxy.h"
#include "mongo/stream_internal.h"

namespace ombrel::mongo {

class ClientPool;

// A single driver client with the connections it opened.
struct PooledClient {
  ClientPool* pool = nullptr;
  mongoc_client_t* client = nullptr;
  ConnSet conns;
  // The last failure of our initiator for this client. Only the thread that
  // holds the client touches it (the driver opens connections from the call).
  ConnectFailure failure;

  PooledClient() = default;
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  ~PooledClient() {
    if (client != nullptr) mongoc_client_destroy(client);
  }
};

class ClientPool {
 public:
  static constexpr size_t kMaxIdleClients = 16;

  // hosts: the host list as the connection string writes it (no user
  // information), named by messages. Takes uri.
  ClientPool(mongoc_uri_t* uri, std::string hosts, ClientOptions options, std::shared_ptr<SecureSocksDialer> dialer);
  ~ClientPool();

  const std::string& hosts() const { return hosts_; }

  // A client from the pool, or a new one.
  Result<std::unique_ptr<PooledClient>> Acquire();
  // Takes a client back; one whose connections were cut, or one beyond the
  // pool's size, is destroyed with c, after the lock is released.
  void Release(std::unique_ptr<PooledClient> c);
  // The idle clients are destroyed outside the lock.
  void DropIdle();

 private:
  Result<std::unique_ptr<PooledClient>> create();
  static mongoc_stream_t* initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                                   bson_error_t* error);
  static mongoc_ssl_opt_t sslFromUri(const mongoc_uri_t* uri);

  mongoc_uri_t* uri_;
  std::string hosts_;
  ClientOptions options_;
  std::shared_ptr<SecureSocksDialer> dialer_;
  mongoc_ssl_opt_t ssl_{};
  std::mutex mu_;
  std::vector<std::unique_ptr<PooledClient>> idle_;
};

// A client taken from the pool for one call. While it is held, the end of
// the call's context (a cancel, the deadline, a probe) cuts the client's
// connections (ConnSet::Cut), which ends a wait for the server at once; the
// lease's end unregisters that before the client goes back, so a client in
// the pool is never cut on behalf of a call that gave it back.
class Lease {
 public:
  // A client for a call under ctx: fails with ctx's error when ctx is
  // already done, else with rejected when that is an error (a request that
  // cannot run), else with the pool's error.
  static Result<Lease> Acquire(ClientPool& pool, const Context& ctx, const Error& rejected = Error());

  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  mongoc_client_t* get() const { return client_->client; }
  ConnSet& conns() const { return client_->conns; }
  PooledClient& pooled() const { return *client_; }

 private:
  Lease(ClientPool& pool, std::unique_ptr<PooledClient> c, const Context& ctx);

  ClientPool* pool_;
  std::unique_ptr<PooledClient> client_;
  Context::DoneCallback cut_;
};

// The error of a call that failed on the server side: the context's own error
// once it is done (a cancelled call fails because its connection was cut),
// else the driver's. A failure of the connection or of server selection
// discards the client (ConnSet::Discard).
Error callError(const Context& ctx, const bson_error_t& err, ConnSet& conns);

}  // namespace ombrel::mongo
