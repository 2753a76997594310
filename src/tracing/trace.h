// A small tracing library: spans, a process-wide tracer provider and
// propagator, and (otlp.h) an exporter to an OpenTelemetry collector.
//
//   TracerProvider          makes spans; the no-op provider (the default)
//                           makes none, so code that traces costs nothing
//                           while tracing is off
//   Span                    one timed operation: name, kind, attributes,
//                           status; End() hands it to the provider's processor
//   TextMapPropagator       reads a trace context from call metadata
//                           (propagation.h)
//
// Sampling is parent-based with an always-on root: a span without a parent is
// sampled; a span with one follows the parent's sampled flag. A span that is
// not sampled still has a context of its own (so children follow it) but
// records nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ombrel::tracing {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

// The identity of a span as it travels between processes.
struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  std::string trace_state;
  bool remote = false;

  // Both ids set (not all zero).
  bool valid() const;
  bool sampled() const { return (flags & 1) != 0; }
};

// Lower-case hex of the bytes; and the reverse (nullopt unless exactly
// 2 * N hex digits that are not all zero).
std::string Hex(const uint8_t* bytes, size_t n);
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return Hex(a.data(), N);
}
bool ParseHexId(std::string_view text, uint8_t* out, size_t n);

// Fresh ids from a random source seeded from the operating system.
TraceID NewTraceID();
SpanID NewSpanID();

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3 };
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

using AttributeValue = std::variant<std::string, int64_t, bool, double>;
struct Attribute {
  std::string key;
  AttributeValue value;
};
using Attributes = std::vector<Attribute>;

// What a finished span hands to the processor.
struct SpanData {
  SpanContext context;
  SpanID parent_span_id{};  // all zero: a root span
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  Attributes attributes;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
  std::string scope;  // the tracer's name
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Takes a finished, sampled span; must not block.
  virtual void OnEnd(SpanData span) = 0;
  // Exports what is buffered and stops; waits at most until deadline.
  virtual Error Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// One span. Safe to use from several tasks; End() is idempotent.
class Span {
 public:
  Span(SpanData data, bool recording, std::shared_ptr<SpanProcessor> processor);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  // Ends the span if it was not ended.
  ~Span();

  const SpanContext& context() const { return data_.context; }
  bool recording() const { return recording_; }
  void SetAttribute(std::string key, AttributeValue value);
  void SetStatus(StatusCode code, std::string message = "");
  void End();

 private:
  std::mutex mu_;
  SpanData data_;
  bool recording_;
  bool ended_ = false;
  std::shared_ptr<SpanProcessor> processor_;
};

struct StartOptions {
  SpanKind kind = SpanKind::kInternal;
  // The parent: a remote context (from a propagator) or a local span's.
  SpanContext parent;
  Attributes attributes;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Never null.
  virtual std::shared_ptr<Span> Start(std::string name, StartOptions options) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // A tracer whose spans carry name as their instrumentation scope.
  virtual std::shared_ptr<Tracer> GetTracer(std::string name) = 0;
  // Flushes and stops, waiting at most timeout.
  virtual Error Shutdown(std::chrono::milliseconds timeout) = 0;
  // False for the no-op provider.
  virtual bool Recording() const = 0;
};

// The provider whose tracers make spans that record nothing and whose
// Shutdown always succeeds.
std::shared_ptr<TracerProvider> NewNoopTracerProvider();

// The provider of exported spans: parent-based always-on sampling, every
// sampled span handed to processor when it ends.
std::shared_ptr<TracerProvider> NewSdkTracerProvider(std::shared_ptr<SpanProcessor> processor);

// The process-wide provider (the no-op provider until one is installed).
std::shared_ptr<TracerProvider> GetTracerProvider();
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
// True when the process-wide provider records spans.
bool Enabled();

// A child of parent (which may be null: then nothing happens), ended when
// this goes out of scope. For the phases of a call.
class ScopedSpan {
 public:
  ScopedSpan(const std::shared_ptr<Span>& parent, std::string name, Attributes attributes = {});
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;
  ~ScopedSpan();

  // Null when there is no parent.
  const std::shared_ptr<Span>& span() const { return span_; }
  void SetAttribute(std::string key, AttributeValue value) {
    if (span_) span_->SetAttribute(std::move(key), std::move(value));
  }
  // Marks the span failed with the error's text (when err is not OK).
  void Fail(const Error& err);

 private:
  std::shared_ptr<Span> span_;
};

// The instrumentation scope of this program's spans.
inline constexpr const char* kTracerName = "ombrel";

}  // namespace ombrel::tracing
