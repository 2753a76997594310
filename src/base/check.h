// Programming errors: misuse by calling code (a missing callback, a cell of the
// wrong kind, an index outside a field). They are not error values: they throw
// the one ProgrammingError exception carrying a fixed message, which ends the
// process unless a boundary (a test, a gRPC handler wrapper) catches it.
// If user input can trigger a condition, it is not a programming error.
#pragma once

#include <stdexcept>
#include <string>

namespace ombrel {

class ProgrammingError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] inline void Panic(const std::string& message) { throw ProgrammingError(message); }

}  // namespace ombrel

#define OMBREL_CHECK(cond, message)          \
  do {                                       \
    if (!(cond)) ::ombrel::Panic(message);   \
  } while (0)
