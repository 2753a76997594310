/*
 * Starts a data source plugin from an instance factory: it sets up profiling, then tracing, builds
 * one router over the factory and passes it to the runtime's Manage as all four handlers.
 */
#include "process/manage.h"

#include "base/check.h"
#include "instance/router.h"
#include "observe/profiler.h"
#include "observe/tracing_setup.h"

namespace ombrel::datasource {

runtime::ServeOpts NewDataSourceServeOpts(InstanceFactoryFunc factory, const PluginStartOptions& options) {
  // The check must come before the move below, which gives the factory away.
  OMBREL_CHECK(factory != nullptr, "fn cannot be nil");
  std::shared_ptr<Manager> router = NewManager(std::move(factory));
  runtime::ServeOpts opts;
  // All four pointers share ownership of the same router.
  opts.CheckHealthHandler = router;
  opts.CallResourceHandler = router;
  opts.QueryDataHandler = router;
  opts.StreamHandler = router;
  opts.GRPCSettings = options.GRPCSettings;
  return opts;
}

Error Manage(std::string_view pluginId, InstanceFactoryFunc factory, const PluginStartOptions& options) {
  runtime::setupProfiler(pluginId);
  // Tracing next (for pluginId, with TracingAttributes).
  if (Error err = runtime::SetupTracer(pluginId, options.TracingAttributes); !err.ok()) {
    return Error::Wrap("setup tracer", err);
  }
  runtime::ServeOpts opts = NewDataSourceServeOpts(std::move(factory), options);
  return runtime::Manage(pluginId, opts);
}

}  // namespace ombrel::datasource
