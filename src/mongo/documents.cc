#include "mongo/documents.h"

namespace ombrel::mongo {

bool WithinDepth(const uint8_t* data, uint32_t size, int maxDepth) {
  // Each level costs at least 7 bytes (type, empty key, length, terminator),
  // so a small document cannot be too deep: most results skip the walk.
  if (size / 7 <= static_cast<uint32_t>(maxDepth)) return true;
  bson_t top;
  if (!bson_init_static(&top, data, size)) return false;
  // bson_iter_t is declared over-aligned through its typedef, which a
  // template argument loses; a struct around it keeps the alignment, so the
  // vector allocates it aligned.
  struct Level {
    bson_iter_t it;
  };
  std::vector<Level> stack(1);
  if (!bson_iter_init(&stack[0].it, &top)) return false;
  while (!stack.empty()) {
    bson_iter_t& it = stack.back().it;
    if (!bson_iter_next(&it)) {
      stack.pop_back();
      continue;
    }
    bson_type_t t = bson_iter_type(&it);
    if (t != BSON_TYPE_DOCUMENT && t != BSON_TYPE_ARRAY) continue;
    if (static_cast<int>(stack.size()) > maxDepth) return false;
    Level child;
    if (!bson_iter_recurse(&it, &child.it)) return false;
    stack.push_back(child);
  }
  return true;
}

std::string Doc::ToJson() const {
  bson_t b = View();
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(&b, &len);
  std::string out = s ? std::string(s, len) : std::string();
  bson_free(s);
  return out;
}

}  // namespace ombrel::mongo
