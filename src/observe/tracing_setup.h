// Tracing set-up from the environment the host gives the plugin:
//
//   CV_INSTANCE_OTLP_ADDRESS      "host:port" of an OTLP/gRPC collector;
//                                 tracing is on when set and not empty
//   CV_INSTANCE_OTLP_PROPAGATION  comma-separated "w3c" and "jaeger", in the
//                                 order they are tried (default: W3C Trace
//                                 Context + W3C Baggage)
//   CV_PLUGIN_VERSION             reported as "service.version"
//
// Spans go to the collector in batches (up to 512, at least every 5 seconds;
// at most 2048 wait, further spans are dropped and counted in
// "plugin_tracing_spans_dropped_total"), without transport security.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tracing/propagation.h"
#include "tracing/trace.h"

namespace ombrel::runtime {

// Installs the process-wide tracer provider and propagator when the address
// variable is set and not empty; logs "Tracing". Errors: "new trace
// provider: ...", "new propagator format: ...".
Error SetupTracer(std::string_view pluginId, const std::vector<std::pair<std::string, std::string>>& extraAttributes);

// The resource attributes of this process's spans, in order: "service.name",
// "service.version" (only when CV_PLUGIN_VERSION is set), the extra ones, then
// those of the run time and of the tracing library.
tracing::Attributes ResourceAttributes(std::string_view pluginId,
                                       const std::vector<std::pair<std::string, std::string>>& extraAttributes);

// A provider exporting to the collector at address.
Result<std::shared_ptr<tracing::TracerProvider>> NewTracerProvider(const std::string& address,
                                                                   tracing::Attributes resource);

// The propagator of a comma-separated list of format names (see above). An
// unknown name: "unsupported OpenTelemetry propagator: \"NAME\"".
Result<std::shared_ptr<tracing::TextMapPropagator>> NewTextMapPropagator(std::string_view list);

// When a provider installed by SetupTracer is the process-wide one: logs
// "Closing tracing" and shuts it down within 5 seconds (flushing its spans);
// a failure is logged as "error while shutting down tracer".
void ShutdownTracing();

}  // namespace ombrel::runtime
