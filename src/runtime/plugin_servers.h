// The pluginv2 service objects that Serve registers.
//
// This is the seam where the service adapters plug in: they will wrap the
// request handlers of ServeOpts. Until then the diagnostics service answers
// CheckHealth with OK and CollectMetrics with an empty payload, and the other
// three services are the generated ones, which answer UNIMPLEMENTED.
#pragma once

#include <memory>

#include "proto/backend.grpc.pb.h"

namespace ombrel::runtime {

struct ServeOpts;

struct PluginServers {
  std::shared_ptr<pluginv2::Diagnostics::Service> diagnostics;
  std::shared_ptr<pluginv2::Resource::Service> resource;
  std::shared_ptr<pluginv2::Data::Service> data;
  std::shared_ptr<pluginv2::Stream::Service> stream;
};

PluginServers NewPluginServers(const ServeOpts& opts);

}  // namespace ombrel::runtime
