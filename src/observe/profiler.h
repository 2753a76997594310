// The profiling endpoint: an HTTP server, switched on by the host through
// environment variables, from which the pprof tools fetch a CPU profile of the
// running plugin.
//
//   CV_PLUGINS_PROFILER          when set, profiling is on exactly when it
//                                equals the plugin id
//   CV_PLUGIN_PROFILING_ENABLED  read only when the previous one is unset:
//                                on exactly when "true"
//   CV_PLUGINS_PROFILER_PORT     the port, when set
//   CV_PLUGIN_PROFILING_PORT     the port when the previous one is unset;
//                                "6060" when neither is
//
// The server listens on the loopback interface only: the command line it
// shows and the load a profile puts on the process are for the operator of
// this machine, not for the network. Its paths are described in
// profiler_internal.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::runtime {

inline constexpr const char* kDefaultProfilerPort = "6060";

// The value of an environment variable, nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

struct ProfilerDecision {
  bool enabled = false;
  std::string port;  // chosen only when enabled, else empty
};

// Whether profiling is on for pluginId, and its port, from the variables above
// as lookup reports them. A variable set to the empty string counts as set.
ProfilerDecision DecideProfiler(std::string_view pluginId, const EnvLookup& lookup);

// Decides from the process environment and logs Debug "Profiler" with
// "enabled"; when on, logs Info "Profiler" with "port" and starts the server
// in a thread of its own that lives as long as the process. A server that
// cannot run (a taken or invalid port) logs Error "Error Running profiler"
// with "error" from that thread; the plugin carries on without it.
void setupProfiler(std::string_view pluginId);

}  // namespace ombrel::runtime
