// What the frame builder keeps of earlier rows for columns discovered later.
//
// A member that held a document at a path without a column may turn into a
// column's cells when a later document holds a value there; a document that
// took the slow path (an irregular or repeated key) is read again by name.
// Most kept documents are given back exactly by the cells their members
// wrote (see ExactIn): those rows keep only the shape of their documents
// (keys, types and the column of each value, in order), shared by every row
// of that shape, and consecutive rows of one shape are one entry. The others
// keep a complete BSON image.
#pragma once

#include <bson/bson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/pod_buffer.h"
#include "mongo/convert/cells_internal.h"

namespace ombrel::mongo::convert_internal {

// A shape: per member its BSON type, key and NUL, then for a document its
// members and a NUL, for a value the 4-byte index of its column. Written as
// the walk goes, so a member costs one bound check and two copies.
class ShapeWriter {
 public:
  void Clear() { size_ = 0; }
  void BeginDocument(const char* key, uint32_t klen) { Member(BSON_TYPE_DOCUMENT, key, klen, 0); }
  void EndDocument() {
    *Room(1) = '\0';
    size_ += 1;
  }
  void Value(bson_type_t t, const char* key, uint32_t klen, uint32_t column) {
    char* p = Member(t, key, klen, sizeof column);
    std::memcpy(p, &column, sizeof column);
    size_ += sizeof column;
  }
  std::string_view shape() const { return {buf_.data(), size_}; }

 private:
  // Writes the member's type, key and NUL with room for extra bytes after
  // them; returns where those go.
  char* Member(bson_type_t t, const char* key, uint32_t klen, size_t extra) {
    char* p = Room(size_t{klen} + 2 + extra);
    p[0] = static_cast<char>(t);
    std::memcpy(p + 1, key, klen);
    p[1 + klen] = '\0';
    size_ += size_t{klen} + 2;
    return p + klen + 2;
  }
  char* Room(size_t n) {
    if (size_ + n > buf_.size()) [[unlikely]]
      buf_.resize(std::max(buf_.size() * 2, size_ + n + 64));
    return buf_.data() + size_;
  }
  std::string buf_;
  size_t size_ = 0;
};

class KeptDocuments {
 public:
  // Keeps row as a document of shape; false when the shapes kept are at
  // their bound (the caller keeps an image instead).
  bool KeepShape(size_t row, std::string_view shape);
  // Keeps the image of row: the BSON document data.
  void KeepImage(size_t row, const uint8_t* data, size_t len);
  // Keeps the image of row made of the elements elementOf gives of each
  // item of items, as they came.
  template <class Items, class ElementOf>
  void KeepElements(size_t row, const Items& items, ElementOf elementOf);

  // Calls visit(doc, r) for the kept documents of the rows r before row, in
  // row order, the documents of shapes rebuilt from the cells of columns.
  // visit returns whether doc held what it looks for; the documents of a
  // shape whose first did not are skipped (that depends on the keys and
  // types alone).
  template <class Visit>
  void ForEachBefore(size_t row, const std::vector<Column>& columns, Visit visit) const;

  size_t HeldBytes() const { return kept_.held_bytes() + rows_.held_bytes() + shapeBytes_; }

 private:
  static constexpr uint64_t kShape = uint64_t{1} << 63;
  // Beyond these, rows of new shapes keep images.
  static constexpr size_t kMaxShapes = 4096;
  static constexpr size_t kMaxShapeBytes = size_t{1} << 20;
  struct KeptRow {
    uint32_t row;    // the first row
    uint32_t rows;   // the rows from there of one shape; 1 for an image
    uint64_t where;  // the image's offset in kept_, or kShape | shape index
  };

  // Appends to out the members that shape describes from pos (up to its end
  // or the NUL that closes a document), with row's cells.
  static void Rebuild(const std::string& shape, size_t& pos, size_t row, const std::vector<Column>& columns,
                      bson_t* out);

  PodBuffer<uint8_t> kept_;
  PodBuffer<KeptRow> rows_;
  std::vector<std::string> shapes_;
  struct ShapeHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, ShapeHash, std::equal_to<>> shapeIndex_;
  size_t shapeBytes_ = 0;
  uint32_t lastShape_ = 0;
};

template <class Items, class ElementOf>
void KeptDocuments::KeepElements(size_t row, const Items& items, ElementOf elementOf) {
  const size_t offset = kept_.size();
  rows_.push_back(KeptRow{static_cast<uint32_t>(row), 1, offset}, Growth::kQuarter);
  const uint8_t zeroLength[4] = {0, 0, 0, 0};
  kept_.append(zeroLength, 4, Growth::kQuarter);
  for (const auto& item : items) {
    const bson_iter_t& e = elementOf(item);
    kept_.append(e.raw + e.off, e.next_off - e.off, Growth::kQuarter);
  }
  kept_.push_back(0, Growth::kQuarter);
  uint32_t len = BSON_UINT32_TO_LE(static_cast<uint32_t>(kept_.size() - offset));
  std::memcpy(kept_.data() + offset, &len, 4);
}

template <class Visit>
void KeptDocuments::ForEachBefore(size_t row, const std::vector<Column>& columns, Visit visit) const {
  // Per shape: whether its documents hold what visit looks for (-1: unknown).
  std::vector<int8_t> shapeHolds(shapes_.size(), -1);
  bson_t rebuilt = BSON_INITIALIZER;
  for (const KeptRow& k : rows_) {
    if (k.row >= row) break;
    if ((k.where & kShape) == 0) {
      uint32_t len;
      std::memcpy(&len, kept_.data() + k.where, 4);
      bson_t b;
      if (bson_init_static(&b, kept_.data() + k.where, BSON_UINT32_FROM_LE(len))) visit(b, size_t{k.row});
      continue;
    }
    const size_t shape = static_cast<size_t>(k.where & ~kShape);
    if (shapeHolds[shape] == 0) continue;
    for (size_t r = k.row; r < size_t{k.row} + k.rows && r < row; ++r) {
      bson_reinit(&rebuilt);
      size_t pos = 0;
      Rebuild(shapes_[shape], pos, r, columns, &rebuilt);
      const bool held = visit(static_cast<const bson_t&>(rebuilt), r);
      shapeHolds[shape] = held ? 1 : 0;
      if (!held) break;
    }
  }
  bson_destroy(&rebuilt);
}

}  // namespace ombrel::mongo::convert_internal
