// Result documents as owned raw BSON.
//
// Docs keeps every document of a result back to back in one contiguous byte
// buffer (each document is its own complete BSON image: int32 length, elements,
// trailing zero) plus the offset of each. Later stages discover columns by
// walking the BSON directly, so no per-document map is ever built; a Doc is a
// view into the buffer, valid while its Docs lives and is not appended to.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ombrel::mongo {

// The deepest nesting of documents and arrays below a result document's top
// level that the plugin takes (MongoDB's own documents nest at most 100
// levels). The converters recurse once per level, so this bounds their stack.
inline constexpr int kMaxDocumentDepth = 100;

// True when the BSON image (validated) nests documents and arrays at most
// maxDepth levels below its top level. Walks without recursion.
bool WithinDepth(const uint8_t* data, uint32_t size, int maxDepth = kMaxDocumentDepth);

// The key of the element iter is positioned on.
inline std::string_view KeyOf(const bson_iter_t& iter) { return {bson_iter_key(&iter), bson_iter_key_len(&iter)}; }

class Doc {
 public:
  Doc(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}
  const uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }
  // A read-only bson_t over the bytes (no copy). The bytes were validated
  // by the driver when they arrived.
  bson_t View() const {
    bson_t b;
    bson_init_static(&b, data_, size_);
    return b;
  }
  // Relaxed Extended JSON, for diagnostics and tests.
  std::string ToJson() const;

 private:
  const uint8_t* data_;
  uint32_t size_;
};

class Docs {
 public:
  size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  Doc operator[](size_t docIdx) const {
    size_t begin = offsets_[docIdx];
    size_t end = docIdx + 1 < offsets_.size() ? offsets_[docIdx + 1] : bytes_.size();
    return Doc(bytes_.data() + begin, static_cast<uint32_t>(end - begin));
  }
  // Appends a copy of doc's bytes.
  void Append(const bson_t* doc) {
    offsets_.push_back(bytes_.size());
    const uint8_t* p = bson_get_data(doc);
    bytes_.insert(bytes_.end(), p, p + doc->len);
  }
  // The total bytes held.
  size_t byte_size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> offsets_;
};

// Receives the documents of a result one at a time, as the cursor delivers
// them: a document is valid only during the call (the driver releases its
// batch once the next one is fetched).
class DocSink {
 public:
  virtual ~DocSink() = default;
  // An error stops the reading; it becomes the operation's error.
  virtual Error Add(const bson_t& doc) = 0;
  // About docs more documents come in one batch, as far as the cursor can
  // tell (the size it asked the server for): a hint for sizing storage.
  virtual void Expect(size_t docs) { (void)docs; }
};

// A sink that keeps a copy of every document.
class DocsSink final : public DocSink {
 public:
  Error Add(const bson_t& doc) override {
    docs.Append(&doc);
    return Error();
  }
  Docs docs;
};

}  // namespace ombrel::mongo
