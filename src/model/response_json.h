// The JSON form of query responses, for wherever a response is written as or
// read from JSON text (our tools print it). Compact, members in this order:
//
//   query response  {"results":{"<refId>":<response>,...}}
//                   refIds in ascending byte order; {} for an empty map
//   response        {"error":"<text>","status":<int>,"frames":[<frame>,...]}
//                   "error" when the response has an error; "status" as
//                   responseStatus gives it (the same status the wire
//                   response carries), absent when it gives none; "frames"
//                   when the list is not empty, each frame in the JSON form
//                   of encode/frame_json.h with schema and data
//
// RefIds and the error text are escaped minimally ('"', '\\', control bytes).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "encode/json_reader.h"
#include "model/model.h"

namespace ombrel {

// The JSON text of resp and the first error met while writing it. A frame
// that cannot be written (fields of unequal length, a "meta" that cannot be
// encoded) records its error and the writing goes on, so with an error the
// text is not a well-formed document.
std::pair<std::string, Error> MarshalJSON(const QueryDataResponse& resp);
std::pair<std::string, Error> MarshalJSON(const DataResponse& resp);

// Reads the JSON form into resp.Responses: a "results" member replaces the
// map (a response object without it leaves the map as it was). Errors:
// "unexpected field: <name>" (operation "bind l1" for the top object, "bind
// l2" for a response object; names match exactly), "already found results"
// (operation "read results"), the frame reader's errors, and the reader's
// own for malformed text, a non-string "error" or a "status" that is not a
// 32-bit integer. After an error the map holds the entries read so far.
Error UnmarshalJSON(std::string_view text, QueryDataResponse& resp);

// Building blocks: the writers append to out and return the first error.
Error writeDataResponseJSON(std::string& out, const DataResponse& resp);
Error writeQueryDataResponseJSON(std::string& out, const QueryDataResponse& resp);
void readDataResponseJSON(json::Reader& reader, DataResponse& resp);
void readQueryDataResultsJSON(json::Reader& reader, QueryDataResponse& resp);

}  // namespace ombrel
