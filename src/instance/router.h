// Automatic instance routing: every call names its data source in the plugin
// context; the router gets (or builds) that data source's instance through the
// instance manager and hands the call to it.
#pragma once

#include <memory>

#include "instance/instance_manager.h"
#include "model/model.h"

namespace ombrel {

// gRPC status code of the answers for handlers an instance does not offer.
inline constexpr int kRpcUnimplemented = 12;

// Keys instances by data source id (tenant-qualified as "tenant#id" when the
// context carries a tenant id), replaces them when the settings' update
// instant differs, and builds them with the data source factory.
class instanceProvider : public InstanceProvider {
 public:
  explicit instanceProvider(InstanceFactoryFunc factory) : factory(std::move(factory)) {}

  Result<InstanceKey> GetKey(const Context& ctx, const PluginContext& pCtx) override;
  bool NeedsUpdate(const Context& ctx, const PluginContext& pCtx, const CachedInstance& cached) override;
  Result<InstancePtr> NewInstance(const Context& ctx, const PluginContext& pCtx) override;

 private:
  InstanceFactoryFunc factory;
};

std::shared_ptr<InstanceProvider> NewInstanceProvider(InstanceFactoryFunc factory);

// The router: implements all four handler interfaces over an instance manager.
class Manager : public QueryDataHandler, public CheckHealthHandler, public CallResourceHandler, public StreamHandler {
 public:
  explicit Manager(std::shared_ptr<InstanceManager> im) : im_(std::move(im)) {}

  Result<InstancePtr> Get(const Context& ctx, const PluginContext& pCtx) { return im_->Get(ctx, pCtx); }
  Error Do(const Context& ctx, const PluginContext& pCtx, const InstanceCallbackFunc& fn) {
    return im_->Do(ctx, pCtx, fn);
  }

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override;
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override;
  Error CallResource(const Context& ctx, const CallResourceRequest& req, CallResourceResponseSender& sender) override;
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) override;
  Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req) override;
  Error RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) override;

 private:
  std::shared_ptr<InstanceManager> im_;
};

// The router over a new instance manager over a new provider for factory.
std::shared_ptr<Manager> NewManager(InstanceFactoryFunc factory);

}  // namespace ombrel
