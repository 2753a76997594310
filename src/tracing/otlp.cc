/*
 * Sends finished spans to a collector in batches. OnEnd queues a span, the worker thread takes up
 * to max_batch spans at a time and exports them with the lock released, and the gRPC exporter
 * turns each batch into one request grouped by scope. Shutdown sets the stopping flag and joins
 * the worker, which empties the queue before it ends. The queue, the stop state, the drop count
 * and the last error are shared under one mutex, while the callbacks run outside it.
 */
#include "tracing/otlp.h"

#include <grpcpp/grpcpp.h>

#include <map>

#include "proto/otlp_trace.grpc.pb.h"

namespace ombrel::tracing {
namespace {

namespace otlp = opentelemetry::proto::collector::trace::v1;

void setValue(otlp::AnyValue* out, const AttributeValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out->set_string_value(*s);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out->set_int_value(*i);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out->set_bool_value(*b);
  } else if (const auto* d = std::get_if<double>(&v)) {
    out->set_double_value(*d);
  }
}

void addAttributes(google::protobuf::RepeatedPtrField<otlp::KeyValue>* out, const Attributes& attributes) {
  for (const Attribute& a : attributes) {
    otlp::KeyValue* kv = out->Add();
    kv->set_key(a.key);
    setValue(kv->mutable_value(), a.value);
  }
}

class OtlpGrpcExporter final : public SpanExporter {
 public:
  OtlpGrpcExporter(const std::string& address, Attributes resource)
      : stub_(otlp::TraceService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))),
        resource_(std::move(resource)) {}

  Error Export(const std::vector<SpanData>& spans, std::chrono::steady_clock::time_point deadline) override {
    otlp::ExportTraceServiceRequest req;
    otlp::ResourceSpans* rs = req.add_resource_spans();
    addAttributes(rs->mutable_resource()->mutable_attributes(), resource_);
    // Finds the group already added for a scope name, so spans of scopes a, b, a give two groups.
    // The pointers stay valid as groups are added, because a repeated message field doesn't move
    // its elements.
    std::map<std::string, otlp::ScopeSpans*> scopes;
    for (const SpanData& s : spans) {
      otlp::ScopeSpans*& scope = scopes[s.scope];
      if (scope == nullptr) {
        scope = rs->add_scope_spans();
        scope->mutable_scope()->set_name(s.scope);
      }
      otlp::Span* out = scope->add_spans();
      out->set_trace_id(s.context.trace_id.data(), s.context.trace_id.size());
      out->set_span_id(s.context.span_id.data(), s.context.span_id.size());
      out->set_trace_state(s.context.trace_state);
      // A parent id of all zero bytes marks a root span, and the field is then left out of the
      // message.
      bool root = true;
      for (uint8_t b : s.parent_span_id) root = root && b == 0;
      if (!root) out->set_parent_span_id(s.parent_span_id.data(), s.parent_span_id.size());
      out->set_name(s.name);
      out->set_kind(static_cast<otlp::Span::SpanKind>(static_cast<int>(s.kind)));
      out->set_start_time_unix_nano(s.start_unix_nano);
      out->set_end_time_unix_nano(s.end_unix_nano);
      addAttributes(out->mutable_attributes(), s.attributes);
      out->mutable_status()->set_code(static_cast<otlp::Status::StatusCode>(static_cast<int>(s.status)));
      out->mutable_status()->set_message(s.status_message);
      out->set_flags(s.context.flags);
    }
    grpc::ClientContext ctx;
    // The time left on the steady clock is added to the current wall time: with 30 s left, the
    // call expires 30 s from now. A deadline already passed gives one in the past.
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         deadline - std::chrono::steady_clock::now()));
    otlp::ExportTraceServiceResponse resp;
    grpc::Status st = stub_->Export(&ctx, req, &resp);
    if (!st.ok()) return Error::New("traces export: " + st.error_message());
    return Error();
  }

 private:
  std::unique_ptr<otlp::TraceService::Stub> stub_;
  Attributes resource_;
};

}  // namespace

std::shared_ptr<SpanExporter> NewOtlpGrpcExporter(const std::string& address, Attributes resource) {
  return std::make_shared<OtlpGrpcExporter>(address, std::move(resource));
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(std::move(options)) {
  // With a batch size of zero the worker would take no spans from a filled queue and loop without
  // ever emptying it.
  if (options_.max_batch == 0) options_.max_batch = 1;
  worker_ = std::thread([this] { run(); });
}

// The deadline is the present moment, so batches the worker takes after this are counted as
// dropped, not exported. After an earlier Shutdown this does nothing.
BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(std::chrono::steady_clock::now()); }

void BatchSpanProcessor::OnEnd(SpanData span) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_ && queue_.size() < options_.max_queue) {
      queue_.push_back(std::move(span));
      if (queue_.size() >= options_.max_batch) cv_.notify_one();
      return;
    }
    ++dropped_;
  }
  // Called after the lock is released, so the callback can call dropped() without deadlock.
  if (options_.on_drop) options_.on_drop(1);
}

void BatchSpanProcessor::drop(size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped_ += n;
  }
  if (options_.on_drop) options_.on_drop(n);
}

size_t BatchSpanProcessor::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void BatchSpanProcessor::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait_for(lock, options_.delay, [&] { return stopping_ || queue_.size() >= options_.max_batch; });
    if (queue_.empty()) {
      // The worker ends only on an empty queue, so a stop still works through the rest: 1200 spans
      // with max_batch 512 go as 512, 512 and 176.
      if (stopping_) return;
      continue;
    }
    size_t n = std::min(queue_.size(), options_.max_batch);
    std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
    auto deadline = std::chrono::steady_clock::now() + options_.export_timeout;
    if (stopping_) deadline = std::min(deadline, stop_deadline_);
    bool late = stopping_ && std::chrono::steady_clock::now() >= stop_deadline_;
    lock.unlock();
    Error err = late ? Error::New("traces export: shut-down deadline passed") : exporter_->Export(batch, deadline);
    if (!err.ok()) {
      drop(batch.size());
      if (options_.on_export_error) options_.on_export_error(err);
    }
    lock.lock();
    if (!err.ok()) last_error_ = err;
  }
}

Error BatchSpanProcessor::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return Error();
    stopping_ = true;
    stop_deadline_ = deadline;
    // Forgets failures of earlier exports, so Shutdown reports only an error recorded from here
    // on.
    last_error_ = Error();
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

}  // namespace ombrel::tracing
