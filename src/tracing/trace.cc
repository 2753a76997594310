/*
 * Creates spans, passes them to the span processor when they end, and holds the process-wide
 * tracer provider. A provider hands out tracers, and a tracer fills in a span's ids, sampling
 * decision and start time. End moves the data of a recording span to the processor once.
 * SetTracerProvider changes the provider and the enabled flag under one mutex, while Enabled reads
 * only the atomic flag and takes no lock.
 */
#include "tracing/trace.h"

#include <atomic>
#include <random>

#include "base/strings.h"

namespace ombrel::tracing {
namespace {

uint64_t unixNanoNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// One generator per task, seeded from the operating system's random source.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

template <size_t N>
std::array<uint8_t, N> randomId() {
  std::array<uint8_t, N> id{};
  bool zero = true;
  // An all-zero id counts as invalid, so the draw is repeated until some byte is nonzero. A
  // 16-byte id takes two 64-bit values per draw, an 8-byte id one.
  while (zero) {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = generator()();
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    for (uint8_t b : id) zero = zero && b == 0;
  }
  return id;
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

class NoopTracer final : public Tracer {
 public:
  std::shared_ptr<Span> Start(std::string name, StartOptions options) override {
    SpanData data;
    data.name = std::move(name);
    // The span carries the parent's context unchanged, so a caller's trace ids can still be read
    // from it although nothing is recorded.
    data.context = options.parent;
    return std::make_shared<Span>(std::move(data), false, nullptr);
  }
};

class NoopProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string) override { return tracer_; }
  Error Shutdown(std::chrono::milliseconds) override { return Error(); }
  bool Recording() const override { return false; }

 private:
  std::shared_ptr<Tracer> tracer_ = std::make_shared<NoopTracer>();
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::string scope, std::shared_ptr<SpanProcessor> processor)
      : scope_(std::move(scope)), processor_(std::move(processor)) {}

  std::shared_ptr<Span> Start(std::string name, StartOptions options) override {
    SpanData data;
    const SpanContext& parent = options.parent;
    // Parent-based, always on at the root.
    bool sampled = parent.valid() ? parent.sampled() : true;
    // A child stays in its parent's trace and gets only a new span id; without a valid parent a
    // new trace begins.
    data.context.trace_id = parent.valid() ? parent.trace_id : NewTraceID();
    data.context.span_id = NewSpanID();
    data.context.flags = sampled ? 1 : 0;
    data.context.trace_state = parent.valid() ? parent.trace_state : "";
    if (parent.valid()) data.parent_span_id = parent.span_id;
    data.name = std::move(name);
    data.kind = options.kind;
    data.start_unix_nano = unixNanoNow();
    data.attributes = std::move(options.attributes);
    data.scope = scope_;
    // An unsampled span still has its own ids, with flags 0, so children started from its context
    // are unsampled too. It gets no processor, so it is never exported.
    return std::make_shared<Span>(std::move(data), sampled, sampled ? processor_ : nullptr);
  }

 private:
  std::string scope_;
  std::shared_ptr<SpanProcessor> processor_;
};

class SdkProvider final : public TracerProvider {
 public:
  explicit SdkProvider(std::shared_ptr<SpanProcessor> processor)
      : processor_(std::move(processor)), ours_(std::make_shared<SdkTracer>(kTracerName, processor_)) {}
  std::shared_ptr<Tracer> GetTracer(std::string name) override {
    // This program's own tracer is asked for on every call: made once.
    if (name == kTracerName) return ours_;
    // Other names get a new tracer on each call, but all of them feed the same processor.
    return std::make_shared<SdkTracer>(std::move(name), processor_);
  }
  Error Shutdown(std::chrono::milliseconds timeout) override {
    return processor_->Shutdown(std::chrono::steady_clock::now() + timeout);
  }
  bool Recording() const override { return true; }

 private:
  // Must be declared before ours_: members are initialized in declaration order, and the
  // initializer of ours_ reads processor_.
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<Tracer> ours_;
};

std::mutex g_providerMu;
// The reference is used only with g_providerMu held.
std::shared_ptr<TracerProvider>& providerSlot() {
  static std::shared_ptr<TracerProvider> p = NewNoopTracerProvider();
  return p;
}
std::atomic<bool> g_enabled{false};

}  // namespace

// Both ids must be nonzero; a trace id without a span id is not a usable parent.
bool SpanContext::valid() const { return !allZero(trace_id) && !allZero(span_id); }

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first, so 0xAF becomes "af".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

// Succeeds only for exactly 2 * n hex digits that aren't all zero. On failure out may already be
// partly written, so callers must discard it.
bool ParseHexId(std::string_view text, uint8_t* out, size_t n) {
  if (text.size() != 2 * n) return false;
  bool zero = true;
  for (size_t i = 0; i < n; ++i) {
    int hi = HexDigitValue(text[2 * i]), lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    zero = zero && out[i] == 0;
  }
  return !zero;
}

TraceID NewTraceID() { return randomId<16>(); }
SpanID NewSpanID() { return randomId<8>(); }

Span::Span(SpanData data, bool recording, std::shared_ptr<SpanProcessor> processor)
    : data_(std::move(data)), recording_(recording), processor_(std::move(processor)) {}

// A span nobody ended is finished when its last owner lets go; after an explicit End this does
// nothing.
Span::~Span() { End(); }

void Span::SetAttribute(std::string key, AttributeValue value) {
  if (!recording_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (ended_) return;
  // Setting a key again replaces its value in place instead of adding a second entry.
  for (Attribute& a : data_.attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  data_.attributes.push_back({std::move(key), std::move(value)});
}

void Span::SetStatus(StatusCode code, std::string message) {
  if (!recording_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (ended_ || data_.status == StatusCode::kOk) return;  // OK is final
  data_.status = code;
  // A message is kept only with an error; for other codes it is cleared.
  data_.status_message = code == StatusCode::kError ? std::move(message) : "";
}

void Span::End() {
  SpanData finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    // Set under the lock before the data is moved out, so of several concurrent calls only one
    // delivers the span, and later attribute or status changes are ignored.
    ended_ = true;
    if (!recording_ || !processor_) return;
    data_.end_unix_nano = unixNanoNow();
    // The span is done with its data; only its context stays readable.
    finished = std::move(data_);
    data_.context = finished.context;
  }
  // Runs after the lock is released, so the processor's work doesn't hold up other users of this
  // span.
  processor_->OnEnd(std::move(finished));
}

std::shared_ptr<TracerProvider> NewNoopTracerProvider() { return std::make_shared<NoopProvider>(); }

std::shared_ptr<TracerProvider> NewSdkTracerProvider(std::shared_ptr<SpanProcessor> processor) {
  return std::make_shared<SdkProvider>(std::move(processor));
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard<std::mutex> lock(g_providerMu);
  return providerSlot();
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard<std::mutex> lock(g_providerMu);
  // Null installs the no-op provider, so GetTracerProvider has one to return.
  providerSlot() = provider ? std::move(provider) : NewNoopTracerProvider();
  // Stored with the mutex still held, so that two concurrent calls can't leave the flag of one
  // beside the provider of the other.
  g_enabled.store(providerSlot()->Recording(), std::memory_order_release);
}

bool Enabled() { return g_enabled.load(std::memory_order_acquire); }

ScopedSpan::ScopedSpan(const std::shared_ptr<Span>& parent, std::string name, Attributes attributes) {
  // Without a recording parent span_ stays empty, and Fail and the destructor then do nothing.
  // Callers needn't test whether tracing is on.
  if (!parent || !parent->recording()) return;
  StartOptions options;
  options.parent = parent->context();
  options.attributes = std::move(attributes);
  span_ = GetTracerProvider()->GetTracer(kTracerName)->Start(std::move(name), std::move(options));
}

ScopedSpan::~ScopedSpan() {
  if (span_) span_->End();
}

void ScopedSpan::Fail(const Error& err) {
  if (span_ && !err.ok()) span_->SetStatus(StatusCode::kError, err.message());
}

}  // namespace ombrel::tracing
