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

// Where to put one column's bytes inside the record-batch body. Each span is
// exactly as long as its buffer (padding excluded; the writer zeroes the
// padding itself). In a string file the spans are zero-filled; in a Buffer
// file they hold whatever the memory held before, so the caller writes every
// byte of every span.
struct ColumnBuffers {
  std::span<uint8_t> validity;  // empty when the column has no null
  std::span<uint8_t> values;    // values, Bool bitmap, or int32 offsets
  std::span<uint8_t> data;      // Utf8 and Binary bytes; empty otherwise
};

// The bytes of one IPC file, move-only. A large file (kMapMinBytes and more)
// is a mapping of its own, in huge pages where the kernel grants them, and is
// unmapped when its Buffer ends: the plugin keeps no idle file memory between
// responses, so one query's encoding never sits on top of another's
// conversion. Smaller files live on the heap.
class Buffer {
 public:
  static constexpr size_t kMapMinBytes = size_t{1} << 20;

  Buffer() = default;
  // size bytes of unspecified contents.
  explicit Buffer(size_t size);
  Buffer(Buffer&& other) noexcept { swap(other); }
  Buffer& operator=(Buffer&& other) noexcept {
    Buffer(std::move(other)).swap(*this);
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  void swap(Buffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // of a mapping; 0 for heap memory
};

// Writes one IPC file into one buffer, allocated once at its final size.
//
//   FileWriter w(schema);                      // schema message
//   OMBREL_ASSIGN_OR_RETURN(auto cols, w.AppendRecordBatch(rows, shapes));
//   ... fill cols[i] ...
//   std::string bytes = std::move(w).Finish(); // or FinishBuffer()
//
// Every metadata message and the footer are laid out before the buffer is
// allocated, so AppendRecordBatch writes all of the file but the column bytes,
// and the spans it returns point into the final file. Filling them in place is
// what lets the caller copy each column straight from its own storage into the
// file, once.
class FileWriter {
 public:
  enum class Output { kString, kBuffer };

  explicit FileWriter(SchemaDesc schema, Output output = Output::kString);

  // Lays out a record batch of `rows` rows and allocates the file.
  // REQUIRES: shapes.size() == number of schema fields, each shape's length
  // == rows, at most one batch per file. Fails, leaving the writer unusable,
  // when a Utf8/Binary column holds more bytes than 32-bit offsets can address.
  Result<std::vector<ColumnBuffers>> AppendRecordBatch(int64_t rows,
                                                       std::span<const ColumnShape> shapes);

  // The file (without a record batch when none was appended).
  // REQUIRES: the writer's output is kString (kBuffer for FinishBuffer).
  std::string Finish() &&;
  Buffer FinishBuffer() &&;

 private:
  // Allocates the file of total bytes and writes its metadata around the body.
  void Allocate(const std::string& batch_message, int64_t body_length, const std::string& footer);
  std::string Footer(int64_t batch_metadata_length, int64_t body_length) const;
  void FinishWithoutBatch();

  SchemaDesc schema_;
  Output output_;
  std::string schema_message_;  // encapsulated, with magic in front
  bool allocated_ = false;
  std::string str_;
  Buffer buf_;
  std::string footer_;  // kBuffer: written last, by FinishBuffer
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
