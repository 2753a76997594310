/*
 * Stores each earlier row as a shared shape or a byte image and turns shapes back into BSON. Both
 * keepers append to one row list, which the reader stops scanning at the first later row, so rows
 * must arrive in ascending order. Rebuild takes values from column cells through the indices held
 * in the shape.
 */
#include "mongo/convert/kept_internal.h"

namespace ombrel::mongo::convert_internal {

bool KeptDocuments::KeepShape(size_t row, std::string_view shape) {
  // A run of like documents skips the hash lookup; the size test covers the empty start.
  if (lastShape_ >= shapes_.size() || shapes_[lastShape_] != shape) {
    auto found = shapeIndex_.find(shape);
    if (found != shapeIndex_.end()) {
      lastShape_ = found->second;
    } else if (shapes_.size() < kMaxShapes && shapeBytes_ + shape.size() <= kMaxShapeBytes) {
      lastShape_ = static_cast<uint32_t>(shapes_.size());
      shapes_.emplace_back(shape);
      shapeIndex_.emplace(shape, lastShape_);
      shapeBytes_ += shape.size();
    } else {
      return false;
    }
  }
  const uint64_t where = kShape | lastShape_;
  // An entry with row 5 and rows 3 covers 5 to 7, so row 8 extends it while row 9 starts another.
  if (!rows_.empty() && rows_.back().where == where && size_t{rows_.back().row} + rows_.back().rows == row) {
    ++rows_.back().rows;
    return true;
  }
  rows_.push_back(KeptRow{static_cast<uint32_t>(row), 1, where}, Growth::kQuarter);
  return true;
}

void KeptDocuments::KeepImage(size_t row, const uint8_t* data, size_t len) {
  // The offset must be read before the append moves the end.
  rows_.push_back(KeptRow{static_cast<uint32_t>(row), 1, kept_.size()}, Growth::kQuarter);
  kept_.append(data, len, Growth::kQuarter);
}

void KeptDocuments::Rebuild(const std::string& shape, size_t& pos, size_t row, const std::vector<Column>& columns,
                            bson_t* out) {
  // Nested calls stop at the closing NUL, the outermost at the string's end.
  while (pos < shape.size() && shape[pos] != '\0') {
    const auto t = static_cast<bson_type_t>(static_cast<uint8_t>(shape[pos++]));
    const char* key = shape.data() + pos;
    const int klen = static_cast<int>(std::strlen(key));
    pos += static_cast<size_t>(klen) + 1;
    if (t == BSON_TYPE_DOCUMENT) {
      bson_t child;
      bson_append_document_begin(out, key, klen, &child);
      Rebuild(shape, pos, row, columns, &child);
      bson_append_document_end(out, &child);
      ++pos;  // the NUL that closes it
      continue;
    }
    uint32_t column;
    std::memcpy(&column, shape.data() + pos, sizeof column);
    pos += sizeof column;
    AppendCell(columns[column], t, row, key, klen, out);
  }
}

}  // namespace ombrel::mongo::convert_internal
