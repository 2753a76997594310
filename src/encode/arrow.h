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

// The same file in a Buffer (arrow_ipc.h), written once into memory of its
// own, without the zero-filling a string's resize does. The consuming form releases each field's
// storage as soon as its column is written, so that the frame and its file
// are not both held whole; it leaves the fields without storage, except after
// an error, which comes before any column is written and leaves the frame as
// it was.
Result<arrowipc::Buffer> MarshalArrowBuffer(const Frame& frame);
Result<arrowipc::Buffer> MarshalArrowBuffer(Frame&& frame);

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
