// The JSON form of frames: how streams send frames to the host, how data
// responses embed them as JSON, and what our tools print. Written compactly
// (no whitespace between tokens), members in the order below.
//
//   frame   {"schema":<schema>,"data":<data>}   each part only when included
//   schema  {"name":s,"refId":s,"meta":<FrameMeta JSON>,"fields":[<field>...]}
//           "name", "refId" only when not empty, "meta" only when set,
//           "fields" always
//   field   {"name":s,"type":<display kind>,"typeInfo":{"frame":<item type>
//           [,"nullable":true]},"labels":{...},"config":<FieldConfig JSON>}
//           "name" only when not empty; "frame" is the item type of the plain
//           member of the field's kind pair, "nullable" only for nullable
//           kinds; "labels" when the field has a label set, "config" when set
//   data    {"values":[[cell...]...],"entities":[...],"nanos":[...]}
//           "values": one array per field, one JSON value per row;
//           "entities": only when some float cell was NaN or infinite: per
//           field null, or {"NaN":[rows],"Inf":[rows],"NegInf":[rows]} (each
//           list only when not empty; the cell itself is written as null);
//           "nanos": only when some time cell has a part finer than a
//           millisecond: per field null, or one integer per row, the
//           nanoseconds past the cell's whole millisecond (0 to 999999)
//
// Cells: integers and enum indices in decimal; floats in the shortest form
// that reads back to the same value (float32 at single precision), plain from
// 1e-6 up to 1e21, else 1e-07 / 1e+21; strings HTML-safe (\u003c, invalid
// UTF-8 as \ufffd); booleans; times as whole milliseconds since the epoch,
// rounded down; JSON cells verbatim when a well-formed value can be read from
// their start, else null; a null cell as null.
//
// Names, labels, item types and display kinds are escaped minimally ('"',
// '\\', control bytes); "meta" and "config" are written HTML-safe with the
// float form of the cells.
//
// Reading accepts members in any order within the frame and data objects
// ("values" before "entities"; "nanos" may come first). The schema must come
// before the data. The first column is read leniently (numbers as strings,
// fractional numbers for integers and times, any value for text); the others
// strictly, straight into storage sized from the first column's length.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "encode/json_reader.h"
#include "frame/frame.h"

namespace ombrel {

// Which parts of a frame are written. Any other value writes {}.
enum FrameInclude : int {
  FrameIncludeAll = 1,
  FrameIncludeDataOnly = 2,
  FrameIncludeSchemaOnly = 3,
};

// The frame's JSON bytes with the parts include selects. Errors: RowLen's
// ("frame has different field lengths, ...", "frame's field at index %v is
// nil") when the data is included, and the metadata writer's for a "meta" or
// "config" it cannot write. No bytes are returned with an error. The frame is
// only read: different frames may be written on different threads at once.
Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include);
// FrameToJSON with FrameIncludeAll.
Result<std::string> MarshalJSON(const Frame& frame);
// A JSON array of frame objects (both parts); [] for an empty list.
Result<std::string> MarshalJSON(const Frames& frames);

// Reads a frame object into frame: the schema's name, refId and meta replace
// the frame's, its fields are appended, and the data replaces their storage.
// After an error the frame holds what was read up to that point.
Error UnmarshalJSON(std::string_view text, Frame& frame);
// Reads a JSON array of frame objects, appending one frame per element (an
// empty frame for null); the first error ends the reading.
Error UnmarshalJSON(std::string_view text, Frames& frames);

// ---- Building blocks: the writers append to out; the readers record their
// first error in the reader. -------------------------------------------------

Error writeDataFrame(std::string& out, const Frame& frame, bool includeSchema, bool includeData);
Error writeDataFrameSchema(std::string& out, const Frame& frame);
Error writeDataFrameData(std::string& out, const Frame& frame);
Error writeDataFrames(std::string& out, const Frames& frames);
// A label set with minimal escaping; an absent set is {}.
void writeLabelsJSON(std::string& out, const Labels* labels);

// Reads one frame object (a null reads as nothing).
void readDataFrameJSON(Frame& frame, json::Reader& reader);
// Reads an array of frame objects.
void readDataFramesJSON(Frames& frames, json::Reader& reader);
// Reads the data object into the frame's fields.
void readFrameData(json::Reader& reader, Frame& frame);
// Reads an array of exactly size cells of type ("expected array" when it ends
// early, "expected close array" when it goes on).
Vector readVector(json::Reader& reader, FieldType type, size_t size);
// Reads the first column, converting each element to type leniently (numbers
// and numeric strings for numbers, numbers for times, any value for text).
Vector jsonValuesToVector(json::Reader& reader, FieldType type);
// The value an entity name stands for: "Inf" +Inf, "NegInf" -Inf, anything
// else a quiet NaN (bits 0x7FF8000000000001); float32 columns take it
// rounded to single precision.
double getReplacementValue(std::string_view name);

}  // namespace ombrel
