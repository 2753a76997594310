// The pluginv2 service objects that Serve registers: the service adapters
// (adapters.h) around the handlers of ServeOpts.
#pragma once

#include <memory>

#include "proto/backend.grpc.pb.h"
#include "runtime/metrics.h"

namespace ombrel::runtime {

struct ServeOpts;

struct PluginServers {
  std::shared_ptr<pluginv2::Diagnostics::Service> diagnostics;
  std::shared_ptr<pluginv2::Resource::Service> resource;
  std::shared_ptr<pluginv2::Data::Service> data;
  std::shared_ptr<pluginv2::Stream::Service> stream;
};

// The diagnostics adapter (over gatherer and the health handler, which may be
// null) always; a resource, data and stream adapter for each present handler.
PluginServers NewPluginServers(const ServeOpts& opts,
                               const metrics::Registry* gatherer = &metrics::DefaultRegistry());

}  // namespace ombrel::runtime
