// A writer for the Arrow IPC file format, limited to what frames need:
// flat (childless) fields of the integer, float, bool, Utf8, Binary and
// nanosecond-timestamp types, no dictionaries, no compression, at most one
// record batch.
//
// File layout (all integers little-endian):
//
//   "ARROW1" 0x00 0x00                      magic, padded to 8
//   message: schema                         body length 0
//   message: record batch + body            absent for a file without rows
//   footer flatbuffer                       version V5, the schema again, no
//                                           dictionary blocks, one block per batch
//   int32 footer length
//   "ARROW1"
//
// Every message is encapsulated as
//
//   0xFFFFFFFF                              continuation marker
//   int32 metadata length                   flatbuffer Message plus zero padding,
//                                           so that 8 + length is a multiple of 8
//   Message flatbuffer, padding
//   body                                    buffers, each zero-padded to 8 bytes
//
// The body of a record batch holds, per column in field order, the buffers of
// its array: validity bitmap (zero-length when the column holds no null; bit
// set = value present, least significant bit first), then the values (fixed
// width types: packed little-endian values; Bool: a bitmap), or for Utf8 and
// Binary the int32 offsets (length + 1 of them, starting at 0) and the bytes.
// A block in the footer records where each record batch's message starts, the
// length of its marker, length prefix and metadata, and its body length.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ombrel::arrowipc {

// The Arrow types this writer can emit.
enum class TypeId : uint8_t {
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kFloat32,
  kFloat64,
  kUtf8,
  kBinary,
  kBool,
  kTimestampNanos,  // unit nanosecond, no time zone
};

// Bytes per value of a fixed-width type; 0 for Bool, Utf8 and Binary.
int ByteWidth(TypeId type);

// n rounded up to a multiple of 8, the alignment of every body buffer.
constexpr int64_t PadTo8(int64_t n) { return (n + 7) & ~int64_t{7}; }
// The bytes of a bitmap of `bits` bits (validity, Bool values).
constexpr int64_t BitmapBytes(int64_t bits) { return (bits + 7) / 8; }
// True for Utf8 and Binary (offsets + data buffers).
inline bool IsVarBinary(TypeId type) { return type == TypeId::kUtf8 || type == TypeId::kBinary; }

struct KeyValue {
  std::string key;
  std::string value;
};

struct FieldDesc {
  std::string name;
  TypeId type = TypeId::kInt8;
  bool nullable = false;
  std::vector<KeyValue> metadata;  // written in this order
};

struct SchemaDesc {
  std::vector<FieldDesc> fields;
  std::vector<KeyValue> metadata;  // written in this order
};

// What a column's body buffers will hold; the writer derives their sizes.
struct ColumnShape {
  int64_t length = 0;
  int64_t null_count = 0;  // > 0: the column gets a validity bitmap
  int64_t data_bytes = 0;  // Utf8 and Binary: total bytes of all values
};

// The body buffers of a column of type with shape, in body order: validity
// (0 bytes without nulls), values (Bool: a bitmap) or int32 offsets, and for
// Utf8 and Binary the bytes. count is 2, or 3 for Utf8 and Binary.
struct BufferLengths {
  int64_t length[3] = {};
  int count = 0;
};
BufferLengths ColumnBufferLengths(TypeId type, const ColumnShape& shape);
// The bytes the column takes in a record-batch body, padding included.
int64_t ColumnBodyBytes(TypeId type, const ColumnShape& shape);

// Where to put one column's bytes inside the record-batch body. Each span is
// exactly as long as its buffer (padding excluded; the writer zeroes the
// padding itself) and zero-filled until the caller writes it.
struct ColumnBuffers {
  std::span<uint8_t> validity;  // empty when the column has no null
  std::span<uint8_t> values;    // values, Bool bitmap, or int32 offsets
  std::span<uint8_t> data;      // Utf8 and Binary bytes; empty otherwise
};

// Writes one IPC file into one buffer, allocated once at its final size.
//
//   FileWriter w(schema);                      // schema message
//   OMBREL_ASSIGN_OR_RETURN(auto cols, w.AppendRecordBatch(rows, shapes));
//   ... fill cols[i] ...
//   std::string bytes = std::move(w).Finish();
//
// Every metadata message and the footer are laid out before the buffer is
// allocated, so AppendRecordBatch writes all of the file but the column bytes,
// and the spans it returns point into the final file. Filling them in place is
// what lets the caller copy each column straight from its own storage into the
// file, once.
//
// LayOut gives the same file in pieces instead, for a caller that sends the
// column buffers from where they already are.
class FileWriter {
 public:
  explicit FileWriter(SchemaDesc schema);

  // Lays out a record batch of `rows` rows and allocates the file.
  // REQUIRES: shapes.size() == number of schema fields, each shape's length
  // == rows, at most one batch per file. Fails, leaving the writer unusable,
  // when a Utf8/Binary column holds more bytes than 32-bit offsets can address.
  Result<std::vector<ColumnBuffers>> AppendRecordBatch(int64_t rows,
                                                       std::span<const ColumnShape> shapes);

  // The file (without a record batch when none was appended).
  std::string Finish() &&;

  // The file of a record batch of `rows` rows (none when rows is 0: shapes
  // are then ignored) in pieces: `head`, then each body buffer in order (per
  // column: validity, values or offsets, then the bytes of Utf8 and Binary
  // columns), each `buffers[i]` bytes long and followed by zeros up to a
  // multiple of 8, then `tail`. Same requirements and errors as
  // AppendRecordBatch; the writer is used up.
  struct Layout {
    std::string head;
    std::vector<int64_t> buffers;
    std::string tail;
  };
  Result<Layout> LayOut(int64_t rows, std::span<const ColumnShape> shapes) &&;

  // The size in bytes of that file, nothing allocated. Same requirements and
  // errors as LayOut; the writer is used up.
  Result<int64_t> FileBytes(int64_t rows, std::span<const ColumnShape> shapes) &&;

 private:
  struct Batch;
  Result<Batch> PlanBatch(int64_t rows, std::span<const ColumnShape> shapes);
  // Allocates the file of total bytes and writes its metadata around the body.
  void Allocate(const std::string& batch_message, int64_t body_length, const std::string& footer);
  std::string Footer(int64_t batch_metadata_length, int64_t body_length) const;
  void FinishWithoutBatch();

  SchemaDesc schema_;
  std::string schema_message_;  // encapsulated, with magic in front
  bool allocated_ = false;
  std::string str_;
};

// One column of raw Arrow buffers, for WriteFile.
struct ColumnData {
  int64_t length = 0;
  // Validity bitmap (bit set = value present) of at least ceil(length/8)
  // bytes, or empty when every value is present.
  std::span<const uint8_t> validity;
  // Fixed-width: length * ByteWidth bytes. Bool: a bitmap of ceil(length/8) bytes.
  std::span<const uint8_t> values;
  // Utf8/Binary: length + 1 offsets into data (need not start at 0).
  std::span<const int32_t> offsets;
  std::span<const uint8_t> data;
};

// Writes a complete file for schema: with one record batch of `columns` (one
// per field, all of length rows) when rows > 0, else with no record batch
// (columns are then ignored). Offsets are rebased to 0, validity bitmaps of
// columns without nulls are dropped, bits past the last row are cleared.
// REQUIRES: buffers as described by ColumnData; when rows > 0, one column per
// field, each of length rows.
Result<std::string> WriteFile(const SchemaDesc& schema, int64_t rows,
                              std::span<const ColumnData> columns);

}  // namespace ombrel::arrowipc
