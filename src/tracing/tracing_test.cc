/*
 * Feeds headers to the propagators and checks the span context and baggage that come out, then
 * drives spans through the SDK and no-op providers. Headers travel from a map through MapCarrier
 * into a fresh Extracted. Spans travel from startSpan through End to a BatchSpanProcessor, which
 * passes batches to RecordingExporter. The SDK tests look at exported batches and final drop
 * totals after Shutdown, because that call flushes what is still queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "tracing/otlp.h"
#include "tracing/propagation.h"
#include "tracing/trace.h"

namespace ombrel::tracing {
namespace {

// The ids are lower case and full length, 32 and 16 hex digits, because the tests compare them
// directly with what Hex returns for 16 and 8 bytes.
constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kSpan[] = "00f067aa0ba902b7";

// Starts from an empty Extracted on each call, so no context or baggage is carried from one table
// row to the next.
Extracted extract(const std::shared_ptr<TextMapPropagator>& p, std::map<std::string, std::string> md) {
  Extracted e;
  p->Extract(MapCarrier(std::move(md)), e);
  return e;
}

TEST(Propagation, TraceContextHeaders) {
  struct Case {
    const char* name;
    std::string traceparent;
    bool valid;
    bool sampled;
  };
  // The id part is 32 + 1 + 16 = 49 characters. With "00-" before it and "-01" after it the header
  // is 55 long, the exact length for version 00; the "short" row, without flags, has 52.
  const std::string id = std::string(kTrace) + "-" + kSpan;
  const Case cases[] = {
      {"sampled", "00-" + id + "-01", true, true},
      {"not sampled", "00-" + id + "-00", true, false},
      {"other flag bits ignored", "00-" + id + "-03", true, true},
      {"a later version may add fields", "01-" + id + "-01-what-ever", true, true},
      {"version 00 is exactly 55 long", "00-" + id + "-01-x", false, false},
      {"version ff is invalid", "ff-" + id + "-01", false, false},
      {"upper-case hex", "00-" + std::string("4BF92F3577B34DA6A3CE929D0E0E4736-") + kSpan + "-01", false, false},
      {"zero trace id", "00-" + std::string(32, '0') + "-" + kSpan + "-01", false, false},
      {"zero span id", "00-" + std::string(kTrace) + "-" + std::string(16, '0') + "-01", false, false},
      {"short", "00-" + std::string(kTrace) + "-" + kSpan, false, false},
      {"garbage", "not a header at all, but long enough to pass the length check!!", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extracted e = extract(NewTraceContextPropagator(), {{"traceparent", c.traceparent}, {"tracestate", "k=v"}});
    EXPECT_EQ(e.span.valid(), c.valid);
    // A rejected header promises nothing but an invalid context, so the ids, flags and trace state
    // are not compared for it.
    if (!c.valid) continue;
    EXPECT_EQ(Hex(e.span.trace_id), kTrace);
    EXPECT_EQ(Hex(e.span.span_id), kSpan);
    EXPECT_EQ(e.span.sampled(), c.sampled);
    EXPECT_TRUE(e.span.remote);
    EXPECT_EQ(e.span.trace_state, "k=v");
  }
}

TEST(Propagation, JaegerHeaders) {
  struct Case {
    const char* name;
    std::string header;
    std::string trace;  // empty: invalid
    std::string span;
    bool sampled;
  };
  // Short ids are filled with zeros on the left: "abc" becomes 29 zeros and "abc", 32 digits in
  // all. In the last part 1 means sampled, and 2 (debug) must come out as sampled too. A trace id
  // of 33 digits is refused, not cut.
  const Case cases[] = {
      {"full ids", std::string(kTrace) + ":" + kSpan + ":0:1", kTrace, kSpan, true},
      {"short ids are padded", "abc:de:0:0", std::string(29, '0') + "abc", std::string(14, '0') + "de", false},
      {"debug implies sampled", std::string(kTrace) + ":" + kSpan + ":0:2", kTrace, kSpan, true},
      {"url-encoded", std::string(kTrace) + "%3A" + kSpan + "%3A0%3A1", kTrace, kSpan, true},
      {"upper-case hex", "ABC:DE:0:1", std::string(29, '0') + "abc", std::string(14, '0') + "de", true},
      {"three parts", std::string(kTrace) + ":" + kSpan + ":1", "", "", false},
      {"zero trace id", "0:" + std::string(kSpan) + ":0:1", "", "", false},
      {"trace id too long", std::string(kTrace) + "0:" + kSpan + ":0:1", "", "", false},
      {"not hex", "xyz:" + std::string(kSpan) + ":0:1", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extracted e = extract(NewJaegerPropagator(), {{"uber-trace-id", c.header}, {"uberctx-user", "a%20b"}});
    // Checked before the validity test and for every row: baggage comes from its own header and
    // must be read, and percent-decoded, even when the trace header is rejected.
    EXPECT_EQ(e.baggage["user"], "a b");
    EXPECT_EQ(e.span.valid(), !c.trace.empty());
    if (c.trace.empty()) continue;
    EXPECT_EQ(Hex(e.span.trace_id), c.trace);
    EXPECT_EQ(Hex(e.span.span_id), c.span);
    EXPECT_EQ(e.span.sampled(), c.sampled);
  }
}

TEST(Propagation, BaggageAndCompositeOrder) {
  // One header covers four rules: %20 is decoded, the property after ";" is dropped, spaces around
  // key and value are trimmed, and "bad", which has no "=", is skipped without spoiling the other
  // entries.
  Extracted e = extract(NewBaggagePropagator(), {{"baggage", "user=al%20ice;prop=1, tenant = 7 ,bad"}});
  EXPECT_EQ(e.baggage, (std::map<std::string, std::string>{{"tenant", "7"}, {"user", "al ice"}}));

  // Both headers: the later format in the list wins.
  std::map<std::string, std::string> both = {{"traceparent", "00-" + std::string(kTrace) + "-" + kSpan + "-01"},
                                             {"uber-trace-id", "1:2:0:1"}};
  Extracted jaegerLast = extract(NewCompositePropagator({NewTraceContextPropagator(), NewJaegerPropagator()}), both);
  EXPECT_EQ(Hex(jaegerLast.span.trace_id), std::string(31, '0') + "1");
  Extracted w3cLast = extract(NewCompositePropagator({NewJaegerPropagator(), NewTraceContextPropagator()}), both);
  EXPECT_EQ(Hex(w3cLast.span.trace_id), kTrace);
  // A format that finds nothing leaves the earlier one's context.
  Extracted only = extract(NewCompositePropagator({NewTraceContextPropagator(), NewJaegerPropagator()}),
                           {{"traceparent", both["traceparent"]}});
  EXPECT_EQ(Hex(only.span.trace_id), kTrace);
}

// Collects exported batches; can be told to fail or to block.
class RecordingExporter final : public SpanExporter {
 public:
  // The wait releases mu, so a test can change the flags while an export hangs. If block is still
  // set at the deadline the export fails; otherwise fail is looked at. A failed export stores
  // nothing in batches.
  Error Export(const std::vector<SpanData>& spans, std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, deadline, [&] { return !block; });
    if (block) return Error::New("deadline");
    if (fail) return Error::New("collector down");
    batches.push_back(spans);
    return Error();
  }
  // Guards the fields below while an export may be running. To release a blocked export, change
  // block under mu and then notify cv.
  std::mutex mu;
  std::condition_variable cv;
  bool fail = false;
  bool block = false;
  std::vector<std::vector<SpanData>> batches;
};

// The default parent has all-zero ids and so is not valid, which makes the span a root.
std::shared_ptr<Span> startSpan(TracerProvider& p, const std::string& name, SpanContext parent = {}) {
  StartOptions o;
  o.parent = parent;
  return p.GetTracer("test")->Start(name, o);
}

TEST(Sdk, ParentBasedSamplingAndIds) {
  auto exporter = std::make_shared<RecordingExporter>();
  BatchOptions options;
  // One hour, far longer than the test runs, so the timer cannot split the spans into several
  // batches before Shutdown flushes them.
  options.delay = std::chrono::milliseconds(3600000);
  auto processor = std::make_shared<BatchSpanProcessor>(exporter, options);
  auto provider = NewSdkTracerProvider(processor);

  auto root = startSpan(*provider, "root");
  EXPECT_TRUE(root->recording());
  EXPECT_TRUE(root->context().valid());
  auto child = startSpan(*provider, "child", root->context());
  EXPECT_EQ(child->context().trace_id, root->context().trace_id);
  EXPECT_NE(child->context().span_id, root->context().span_id);

  // Keeps the root's ids and clears just the flags: a valid parent that was not sampled, which the
  // child must follow instead of being sampled as a root would be.
  SpanContext unsampled = root->context();
  unsampled.flags = 0;
  auto skipped = startSpan(*provider, "skipped", unsampled);
  EXPECT_FALSE(skipped->recording());
  EXPECT_TRUE(skipped->context().valid());
  EXPECT_FALSE(skipped->context().sampled());

  child->SetStatus(StatusCode::kError, "boom");
  child->End();
  child->End();  // once only
  skipped->End();
  root->End();
  // Nothing is exported before the batch delay; shut-down flushes.
  EXPECT_TRUE(provider->Shutdown(std::chrono::seconds(5)).ok());
  ASSERT_EQ(exporter->batches.size(), 1u);
  const auto& batch = exporter->batches[0];
  // Two spans, although three were started: the unsampled one is never handed on, and the second
  // End of child adds nothing. They come in the order they ended, so child is before root.
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].name, "child");
  EXPECT_EQ(batch[0].parent_span_id, root->context().span_id);
  EXPECT_EQ(batch[0].status, StatusCode::kError);
  EXPECT_EQ(batch[0].status_message, "boom");
  EXPECT_EQ(batch[1].name, "root");
  EXPECT_EQ(batch[1].scope, "test");
  EXPECT_GE(batch[1].end_unix_nano, batch[1].start_unix_nano);
}

TEST(Sdk, FullQueueAndFailedExportsDropAndCount) {
  auto exporter = std::make_shared<RecordingExporter>();
  exporter->block = true;
  // Atomic because on_drop may add from whichever thread drops spans. It is declared before the
  // processor, so it outlives the callback that refers to it.
  std::atomic<size_t> counted{0};
  BatchOptions options;
  // With 2 spans held by the hanging export and 4 in the queue, at most 6 of the 20 are kept, so
  // at least 20 - 6 = 14 must be dropped by the time the loop ends.
  options.max_queue = 4;
  options.max_batch = 2;
  options.delay = std::chrono::milliseconds(10);
  options.on_drop = [&](size_t n) { counted += n; };
  auto processor = std::make_shared<BatchSpanProcessor>(exporter, options);
  auto provider = NewSdkTracerProvider(processor);

  // The exporter hangs on the first batch; ending spans never waits for it.
  for (int i = 0; i < 20; ++i) startSpan(*provider, "s" + std::to_string(i))->End();
  EXPECT_GE(processor->dropped(), 14u);
  {
    // Both flags change under one lock, so the woken export cannot see block cleared without fail
    // set, which would let a batch through and break the total of 20.
    std::lock_guard<std::mutex> lock(exporter->mu);
    exporter->block = false;
    exporter->fail = true;
  }
  exporter->cv.notify_all();
  // The shut-down's own flush fails, unless the exporter thread already
  // took (and lost) the rest of the queue: either way nothing arrives.
  (void)provider->Shutdown(std::chrono::seconds(5));
  // Every span was dropped: by the full queue or by the failing collector.
  EXPECT_EQ(processor->dropped(), 20u);
  EXPECT_EQ(counted.load(), 20u);
  // Spans ending after shut-down are dropped too.
  startSpan(*provider, "late")->End();
  EXPECT_EQ(processor->dropped(), 21u);
}

TEST(Sdk, NoopProviderRecordsNothing) {
  auto provider = NewNoopTracerProvider();
  auto span = startSpan(*provider, "x");
  EXPECT_FALSE(span->recording());
  EXPECT_FALSE(span->context().valid());
  // A zero timeout must still succeed, since there is nothing to flush.
  EXPECT_TRUE(provider->Shutdown(std::chrono::milliseconds(0)).ok());
  // A scoped child of nothing is nothing.
  ScopedSpan child(nullptr, "phase");
  EXPECT_EQ(child.span(), nullptr);
}

}  // namespace
}  // namespace ombrel::tracing
