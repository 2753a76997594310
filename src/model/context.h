// Context: what a handler gets with every call besides the request — the
// call's cancellation and deadline, the tenant id and the forwarded HTTP
// headers. A Context is an immutable value; With* return a derived copy.
// Copies share the cancellation state, so cancelling the gRPC call is seen by
// every copy handed down to the data source.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ombrel {

namespace tracing {
class Span;
}
class ResultMemoryShare;

// Header collection: canonical header name -> values.
using HTTPHeaders = std::map<std::string, std::vector<std::string>>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background() { return Context(); }

  // A context whose Cancelled() also asks probe (for example whether the gRPC
  // call was cancelled by the peer). probe must be safe to call from any task.
  Context WithCancelProbe(std::function<bool()> probe) const;
  // A context that ends at deadline (or at the earlier deadline it had).
  Context WithDeadline(Clock::time_point deadline) const;
  // A context that also ends when Cancel() of the returned context (or of any
  // of its copies) is called.
  Context WithCancel() const;
  Context WithTenantID(std::string tenant) const;
  // Adds one more set of headers that outgoing HTTP calls built from this
  // context would forward.
  Context WithForwardedHeaders(HTTPHeaders headers) const;

  // The call's trace span: phases of the call become its children (only while
  // tracing is on; null otherwise).
  Context WithSpan(std::shared_ptr<tracing::Span> span) const;
  const std::shared_ptr<tracing::Span>& Span() const { return span_; }
  // The call's share of the memory results in flight may hold (see
  // model/result_memory.h); null when nothing bounds it.
  Context WithResultMemory(std::shared_ptr<ResultMemoryShare> share) const;
  const std::shared_ptr<ResultMemoryShare>& ResultMemory() const { return memory_; }
  // Cancels a context made by WithCancel (and everything derived from it),
  // and runs the callbacks registered on it (OnDone) on this thread.
  void Cancel() const;

  struct DoneRegistration;
  // A callback registered by OnDone. Stop(), or the destruction, unregisters
  // it: once that returns, the callback never runs, and neither do the
  // context's probes on its behalf. Stop waits for a run of the callback or
  // a probe of this context that another thread has begun (never for any
  // other context's).
  class DoneCallback {
   public:
    DoneCallback() = default;
    explicit DoneCallback(std::shared_ptr<DoneRegistration> reg) : reg_(std::move(reg)) {}
    DoneCallback(DoneCallback&&) noexcept = default;
    DoneCallback& operator=(DoneCallback&& other) noexcept;
    ~DoneCallback() { Stop(); }
    void Stop();

   private:
    std::shared_ptr<DoneRegistration> reg_;
  };
  // Runs fn once when this context ends, until the returned callback is
  // stopped: on the thread that calls Cancel(); when the deadline passes or a
  // probe answers true (probes are asked every kProbeInterval), on a
  // process-wide watcher thread that sleeps while nothing is due; at once, on
  // this thread, when the context is already cancelled. fn must not block.
  // A context that can never end (no cancel, deadline or probe) registers
  // nothing.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;
  static constexpr std::chrono::milliseconds kProbeInterval{100};

  // True once the call was cancelled or the deadline has passed.
  bool Done() const;
  // OK while not done; "context canceled" after a cancel, "context deadline
  // exceeded" (a timeout error) once the deadline has passed.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // The tenant id; empty when none.
  const std::string& TenantID() const { return tenant_; }
  const std::vector<HTTPHeaders>& ForwardedHeaders() const { return headers_; }

 private:
  struct CancelState;
  std::vector<std::function<bool()>> probes_;
  std::vector<std::shared_ptr<CancelState>> cancels_;
  std::optional<Clock::time_point> deadline_;
  std::string tenant_;
  std::vector<HTTPHeaders> headers_;
  std::shared_ptr<tracing::Span> span_;
  std::shared_ptr<ResultMemoryShare> memory_;
};

}  // namespace ombrel
