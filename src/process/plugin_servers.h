// The pluginv2 service objects that Serve registers: the service adapters
// (adapters.h) around the handlers of ServeOpts.
#pragma once

#include <memory>

#include "proto/backend.grpc.pb.h"
#include "rpc/adapters.h"
#include "observe/metrics.h"

namespace ombrel::runtime {

struct ServeOpts;

struct PluginServers {
  std::shared_ptr<pluginv2::Diagnostics::Service> diagnostics;
  std::shared_ptr<pluginv2::Resource::Service> resource;
  std::shared_ptr<pluginv2::Data::Service> data;
  std::shared_ptr<pluginv2::Stream::Service> stream;
};

// The limits of the data queries from the process's environment
// (CV_PLUGIN_MAX_RESULT_MEMORY_BYTES, CV_PLUGIN_MAX_CONCURRENT_QUERIES); an
// invalid value is logged and its default holds.
DataLimits DataLimitsFromEnv();

// The diagnostics adapter (over gatherer and the health handler, which may be
// null) always; a resource, data and stream adapter for each present handler.
PluginServers NewPluginServers(const ServeOpts& opts,
                               const metrics::Registry* gatherer = &metrics::DefaultRegistry());

}  // namespace ombrel::runtime
