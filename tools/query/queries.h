// The queries ombrel-query sends: one from the command line, or several
// from a file; each becomes one DataQuery of the request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ombrel::querytool {

struct QuerySpec {
  std::string ref_id;
  std::string query_type = "query";
  std::string json;  // the query JSON the host's editor would send
  std::string text;  // the query text, for messages (may be empty)
};

// The next free refId after those in used: A, B, ..., Z, AA, AB, ...
std::string NextRefId(const std::vector<std::string>& used);

// One query with the given text.
QuerySpec TextQuery(std::string refId, std::string text);

// The queries of a file's contents: a JSON list (its first non-blank
// character is "[") of query texts or query objects, whose "refId" and
// "queryType" members are used when present; otherwise one query text per
// line, blank lines and lines starting with # or // skipped. Queries
// without a refId get A, B, C... (skipping those named). Errors: malformed
// JSON, elements of other kinds, no queries.
Result<std::vector<QuerySpec>> ParseQueryFile(std::string_view contents);

}  // namespace ombrel::querytool
