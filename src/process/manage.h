// The data source entry: from an instance factory to managed serving.
//
//   datasource::Manage(pluginId, factory, options)
//     instance provider (keyed by data source id, tenant-qualified)
//       -> instance manager (one cached instance per key)
//         -> router (all four handlers)
//     -> runtime::Manage(pluginId, ServeOpts{router x4, GRPCSettings})
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/model.h"
#include "process/serve.h"

namespace ombrel::datasource {

struct PluginStartOptions {
  runtime::GRPCSettings GRPCSettings;
  // Extra key/value attributes of the tracing resource.
  std::vector<std::pair<std::string, std::string>> TracingAttributes;
};

// Serves the data sources built by factory until the host shuts the plugin
// down; returns the runtime Manage's result.
// REQUIRES: factory is set (else a programming error "fn cannot be nil").
Error Manage(std::string_view pluginId, InstanceFactoryFunc factory, const PluginStartOptions& options);

// The ServeOpts of Manage: the router over factory as all four handlers.
runtime::ServeOpts NewDataSourceServeOpts(InstanceFactoryFunc factory, const PluginStartOptions& options);

}  // namespace ombrel::datasource
