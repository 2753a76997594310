/*
 * Turns query responses into JSON text and back. Writing goes down from the map to each response
 * to each frame, all appending to one string; a frame's error does not stop it, and the first one
 * is returned. Reading mirrors this with nested callbacks on one json::Reader, whose ok() state
 * decides whether a finished piece is stored.
 */
#include "model/response_json.h"

#include "base/json_text.h"
#include "encode/frame_json.h"

namespace ombrel {

Error writeDataResponseJSON(std::string& out, const DataResponse& resp) {
  Error first;
  out += '{';
  bool any = false;
  auto member = [&](std::string_view name) {
    if (any) out += ',';
    any = true;
    out += name;
  };
  if (!resp.Error.ok()) {
    member("\"error\":");
    json::AppendStringMinimal(out, resp.Error.message());
  }
  // The derived status goes out, not resp.Status itself: 0 with no error is written as 200.
  if (std::optional<Status> status = responseStatus(resp)) {
    member("\"status\":");
    out += std::to_string(status->value);
  }
  if (!resp.Frames.empty()) {
    member("\"frames\":[");
    for (size_t k = 0; k < resp.Frames.size(); ++k) {
      if (k != 0) out += ',';
      Error err = writeDataFrame(out, resp.Frames[k], true, true);
      // A later error is dropped, and the loop goes on so that the closing brackets are still
      // written.
      if (first.ok()) first = std::move(err);
    }
    out += ']';
  }
  out += '}';
  return first;
}

Error writeQueryDataResponseJSON(std::string& out, const QueryDataResponse& resp) {
  Error first;
  out += "{\"results\":{";
  bool any = false;
  // The map keeps its keys in ascending byte order.
  for (const auto& [refId, dr] : resp.Responses) {
    if (any) out += ',';
    any = true;
    json::AppendStringMinimal(out, refId);
    out += ':';
    Error err = writeDataResponseJSON(out, dr);
    if (first.ok()) first = std::move(err);
  }
  out += "}}";
  return first;
}

std::pair<std::string, Error> MarshalJSON(const QueryDataResponse& resp) {
  std::string out;
  Error err = writeQueryDataResponseJSON(out, resp);
  return {std::move(out), std::move(err)};
}

std::pair<std::string, Error> MarshalJSON(const DataResponse& resp) {
  std::string out;
  Error err = writeDataResponseJSON(out, resp);
  return {std::move(out), std::move(err)};
}

void readDataResponseJSON(json::Reader& r, DataResponse& resp) {
  constexpr std::string_view op = "readDataResponseJSON";
  r.ReadObject(op, [&](std::string_view key) {
    if (key == "error") {
      std::string_view text;
      // Only the message comes back, not the cause it once wrapped; a 502 derived from that cause
      // survives through "status" alone.
      if (r.ReadString(op, text)) resp.Error = Error::New(std::string(text));
    } else if (key == "status") {
      int32_t status = 0;
      if (r.ReadInt(op, status)) resp.Status = Status{status};
    } else if (key == "frames") {
      r.ReadArray(op, [&] {
        Frame frame;
        readDataFrameJSON(frame, r);
        // A half-read frame is dropped. Frames are appended, so a caller passing a filled response
        // keeps its old ones.
        if (r.ok()) resp.Frames.push_back(std::move(frame));
      });
    } else {
      r.ReportError("bind l2", "unexpected field: " + std::string(key));
    }
  });
}

void readQueryDataResultsJSON(json::Reader& r, QueryDataResponse& resp) {
  constexpr std::string_view op = "readQueryDataResultsJSON";
  bool found = false;
  r.ReadObject(op, [&](std::string_view key) {
    if (key != "results") {
      r.ReportError("bind l1", "unexpected field: " + std::string(key));
      return;
    }
    if (found) {
      r.ReportError("read results", "already found results");
      return;
    }
    found = true;
    // Clearing waits until here, so a second "results" fails above with the first one's entries
    // intact.
    resp.Responses.clear();
    r.ReadObject(op, [&](std::string_view refId) {
      DataResponse dr;
      readDataResponseJSON(r, dr);
      // Assigning by key lets a repeated refId replace the earlier entry; a response that failed
      // part-way is not stored.
      if (r.ok()) resp.Responses[std::string(refId)] = std::move(dr);
    });
  });
}

Error UnmarshalJSON(std::string_view text, QueryDataResponse& resp) {
  return json::ReadDocument(text, "readQueryDataResultsJSON",
                            [&](json::Reader& r) { readQueryDataResultsJSON(r, resp); });
}

}  // namespace ombrel
