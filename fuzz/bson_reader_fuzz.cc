// BsonReader against libbson's iterator: arbitrary bytes read by both, at
// every nesting level; any difference in the elements, their values or
// where the reading stops aborts. The bytes are also read with their length
// header and last byte made those of a document, so that most inputs reach
// the elements.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mongo/bson_reader_testing.h"

namespace {

void Check(const uint8_t* data, size_t size) {
  const std::string diff = ombrel::mongo::testing::CompareWithLibbson(data, size);
  if (!diff.empty()) {
    std::fprintf(stderr, "BsonReader and libbson differ: %s\n", diff.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(data, size);
  if (size >= 5) {
    // A copy of its own, so that reads past the end are caught.
    std::vector<uint8_t> doc(data, data + size);
    const uint32_t len = static_cast<uint32_t>(size);
    for (int i = 0; i < 4; ++i) doc[static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * i));
    doc.back() = 0;
    Check(doc.data(), doc.size());
  }
  return 0;
}
