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

// Where to put one column's bytes inside the record-batch body. All spans are
// zero-filled and exactly as long as the buffer (padding excluded).
struct ColumnBuffers {
  std::span<uint8_t> validity;  // empty when the column has no null
  std::span<uint8_t> values;    // values, Bool bitmap, or int32 offsets
  std::span<uint8_t> data;      // Utf8 and Binary bytes; empty otherwise
};

// Writes one IPC file into one growing byte string.
//
//   FileWriter w(schema);                      // magic + schema message
//   OMBREL_ASSIGN_OR_RETURN(auto cols, w.AppendRecordBatch(rows, shapes));
//   ... fill cols[i] ...
//   std::string bytes = std::move(w).Finish(); // footer, length, magic
//
// The spans returned by AppendRecordBatch point into the file buffer and are
// valid until Finish. Filling them in place is what lets the caller copy each
// column straight from its own storage into the file, once.
class FileWriter {
 public:
  explicit FileWriter(SchemaDesc schema);

  // Appends a record batch message for `rows` rows and reserves its body.
  // REQUIRES: shapes.size() == number of schema fields, each shape's length
  // == rows, at most one batch per file. Fails, leaving the writer unusable,
  // when a Utf8/Binary column holds more bytes than 32-bit offsets can address.
  Result<std::vector<ColumnBuffers>> AppendRecordBatch(int64_t rows,
                                                       std::span<const ColumnShape> shapes);

  // Writes the footer, footer length and trailing magic; returns the file.
  std::string Finish() &&;

 private:
  struct Block {
    int64_t offset;
    int32_t metadata_length;
    int64_t body_length;
  };

  SchemaDesc schema_;
  std::string out_;
  int64_t schema_message_length_ = 0;  // the footer repeats the schema: about as long
  std::vector<Block> batches_;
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
