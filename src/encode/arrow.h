// The Arrow form of frames: every frame travels to the host as one
// self-contained Arrow IPC file (see encode/arrow_ipc.h for the byte layout).
//
// What a frame becomes:
//   schema metadata  "meta"   FrameMeta JSON, only when the frame has Meta
//                    "name"   the frame's Name (also when empty)
//                    "refId"  the frame's RefID (also when empty)
//   one Arrow field per frame field, in order: the field's Name, the Arrow
//   type of its kind (table in arrow.cc), nullable exactly for the nullable
//   kinds, and the metadata
//                    "config" FieldConfig JSON, only when Config is set
//                    "labels" Labels JSON, only when Labels is present ("{}"
//                             for a present empty set)
//                    "tstype" the display kind (getTypeScriptTypeString)
//   zero record batches for a frame without rows, else one with all rows.
// Both metadata lists are in ascending byte order of the key. The JSON texts
// are compact, HTML-safe, keys sorted, and floats in the shortest form with
// exponents like 1e-7 and 1e+21.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "encode/arrow_ipc.h"
#include "frame/frame.h"

namespace ombrel {

// The Arrow IPC file of frame. The frame is only read; several frames (or the
// same one) may be encoded at once on different threads as long as nobody
// changes them meanwhile.
// Errors, from the first failing step, unchanged: the RowLen errors ("frame's
// field at index %v is nil", "frame has different field lengths, ..."), the
// JSON writer's error for metadata it cannot write (a NaN Interval: "json:
// unsupported value: NaN"), "unsupported type for conversion to arrow: %T",
// and the IPC writer's errors. No bytes are returned with an error.
Result<std::string> MarshalArrow(const Frame& frame);

// The size in bytes of MarshalArrow(frame), with its errors, the file not
// written: the IPC writer's layout without the column copies.
Result<size_t> ArrowFileSize(const Frame& frame);

// The same file in pieces (ArrowPieces), consuming the frame: every column
// buffer that the frame's storage already holds in Arrow's layout (numbers,
// enum indices, validity bitmaps, text bytes written in row order) is moved
// into the result and viewed there, not copied; only booleans (bit-packed),
// times (nanoseconds), text offsets and JSON are written anew. The fields are
// left without storage, except after an error, which comes before any column
// is taken and leaves the frame as it was.
class ArrowPieces;
Result<ArrowPieces> MarshalArrowPieces(Frame&& frame);

// An Arrow IPC file as byte ranges in file order, with the storage they view:
// the views stay valid while the object lives, also after it is moved.
class ArrowPieces {
 public:
  ArrowPieces() = default;
  ArrowPieces(ArrowPieces&&) noexcept = default;
  ArrowPieces& operator=(ArrowPieces&&) noexcept = default;

  size_t size() const { return size_; }
  const std::vector<std::string_view>& pieces() const { return pieces_; }
  // The file as one string (a copy).
  std::string ToString() const;

  // For the encoder: appends a piece (nothing when empty), and keeps storage
  // alive, returning a view of its first `bytes` bytes.
  void Add(std::string_view bytes);
  template <class S>
  std::string_view Own(S storage, size_t bytes);

 private:
  std::vector<std::string_view> pieces_;
  size_t size_ = 0;
  std::vector<std::shared_ptr<const void>> owned_;
};

// One file per frame, in list order, or the first error met; a null entry
// fails the whole call with "frame can not be nil". Nothing but the error is
// returned on failure.
Result<std::vector<std::string>> MarshalArrow(std::span<const Frame* const> frames);
Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

// The display kind of a field type: "number" (1 to 20), "string" (21, 22),
// "boolean" (23, 24), "time" (25, 26), "other" (27, 28), "enum" (29, 30);
// empty for any other value.
std::string_view getTypeScriptTypeString(FieldType t);

// The internal steps of MarshalArrow, exposed for tests.
namespace arrow_internal {

struct ArrowType {
  arrowipc::TypeId type;
  bool nullable;
};

// The Arrow type and nullable flag of a field's storage kind, or "unsupported
// type for conversion to arrow: %T" (the storage's type name) for a field
// without storage.
Result<ArrowType> fieldToArrow(const Field& field);

// One Arrow field per frame field, with its metadata sorted by key.
Result<std::vector<arrowipc::FieldDesc>> buildArrowFields(const Frame& frame);

// The schema: fields plus "meta" (when set), "name" and "refId", sorted.
Result<arrowipc::SchemaDesc> buildArrowSchema(const Frame& frame,
                                              std::vector<arrowipc::FieldDesc> fields);

// The body shape of each field's column: length, null count, and for text and
// JSON columns the total byte count. REQUIRES: every field has storage.
std::vector<arrowipc::ColumnShape> columnShapes(const Frame& frame);

// Writes every field's cells into its column's buffers, laid out by the IPC
// writer from columnShapes(frame) (one typed pass per column, switching on the
// kind once). REQUIRES: columns come from that layout, the frame unchanged since.
void buildArrowColumns(const Frame& frame, std::span<const arrowipc::ColumnBuffers> columns);

}  // namespace arrow_internal
}  // namespace ombrel
