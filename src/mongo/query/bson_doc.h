// BsonDoc: one owned BSON document.
//
// The parser hands its documents (arguments, sort specifications, pipeline
// stages) to the executor by value, so they own their bytes: a complete BSON
// image (int32 length, elements, trailing zero) in a vector. A bson_t is not
// used as the owner because a heap-grown bson_t points into itself and cannot
// be moved or copied bytewise.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel::mongo {

class BsonDoc {
 public:
  // The empty document.
  BsonDoc();
  // A copy of doc's bytes.
  explicit BsonDoc(const bson_t* doc);

  const uint8_t* data() const { return bytes_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  // True when the document has no members.
  bool empty() const { return bytes_.size() <= 5; }

  // A read-only bson_t over the bytes (no copy), valid while this lives and
  // is not assigned to.
  bson_t View() const {
    bson_t b;
    bson_init_static(&b, bytes_.data(), bytes_.size());
    return b;
  }

  // Canonical Extended JSON: every number shows its BSON type, so tests can
  // tell an int32 1 from an int64 or a double.
  std::string ToCanonicalJson() const;
  // Relaxed Extended JSON, for messages and logs.
  std::string ToJson() const;

  friend bool operator==(const BsonDoc& a, const BsonDoc& b) { return a.bytes_ == b.bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace ombrel::mongo
