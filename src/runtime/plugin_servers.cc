/*
 * Maps the handlers in the serve options to gRPC service adapters, leaving the resource, data or
 * stream pointer null when its handler is absent.
 */
#include "runtime/plugin_servers.h"

#include "runtime/adapters.h"
#include "runtime/serve.h"

namespace ombrel::runtime {

PluginServers NewPluginServers(const ServeOpts& opts, const metrics::Registry* gatherer) {
  PluginServers servers;
  servers.diagnostics = std::make_shared<diagnosticsSDKAdapter>(gatherer, opts.CheckHealthHandler);
  if (opts.CallResourceHandler) servers.resource = std::make_shared<resourceSDKAdapter>(opts.CallResourceHandler);
  // The data adapter requires a non-null handler, so this test also upholds its precondition.
  if (opts.QueryDataHandler) servers.data = std::make_shared<dataSDKAdapter>(opts.QueryDataHandler);
  if (opts.StreamHandler) servers.stream = std::make_shared<streamSDKAdapter>(opts.StreamHandler);
  return servers;
}

}  // namespace ombrel::runtime
