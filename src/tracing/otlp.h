// Exporting spans to an OpenTelemetry collector over OTLP/gRPC, in batches.
//
// BatchSpanProcessor keeps finished spans in a bounded queue; a task of its
// own exports them when a batch is full or every few seconds. A full queue
// drops the new span and counts it; an export that fails counts its spans as
// dropped. Nothing on the calling side ever waits for the collector.
// Shutdown exports what is left, within its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tracing/trace.h"

namespace ombrel::tracing {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Error Export(const std::vector<SpanData>& spans, std::chrono::steady_clock::time_point deadline) = 0;
};

// An exporter to the TraceService of the collector at address ("host:port"),
// without transport security; resource describes this process.
std::shared_ptr<SpanExporter> NewOtlpGrpcExporter(const std::string& address, Attributes resource);

struct BatchOptions {
  size_t max_queue = 2048;
  size_t max_batch = 512;
  std::chrono::milliseconds delay{5000};
  std::chrono::milliseconds export_timeout{30000};
  // Called with the number of spans dropped (queue full or export failed),
  // from any task.
  std::function<void(size_t)> on_drop;
  // Called with an export's error, from the exporting task.
  std::function<void(const Error&)> on_export_error;
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options);
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData span) override;
  Error Shutdown(std::chrono::steady_clock::time_point deadline) override;

  // Spans dropped so far.
  size_t dropped() const;

 private:
  void run();
  void drop(size_t n);

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> queue_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_deadline_{};
  size_t dropped_ = 0;
  Error last_error_;
  std::thread worker_;
};

}  // namespace ombrel::tracing
