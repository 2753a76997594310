// Entry and serving: from the process entry to the handshake.
//
//   Manage(pluginId, ServeOpts)          runtime entry: standalone serving, the
//                                        locator, or managed serving
//     -> Serve(ServeOpts)                builds the pluginv2 servers and the SDK's
//                                        server factory (defaultGRPCMiddlewares)
//       -> plugins::Serve(...)           the plugin set, handed to the handshake
//         -> ServeProcess(...)           handshake.h; returns after Shutdown
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/model.h"
#include "proto/backend.grpc.pb.h"
#include "process/handshake.h"
#include "rpc/server_options.h"

namespace ombrel::runtime {

// The environment variable and value that the host sets for its child.
inline constexpr std::string_view kMagicCookieKey = "corvane_plugin_type";
inline constexpr std::string_view kMagicCookieValue = "parasolkey";
// The application protocol version this plugin serves.
inline constexpr int kProtocolVersion = 2;
// Receive limit when GRPCSettings leaves it at 0.
inline constexpr int kDefaultMaxReceiveMsgSize = 16 * 1024 * 1024;

HandshakeConfig DefaultHandshake();

struct GRPCSettings {
  int MaxReceiveMsgSize = 0;  // <= 0: 16 MiB
  int MaxSendMsgSize = 0;     // <= 0: no limit of ours; the gRPC default applies
};

// What Serve serves. Any handler may be null: health checks then answer OK,
// resource calls one 501 message, stream calls UNIMPLEMENTED "not
// implemented", and without a data handler the data service is not offered.
struct ServeOpts {
  std::shared_ptr<ombrel::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<ombrel::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<ombrel::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<ombrel::StreamHandler> StreamHandler;
  struct GRPCSettings GRPCSettings;
};

// The SDK's gRPC server options, in order: send limit (only when positive),
// receive limit, stream interceptor chain, unary interceptor chain.
ServerOptions defaultGRPCMiddlewares(const ServeOpts& opts);

// A factory that applies defaultGRPCMiddlewares(opts) first and the
// handshake's own options after them.
ServerFactory NewSDKServerFactory(const ServeOpts& opts);

// Serves the pluginv2 services until the host shuts the plugin down: enables
// the handling-time histogram, wraps the handlers in the service adapters
// (adapters.h; the diagnostics adapter always, the others for present
// handlers) and hands them to the plugin-level Serve.
Error Serve(const ServeOpts& opts);

// The runtime entry (standalone.h): with -standalone, serves on a TCP address
// of its own; else, when a standalone copy is recorded and alive, only points
// the host at it (never returns); else Serve. Shuts tracing down before it
// returns (tracing_setup.h).
Error Manage(std::string_view pluginId, const ServeOpts& opts);

namespace plugins {

// Registers one pluginv2 service object (kept alive by the entry).
template <typename Service>
class ForwardingServer final : public GRPCPlugin {
 public:
  explicit ForwardingServer(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  void GRPCServer(grpc::ServerBuilder& builder) override { builder.RegisterService(service_.get()); }

 private:
  std::shared_ptr<Service> service_;
};

// The plugin-level Serve: builds the plugin set of the present servers
// ("diagnostics", "resource", "data", "stream"), logs "Serving plugin", runs
// the handshake and, when the host has shut the plugin down, logs "Plugin
// server exited". Always returns OK.
Error Serve(std::shared_ptr<pluginv2::Diagnostics::Service> diagnostics,
            std::shared_ptr<pluginv2::Resource::Service> resource, std::shared_ptr<pluginv2::Data::Service> data,
            std::shared_ptr<pluginv2::Stream::Service> stream, ServerFactory serverFactory);

}  // namespace plugins
}  // namespace ombrel::runtime
