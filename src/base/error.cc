/*
 * Errors are built here as shared nodes: a factory fills a fresh Rep and hands it over as a
 * pointer to const. Copies of an Error share that node, and its address is the error's identity.
 */
#include "base/error.h"

namespace ombrel {

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (cause.ok()) return Error();
  std::string text;
  // The 2 is for ": "; "step" around "bad number" reserves 4 + 2 + 10 = 16 bytes.
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  // Shares the cause's node, so a wrapped sentinel is still found by Is.
  rep->cause = cause;
  return Error(std::move(rep));
}

Error Error::System(int errnum, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->sys_errno = errnum;
  return Error(std::move(rep));
}

Error Error::Timeout(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->timeout = true;
  return Error(std::move(rep));
}

Error Error::Rpc(int code, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->rpc_code = code;
  return Error(std::move(rep));
}

const std::string& Error::message() const {
  // Static because a reference is returned, which must outlive the call.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

bool Error::Is(const Error& target) const {
  // Any never visits OK, so an OK target needs its own answer.
  if (target.ok()) return ok();
  return Any([&](const Error& e) { return e.rep_.get() == target.rep_.get(); });
}

}  // namespace ombrel
