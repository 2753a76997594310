/*
 * Sets up trace export for the process from environment variables and closes it again. SetupTracer
 * builds a provider, whose spans pass through a batch processor to an OTLP exporter, and a
 * propagator, and makes both global only when both could be built. Without a collector address it
 * installs nothing and still succeeds. ShutdownTracing finds the provider through the pointer kept
 * in installed(), which has no lock, so the two calls must not overlap.
 */
#include "observe/tracing_setup.h"

#include <cstdlib>

#include "base/strings.h"
#include "observe/logger.h"
#include "observe/metrics.h"
#include "tracing/otlp.h"

namespace ombrel::runtime {
namespace {

// The provider SetupTracer installed, if any.
std::shared_ptr<tracing::TracerProvider>& installed() {
  // Null until SetupTracer assigns through the returned reference.
  static std::shared_ptr<tracing::TracerProvider> p;
  return p;
}

metrics::CounterVec& droppedSpans() {
  // The static reference makes the registration run once, however often spans are dropped.
  static metrics::CounterVec& c = metrics::DefaultRegistry().NewCounterVec(
      "plugin_tracing_spans_dropped_total", "Trace spans dropped: the export queue was full or an export failed.", {});
  return c;
}

}  // namespace

// Entries are appended without looking for duplicates, so an extra attribute named "service.name"
// is added beside the first one and does not replace it.
tracing::Attributes ResourceAttributes(std::string_view pluginId,
                                       const std::vector<std::pair<std::string, std::string>>& extraAttributes) {
  tracing::Attributes attributes;
  attributes.push_back({"service.name", std::string(pluginId)});
  if (const char* version = std::getenv("CV_PLUGIN_VERSION"); version != nullptr) {
    attributes.push_back({"service.version", std::string(version)});
  }
  for (const auto& [k, v] : extraAttributes) attributes.push_back({k, v});
  attributes.push_back({"process.runtime.name", std::string("libstdc++")});
  attributes.push_back({"process.runtime.version", std::string(__VERSION__)});
  attributes.push_back({"process.runtime.description", std::string("C++20, GCC ") + __VERSION__});
  attributes.push_back({"telemetry.sdk.name", std::string("ombrel-tracing")});
  attributes.push_back({"telemetry.sdk.language", std::string("cpp")});
  attributes.push_back({"telemetry.sdk.version", std::string("1.0.0")});
  return attributes;
}

Result<std::shared_ptr<tracing::TracerProvider>> NewTracerProvider(const std::string& address,
                                                                   tracing::Attributes resource) {
  if (address.empty()) return Error::New("collector address is empty");
  tracing::BatchOptions options;
  // Adds n at a time, as one drop can cover several spans. Both callbacks capture nothing, so they
  // stay valid after this function returns.
  options.on_drop = [](size_t n) { droppedSpans().With({}).Add(static_cast<double>(n)); };
  options.on_export_error = [](const Error& err) { log::Default()->Debug("Trace export failed", {"error", err}); };
  auto processor = std::make_shared<tracing::BatchSpanProcessor>(
      tracing::NewOtlpGrpcExporter(address, std::move(resource)), std::move(options));
  return tracing::NewSdkTracerProvider(std::move(processor));
}

// Reads a comma-separated list: " w3c , jaeger" gives two propagators. Empty entries are skipped,
// so "w3c," is accepted, but one unknown name fails the whole list. Case counts: "W3C" is refused.
Result<std::shared_ptr<tracing::TextMapPropagator>> NewTextMapPropagator(std::string_view list) {
  std::vector<std::shared_ptr<tracing::TextMapPropagator>> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string entry(
        TrimSpace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (entry == "w3c") {
      parts.push_back(tracing::NewTraceContextPropagator());
    } else if (entry == "jaeger") {
      parts.push_back(tracing::NewJaegerPropagator());
    } else if (!entry.empty()) {
      return Error::New("unsupported OpenTelemetry propagator: \"" + entry + "\"");
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The default includes baggage, which an explicit "w3c" does not.
  if (parts.empty()) {
    return tracing::NewCompositePropagator({tracing::NewTraceContextPropagator(), tracing::NewBaggagePropagator()});
  }
  if (parts.size() == 1) return parts[0];
  return tracing::NewCompositePropagator(std::move(parts));
}

Error SetupTracer(std::string_view pluginId, const std::vector<std::pair<std::string, std::string>>& extraAttributes) {
  std::string address;
  std::string propagation;
  if (const char* a = std::getenv("CV_INSTANCE_OTLP_ADDRESS"); a != nullptr) {
    address = a;
    // Read only when the address variable is set, so the log line below shows an empty propagation
    // otherwise.
    if (const char* p = std::getenv("CV_INSTANCE_OTLP_PROPAGATION"); p != nullptr) propagation = p;
  }
  if (!address.empty()) {
    Result<std::shared_ptr<tracing::TracerProvider>> provider =
        NewTracerProvider(address, ResourceAttributes(pluginId, extraAttributes));
    if (!provider.ok()) return Error::Wrap("new trace provider", provider.error());
    Result<std::shared_ptr<tracing::TextMapPropagator>> propagator = NewTextMapPropagator(propagation);
    // The provider already exists but has not been made global, so it is shut down here, with no
    // waiting time, before the error is returned.
    if (!propagator.ok()) {
      (void)(*provider)->Shutdown(std::chrono::milliseconds(0));
      return Error::Wrap("new propagator format", propagator.error());
    }
    // Remembered so that ShutdownTracing can recognise it. Nothing global changes before this
    // point, so a failed setup leaves the previous state in place.
    installed() = *provider;
    tracing::SetTracerProvider(*provider);
    tracing::SetTextMapPropagator(*propagator);
  }
  log::Default()->Debug("Tracing", {"enabled", !address.empty(), "propagation", propagation});
  return Error();
}

void ShutdownTracing() {
  std::shared_ptr<tracing::TracerProvider> provider = installed();
  // Leaves tracing alone when nothing was installed or when another provider has since become the
  // global one.
  if (!provider || tracing::GetTracerProvider() != provider) return;
  log::Default()->Debug("Closing tracing");
  // A failed shutdown is only logged, since the caller gets no result.
  if (Error err = provider->Shutdown(std::chrono::seconds(5)); !err.ok()) {
    log::Default()->Error("error while shutting down tracer", {"error", err});
  }
}

}  // namespace ombrel::runtime
