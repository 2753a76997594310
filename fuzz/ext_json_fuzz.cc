// The Extended JSON argument reader, as a document and as a list, in both
// member orders; what it reads is written back as Extended JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mongo/query/ext_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel::mongo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (DocOrder order : {DocOrder::kOrdered, DocOrder::kUnordered}) {
    auto doc = ReadExtJsonDocument(text, order);
    if (doc.ok()) (void)doc->ToCanonicalJson();
    auto list = ReadExtJsonDocumentList(text, order);
    (void)list;
  }
  return 0;
}
