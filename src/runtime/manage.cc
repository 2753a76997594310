/*
 * Turns one instance factory into a served data source. A single manager built around the factory
 * fills the four handler slots of the serve options, and Manage passes those options to the
 * runtime once the profiler is set up.
 */
#include "runtime/manage.h"

#include "base/check.h"
#include "instance/router.h"
#include "runtime/profiler.h"

namespace ombrel::datasource {

runtime::ServeOpts NewDataSourceServeOpts(InstanceFactoryFunc factory, const PluginStartOptions& options) {
  OMBREL_CHECK(factory != nullptr, "fn cannot be nil");
  std::shared_ptr<Manager> router = NewManager(std::move(factory));
  runtime::ServeOpts opts;
  // The four slots share ownership of one manager, so every kind of call reaches the same object.
  opts.CheckHealthHandler = router;
  opts.CallResourceHandler = router;
  opts.QueryDataHandler = router;
  opts.StreamHandler = router;
  opts.GRPCSettings = options.GRPCSettings;
  return opts;
}

Error Manage(std::string_view pluginId, InstanceFactoryFunc factory, const PluginStartOptions& options) {
  runtime::setupProfiler(pluginId);
  // Tracing is set up next (for pluginId, with TracingAttributes).
  runtime::ServeOpts opts = NewDataSourceServeOpts(std::move(factory), options);
  return runtime::Manage(pluginId, opts);
}

}  // namespace ombrel::datasource
