/*
 * Supplies the data source rules for the instance cache and routes calls to the cached instances.
 * Each Manager call gets the instance for the request's plugin context, then asks with
 * dynamic_cast whether it offers the matching handler interface. A null cast gives the
 * "unimplemented" error. Look-up errors pass through unchanged, except in CheckHealth, which turns
 * them into a result.
 */
#include "instance/router.h"

namespace ombrel {

namespace {

Error Unimplemented() { return Error::Rpc(kRpcUnimplemented, "unimplemented"); }

}  // namespace

// GCC 12 with the address sanitizer reports the string alternative of the
// key as maybe uninitialized when the integer key is moved into the result (a
// false positive: the variant holds the integer).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// This check comes first in instanceManager::Get, so missing settings are turned away before a key
// lock or the cache is touched.
Result<InstanceKey> instanceProvider::GetKey(const Context& ctx, const PluginContext& pCtx) {
  if (!pCtx.DataSourceInstanceSettings) return Error::New("data source instance settings cannot be nil");
  const int64_t id = pCtx.DataSourceInstanceSettings->ID;
  // Id 7 under tenant "a" gives the text key "a#7"; without a tenant it gives the integer 7. The
  // two never compare equal.
  if (!ctx.TenantID().empty()) return InstanceKey(ctx.TenantID() + "#" + std::to_string(id));
  return InstanceKey(id);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool instanceProvider::NeedsUpdate(const Context&, const PluginContext& pCtx, const CachedInstance& cached) {
  const auto& cur = pCtx.DataSourceInstanceSettings;
  const auto& old = cached.PluginContext.DataSourceInstanceSettings;
  // With a pointer missing, two nulls count as up to date and one null as stale.
  if (!cur || !old) return cur != old;
  // Other changed settings, such as the URL, do not cause a rebuild while the update instant stays
  // the same.
  return !cur->Updated.Equal(old->Updated);
}

Result<InstancePtr> instanceProvider::NewInstance(const Context&, const PluginContext& pCtx) {
  // Needs non-null settings; instanceManager::Get ensures this by calling GetKey first.
  DataSourceInstanceSettings copy = *pCtx.DataSourceInstanceSettings;
  return factory(copy);
}

std::shared_ptr<InstanceProvider> NewInstanceProvider(InstanceFactoryFunc factory) {
  return std::make_shared<instanceProvider>(std::move(factory));
}

Result<QueryDataResponse> Manager::QueryData(const Context& ctx, const QueryDataRequest& req) {
  OMBREL_ASSIGN_OR_RETURN(InstancePtr instance, Get(ctx, req.PluginContext));
  // The local shared pointer keeps the instance alive until the handler returns, even if another
  // request replaces it in the cache meanwhile.
  if (auto* h = dynamic_cast<QueryDataHandler*>(instance.get())) return h->QueryData(ctx, req);
  return Unimplemented();
}

Result<CheckHealthResult> Manager::CheckHealth(const Context& ctx, const CheckHealthRequest& req) {
  Result<InstancePtr> instance = Get(ctx, req.PluginContext);
  if (!instance.ok()) {
    // The Result itself is ok here; the failure shows in the status and message. An instance
    // without a health handler still gives an error below.
    return CheckHealthResult{HealthStatus::Error, instance.error().message(), ""};
  }
  if (auto* h = dynamic_cast<CheckHealthHandler*>(instance->get())) return h->CheckHealth(ctx, req);
  return Unimplemented();
}

Error Manager::CallResource(const Context& ctx, const CallResourceRequest& req, CallResourceResponseSender& sender) {
  // When the look-up fails, this returns before the sender is used.
  OMBREL_ASSIGN_OR_RETURN(InstancePtr instance, Get(ctx, req.PluginContext));
  if (auto* h = dynamic_cast<CallResourceHandler*>(instance.get())) return h->CallResource(ctx, req, sender);
  return Unimplemented();
}

Result<SubscribeStreamResponse> Manager::SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) {
  OMBREL_ASSIGN_OR_RETURN(InstancePtr instance, Get(ctx, req.PluginContext));
  // One interface covers subscribing, publishing and running, so an instance offers all three
  // stream calls or none.
  if (auto* h = dynamic_cast<StreamHandler*>(instance.get())) return h->SubscribeStream(ctx, req);
  return Unimplemented();
}

Result<PublishStreamResponse> Manager::PublishStream(const Context& ctx, const PublishStreamRequest& req) {
  OMBREL_ASSIGN_OR_RETURN(InstancePtr instance, Get(ctx, req.PluginContext));
  if (auto* h = dynamic_cast<StreamHandler*>(instance.get())) return h->PublishStream(ctx, req);
  return Unimplemented();
}

Error Manager::RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) {
  OMBREL_ASSIGN_OR_RETURN(InstancePtr instance, Get(ctx, req.PluginContext));
  // No key lock is held while the stream runs, so a long stream does not delay other requests for
  // the same data source.
  if (auto* h = dynamic_cast<StreamHandler*>(instance.get())) return h->RunStream(ctx, req, sender);
  return Unimplemented();
}

std::shared_ptr<Manager> NewManager(InstanceFactoryFunc factory) {
  // Ownership runs in a chain: the router holds the instance manager, which holds the provider,
  // which holds the factory. Each call starts with an empty cache.
  std::shared_ptr<InstanceManager> im = NewInstanceManager(NewInstanceProvider(std::move(factory)));
  return std::make_shared<Manager>(std::move(im));
}

}  // namespace ombrel
