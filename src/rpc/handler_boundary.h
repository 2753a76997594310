// The boundary every gRPC handler body runs inside.
//
// No exception may leave a handler (gRPC would turn it into an anonymous
// UNKNOWN status and hide the cause):
// - a ProgrammingError means the plugin's own invariants are broken; the
//   fixed message is logged as one Error record and the process ends with
//   status 2, as any other programming error would end it;
// - any other exception (for example an allocation failure on a huge
//   request) fails only that call, with INTERNAL "internal error"; its text
//   is logged.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <exception>

#include "base/check.h"
#include "observe/logger.h"

namespace ombrel::runtime {

template <typename Fn>
grpc::Status GuardHandler(std::string_view method, Fn&& body) noexcept {
  try {
    return body();
  } catch (const ProgrammingError& e) {
    log::Default()->Error(e.what());
    std::_Exit(2);
  } catch (const std::exception& e) {
    log::Default()->Error("handler failed", {"method", method, "error", e.what()});
  } catch (...) {
    log::Default()->Error("handler failed", {"method", method, "error", "unknown exception"});
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
}

}  // namespace ombrel::runtime
