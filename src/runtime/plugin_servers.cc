#include "runtime/plugin_servers.h"

#include "runtime/handler_boundary.h"
#include "runtime/serve.h"

namespace ombrel::runtime {
namespace {

// Health without a health handler is OK; there are no metrics to collect yet.
class MinimalDiagnostics final : public pluginv2::Diagnostics::Service {
 public:
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest*,
                           pluginv2::CheckHealthResponse* response) override {
    return GuardHandler("CheckHealth", [&] {
      response->set_status(pluginv2::CheckHealthResponse::OK);
      return grpc::Status::OK;
    });
  }

  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* response) override {
    return GuardHandler("CollectMetrics", [&] {
      response->mutable_metrics()->set_prometheus("");
      return grpc::Status::OK;
    });
  }
};

}  // namespace

PluginServers NewPluginServers(const ServeOpts&) {
  PluginServers servers;
  servers.diagnostics = std::make_shared<MinimalDiagnostics>();
  servers.resource = std::make_shared<pluginv2::Resource::Service>();
  servers.data = std::make_shared<pluginv2::Data::Service>();
  servers.stream = std::make_shared<pluginv2::Stream::Service>();
  return servers;
}

}  // namespace ombrel::runtime
