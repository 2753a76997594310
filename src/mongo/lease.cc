/*
 * Lends a pooled client to one call and gives it back to the pool at the end, with a hook that
 * cuts the client's connections when the call's context is done.
 */
#include "mongo/pool_internal.h"

namespace ombrel::mongo {

Result<Lease> Lease::Acquire(ClientPool& pool, const Context& ctx, const Error& rejected) {
  OMBREL_RETURN_IF_ERROR(ctx.Err());
  OMBREL_RETURN_IF_ERROR(rejected);
  OMBREL_ASSIGN_OR_RETURN(std::unique_ptr<PooledClient> c, pool.Acquire());
  return Lease(pool, std::move(c), ctx);
}

Lease::Lease(ClientPool& pool, std::unique_ptr<PooledClient> c, const Context& ctx)
    : pool_(&pool), client_(std::move(c)), cut_(ctx.OnDone([conns = &client_->conns] { conns->Cut(); })) {}

Lease::~Lease() {
  if (!client_) return;  // moved from
  // The hook holds a pointer into the client, so it is stopped before the client leaves this
  // lease.
  cut_.Stop();
  pool_->Release(std::move(client_));
}

Error callError(const Context& ctx, const bson_error_t& err, ConnSet& conns) {
  if (err.domain == MONGOC_ERROR_STREAM || err.domain == MONGOC_ERROR_SERVER_SELECTION ||
      err.domain == MONGOC_ERROR_PROTOCOL) {
    conns.Discard();
  }
  if (ctx.Done()) return ctx.Err();
  return Error::New(err.message);
}

}  // namespace ombrel::mongo
