/*
 * Copies BSON bytes into owned storage and renders them as JSON text through one shared helper
 * that takes the libbson writer as a parameter.
 */
#include "mongo/query/bson_doc.h"

namespace ombrel::mongo {

namespace {
// The five bytes of the empty document: length 5 (little-endian) and the terminator.
constexpr uint8_t kEmptyDocument[5] = {5, 0, 0, 0, 0};

std::string asJson(const BsonDoc& doc, char* (*writer)(const bson_t*, size_t*)) {
  bson_t b = doc.View();
  size_t len = 0;
  char* s = writer(&b, &len);
  // A null result from the writer becomes an empty string, so callers get no error.
  std::string out = s ? std::string(s, len) : std::string();
  bson_free(s);
  return out;
}
}  // namespace

BsonDoc::BsonDoc() : bytes_(std::begin(kEmptyDocument), std::end(kEmptyDocument)) {}

BsonDoc::BsonDoc(const bson_t* doc) {
  // A bson_t keeps its bytes inline or on the heap; bson_get_data resolves which.
  const uint8_t* p = bson_get_data(doc);
  bytes_.assign(p, p + doc->len);
}

std::string BsonDoc::ToCanonicalJson() const { return asJson(*this, bson_as_canonical_extended_json); }

std::string BsonDoc::ToJson() const { return asJson(*this, bson_as_relaxed_extended_json); }

}  // namespace ombrel::mongo
