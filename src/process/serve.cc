/*
 * Takes a plugin from its entry point to the handshake. Manage chooses between standalone serving,
 * the locator and host-driven serving; for the last, Serve builds the service objects and a server
 * factory, and plugins::Serve packs them into a plugin set and blocks in ServeProcess. Since
 * plugins::Serve returns OK, an error from Manage comes from GetInfo or from standalone serving.
 */
#include "process/serve.h"

#include <vector>

#include "observe/grpc_log.h"
#include "rpc/grpc_metrics.h"
#include "rpc/grpc_tracing.h"
#include "observe/logger.h"
#include "process/plugin_servers.h"
#include "process/standalone.h"
#include "observe/tracing_setup.h"

namespace ombrel::runtime {
namespace {

// The interceptor chains, outermost first: tracing, then the server metrics.
std::vector<InterceptorFactory> streamInterceptors() {
  return {NewStreamServerTracingInterceptor(), NewStreamServerMetricsInterceptor()};
}
std::vector<InterceptorFactory> unaryInterceptors() {
  return {NewUnaryServerTracingInterceptor(), NewUnaryServerMetricsInterceptor()};
}

}  // namespace

HandshakeConfig DefaultHandshake() {
  HandshakeConfig config;
  config.ProtocolVersion = kProtocolVersion;
  config.MagicCookieKey = std::string(kMagicCookieKey);
  config.MagicCookieValue = std::string(kMagicCookieValue);
  return config;
}

ServerOptions defaultGRPCMiddlewares(const ServeOpts& opts) {
  ServerOptions options;
  if (opts.GRPCSettings.MaxSendMsgSize > 0) {
    options.push_back(ServerOption::MaxSendMsgSize(opts.GRPCSettings.MaxSendMsgSize));
  }
  // This option is added even when the setting is 0 or less, because gRPC's own receive default is
  // only 4 MiB; the fallback is 16777216 bytes.
  int receive = opts.GRPCSettings.MaxReceiveMsgSize > 0 ? opts.GRPCSettings.MaxReceiveMsgSize
                                                        : kDefaultMaxReceiveMsgSize;
  options.push_back(ServerOption::MaxRecvMsgSize(receive));
  options.push_back(ServerOption::ChainStreamInterceptor(streamInterceptors()));
  options.push_back(ServerOption::ChainUnaryInterceptor(unaryInterceptors()));
  return options;
}

ServerFactory NewSDKServerFactory(const ServeOpts& opts) {
  ServerOptions defaults = defaultGRPCMiddlewares(opts);
  // The options are captured by value, so the factory does not depend on opts staying alive, and
  // each call extends a fresh copy. Each interceptor chain may be set only once, so libraryOptions
  // must not bring another.
  return [defaults](const ServerOptions& libraryOptions) {
    ServerOptions all = defaults;
    all.insert(all.end(), libraryOptions.begin(), libraryOptions.end());
    return NewServerBuild(all);
  };
}

Error Serve(const ServeOpts& opts) {
  RouteGrpcLogs();
  EnableHandlingTimeHistogram();
  PluginServers servers = NewPluginServers(opts);
  return plugins::Serve(servers.diagnostics, servers.resource, servers.data, servers.stream, NewSDKServerFactory(opts));
}

namespace {

Error manage(std::string_view pluginId, const ServeOpts& opts) {
  Result<StandaloneInfo> info = GetInfo(pluginId);
  if (!info.ok()) return info.error();
  if (info->Standalone) return GracefulStandaloneServe(*info, opts);
  // An address alone is not enough: one left behind by a process that has ended falls through to
  // normal serving.
  if (!info->Address.empty() && CheckPIDIsRunning(info->PID)) {
    log::Default()->Debug("Running dummy plugin locator",
                          {"addr", info->Address, "pid", std::to_string(info->PID)});
    RunDummyPluginLocator(info->Address);
  }
  return Serve(opts);
}

}  // namespace

Error Manage(std::string_view pluginId, const ServeOpts& opts) {
  Error err = manage(pluginId, opts);
  // Each return of manage passes through here, so tracing is shut down after a failure too.
  ShutdownTracing();
  return err;
}

namespace plugins {

Error Serve(std::shared_ptr<pluginv2::Diagnostics::Service> diagnostics,
            std::shared_ptr<pluginv2::Resource::Service> resource, std::shared_ptr<pluginv2::Data::Service> data,
            std::shared_ptr<pluginv2::Stream::Service> stream, ServerFactory serverFactory) {
  PluginSet set;
  if (diagnostics) set["diagnostics"] = std::make_shared<ForwardingServer<pluginv2::Diagnostics::Service>>(diagnostics);
  if (resource) set["resource"] = std::make_shared<ForwardingServer<pluginv2::Resource::Service>>(resource);
  if (data) set["data"] = std::make_shared<ForwardingServer<pluginv2::Data::Service>>(data);
  if (stream) set["stream"] = std::make_shared<ForwardingServer<pluginv2::Stream::Service>>(stream);

  // The names are collected before the set is moved into config. The map iterates by key, so a
  // full set is logged as data, diagnostics, resource, stream.
  std::vector<std::string> names;
  for (const auto& [name, entry] : set) names.push_back(name);
  log::Default()->Debug("Serving plugin", {"plugins", names});

  ProcessServeConfig config;
  config.Handshake = DefaultHandshake();
  // With version 2 as the only one served, negotiation settles on 2 whatever the host lists.
  config.VersionedPlugins[kProtocolVersion] = std::move(set);
  config.GRPCServer = std::move(serverFactory);
  ServeProcess(config);

  log::Default()->Debug("Plugin server exited");
  return Error();
}

}  // namespace plugins
}  // namespace ombrel::runtime
