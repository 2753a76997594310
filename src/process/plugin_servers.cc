#include "process/plugin_servers.h"

#include <cstdlib>

#include "model/result_memory.h"
#include "rpc/adapters.h"
#include "observe/logger.h"
#include "process/serve.h"

namespace ombrel::runtime {

namespace {

// A count setting from the environment; an invalid value is logged and the
// default holds (a typo must not stop every data source of the host).
size_t countSetting(const char* name, size_t def) {
  Result<size_t> v = PositiveSetting(name, std::getenv(name), def);
  if (v.ok()) return *v;
  log::Default()->Warn("ignoring an invalid setting", {"error", v.error().message()});
  return def;
}

}  // namespace

DataLimits DataLimitsFromEnv() {
  DataLimits limits;
  limits.resultMemoryBytes = countSetting(kResultMemoryEnv, DefaultResultMemoryBytes());
  limits.concurrentQueries = countSetting(kConcurrentQueriesEnv, kDefaultConcurrentQueries);
  return limits;
}

PluginServers NewPluginServers(const ServeOpts& opts, const metrics::Registry* gatherer) {
  PluginServers servers;
  servers.diagnostics = std::make_shared<diagnosticsSDKAdapter>(gatherer, opts.CheckHealthHandler);
  if (opts.CallResourceHandler) servers.resource = std::make_shared<resourceSDKAdapter>(opts.CallResourceHandler);
  if (opts.QueryDataHandler) servers.data = std::make_shared<dataSDKAdapter>(opts.QueryDataHandler, DataLimitsFromEnv());
  if (opts.StreamHandler) servers.stream = std::make_shared<streamSDKAdapter>(opts.StreamHandler);
  return servers;
}

}  // namespace ombrel::runtime
