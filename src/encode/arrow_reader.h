// Reading frames back from Arrow IPC files: the inverse of MarshalArrow, for
// tools that show what the plugin sent (ombrel-query) rather than for the
// plugin itself, which only writes this form.
//
// What is read (see encode/arrow.h for the form):
//   schema metadata "name", "refId", "meta"  -> Name, RefID, Meta
//   each field: name, Arrow type, nullable   -> a field of the matching kind
//               metadata "labels", "config"  -> Labels, Config
//   every record batch, in footer order       -> the rows, appended
//
// Arrow type to field type (nullable flag picks the nullable partner):
//   Int 8..64 signed / unsigned  -> Int8..Int64 / Uint8..Uint64, except a
//                                   UInt16 field whose "tstype" is "enum"
//   FloatingPoint SINGLE/DOUBLE  -> Float32 / Float64
//   Utf8 -> String, Binary -> JSON, Bool -> Bool
//   Timestamp (any unit)         -> Time, shown in UTC (a zone is dropped)
// Anything else (half floats, nested, large or dictionary-encoded types the
// file's schema cannot even name) is an error.
//
// The input is not trusted: every offset and length is checked against the
// file before it is used, and the flatbuffers are verified.
#pragma once

#include <string_view>

#include "base/error.h"
#include "frame/frame.h"

namespace ombrel {

// The frame held in file. Errors read "arrow file: <what is wrong>".
Result<Frame> UnmarshalArrow(std::string_view file);

}  // namespace ombrel
