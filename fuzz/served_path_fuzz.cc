// The served path of a query's result, differentially: the input chooses a
// result (documents of every shape, up to several hundred thousand rows, a
// sort, a limit, facets); the result goes through the builder in cursor
// batches, the frame finishing, the Arrow pieces and the wire bytes gRPC
// sends, which are parsed back and read back, and must equal the reference
// conversion encoded by the plain Arrow writer, byte for byte and cell for
// cell. OMBREL_SERVED_MAX_ROWS caps the rows (default 300,000).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mongo/exec/served_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel::mongo::testing;
  static const size_t maxRows = [] {
    const char* v = std::getenv("OMBREL_SERVED_MAX_ROWS");
    return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : size_t{300000};
  }();
  ServedCase c = CaseFromBytes(data, size, maxRows);
  std::string diff = CheckServed(c);
  if (!diff.empty()) {
    std::fprintf(stderr, "served result differs: %s\ncase: %s\n", diff.c_str(), c.describe.c_str());
    std::abort();
  }
  return 0;
}
