// Error values and results.
//
// An Error is either OK (a null pointer, so the success path costs nothing) or
// a message text with an optional wrapped cause. Messages read outer to inner:
// a layer that passes an error up wraps it with a short lower-case context,
// "setup tracer: <cause text>", and the cause stays reachable through Cause().
//
// An error may also carry the operating-system error number it came from and a
// timeout flag; callers that derive statuses walk the chain and look at those.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ombrel {

class [[nodiscard]] Error {
 public:
  // OK.
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string message);
  // "context: <cause text>", keeping cause reachable. Wrapping OK gives OK.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose full text is message (which already contains the cause's
  // text where the format placed it) and whose cause is cause.
  static Error WithCause(std::string message, const Error& cause);
  // An operating-system error: errnum is kept for status derivation.
  static Error System(int errnum, std::string message);
  // An error that reports a timeout.
  static Error Timeout(std::string message);
  // An error that the gRPC layer reports with this status code (the numbers
  // of the gRPC status codes, e.g. 12 for UNIMPLEMENTED) instead of UNKNOWN.
  static Error Rpc(int code, std::string message);

  bool ok() const { return rep_ == nullptr; }
  // The text; empty for OK.
  const std::string& message() const;
  // The wrapped error; OK when there is none.
  Error Cause() const;
  // The operating-system error number carried by this error itself (0: none).
  int sys_errno() const;
  bool timeout() const;
  // The gRPC status code carried by this error itself (0: none).
  int rpc_code() const;

  // True if this error or any error in its cause chain satisfies pred.
  template <typename Pred>
  bool Any(Pred&& pred) const;
  // True if target (a sentinel made once with New) is in the chain.
  bool Is(const Error& target) const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string message;
  Error cause;
  int sys_errno = 0;
  bool timeout = false;
  int rpc_code = 0;
};

inline int Error::sys_errno() const { return rep_ ? rep_->sys_errno : 0; }
inline bool Error::timeout() const { return rep_ && rep_->timeout; }
inline int Error::rpc_code() const { return rep_ ? rep_->rpc_code : 0; }

template <typename Pred>
bool Error::Any(Pred&& pred) const {
  for (Error e = *this; !e.ok(); e = e.rep_->cause) {
    if (pred(e)) return true;
  }
  return false;
}

// Either a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: must not be OK

  bool ok() const { return v_.index() == 0; }
  const Error& error() const {
    static const Error kOk;
    return ok() ? kOk : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace ombrel

#define OMBREL_CONCAT_INNER_(a, b) a##b
#define OMBREL_CONCAT_(a, b) OMBREL_CONCAT_INNER_(a, b)

// Returns the error of expr (an Error) from the enclosing function if not OK.
#define OMBREL_RETURN_IF_ERROR(expr)                 \
  do {                                               \
    ::ombrel::Error ombrel_err_ = (expr);            \
    if (!ombrel_err_.ok()) return ombrel_err_;       \
  } while (0)

// Evaluates expr (a Result<T>); on error returns it, else moves the value into lhs.
#define OMBREL_ASSIGN_OR_RETURN(lhs, expr)                                 \
  auto OMBREL_CONCAT_(ombrel_res_, __LINE__) = (expr);                     \
  if (!OMBREL_CONCAT_(ombrel_res_, __LINE__).ok())                         \
    return OMBREL_CONCAT_(ombrel_res_, __LINE__).error();                  \
  lhs = std::move(OMBREL_CONCAT_(ombrel_res_, __LINE__)).value()
