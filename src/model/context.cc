#include "model/context.h"

namespace ombrel {

namespace {
std::atomic<void (*)()> cancelHook{nullptr};
}  // namespace

void Context::SetCancelHook(void (*hook)()) { cancelHook.store(hook, std::memory_order_release); }

Context Context::WithCancelProbe(std::function<bool()> probe) const {
  Context c = *this;
  c.probes_.push_back(std::move(probe));
  return c;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithCancel() const {
  Context c = *this;
  c.cancels_.push_back(std::make_shared<CancelState>());
  return c;
}

Context Context::WithTenantID(std::string tenant) const {
  Context c = *this;
  c.tenant_ = std::move(tenant);
  return c;
}

Context Context::WithSpan(std::shared_ptr<tracing::Span> span) const {
  Context c = *this;
  c.span_ = std::move(span);
  return c;
}

Context Context::WithResultMemory(std::shared_ptr<ResultMemoryShare> share) const {
  Context c = *this;
  c.memory_ = std::move(share);
  return c;
}

Context Context::WithForwardedHeaders(HTTPHeaders headers) const {
  Context c = *this;
  c.headers_.push_back(std::move(headers));
  return c;
}

void Context::Cancel() const {
  if (cancels_.empty()) return;
  cancels_.back()->cancelled.store(true, std::memory_order_release);
  if (auto hook = cancelHook.load(std::memory_order_acquire)) hook();
}

Error Context::Err() const {
  for (const auto& s : cancels_) {
    if (s->cancelled.load(std::memory_order_acquire)) return Error::New("context canceled");
  }
  for (const auto& p : probes_) {
    if (p()) return Error::New("context canceled");
  }
  if (deadline_ && Clock::now() >= *deadline_) return Error::Timeout("context deadline exceeded");
  return Error();
}

bool Context::Done() const { return !Err().ok(); }

}  // namespace ombrel
