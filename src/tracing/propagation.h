// Reading a caller's trace context from call metadata: W3C Trace Context
// ("traceparent", "tracestate"), W3C Baggage ("baggage") and Jaeger
// ("uber-trace-id", "uberctx-*"), alone or composed in order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/trace.h"

namespace ombrel::tracing {

// Read access to metadata with lower-case keys.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The first value of key, if any.
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

// What propagators extract: the remote span's context and the baggage.
struct Extracted {
  SpanContext span;  // invalid when none was found
  std::map<std::string, std::string> baggage;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Adds what this format finds in carrier to into (a valid span context
  // replaces the one there).
  virtual void Extract(const TextMapCarrier& carrier, Extracted& into) const = 0;
  // The metadata keys this format reads.
  virtual std::vector<std::string> Fields() const = 0;
};

std::shared_ptr<TextMapPropagator> NewTraceContextPropagator();
std::shared_ptr<TextMapPropagator> NewBaggagePropagator();
std::shared_ptr<TextMapPropagator> NewJaegerPropagator();
// Runs each in order; the last span context found wins.
std::shared_ptr<TextMapPropagator> NewCompositePropagator(std::vector<std::shared_ptr<TextMapPropagator>> parts);

// The process-wide propagator (W3C Trace Context + Baggage until another is
// installed).
std::shared_ptr<TextMapPropagator> GetTextMapPropagator();
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator);

// A carrier over a map (for tests and tools).
class MapCarrier final : public TextMapCarrier {
 public:
  explicit MapCarrier(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> Get(std::string_view key) const override;
  std::vector<std::string> Keys() const override;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace ombrel::tracing
