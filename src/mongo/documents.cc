#include "mongo/documents.h"

namespace ombrel::mongo {

std::string Doc::ToJson() const {
  bson_t b = View();
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(&b, &len);
  std::string out = s ? std::string(s, len) : std::string();
  bson_free(s);
  return out;
}

}  // namespace ombrel::mongo
