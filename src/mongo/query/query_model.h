// The query model: one query of a data request as the data source sees it,
// read from the JSON that the host's query editor wrote plus the fields of
// the DataQuery itself, and the two time macros.
//
// The query JSON is an object; its keys "query", "parsedQuery", "database"
// and "filter" are matched in any letter case (when a key occurs twice, the
// later one wins) and every other key is ignored. "filter" is an object
// {"key": <string>, "value": <any JSON>}, its keys again in any letter case.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "model/model.h"

namespace ombrel::mongo {

// The key/value element that the query editor adds to a query: a find
// filter gains the member Key = Value, a pipeline gains a first stage
// {"$match": {Key: Value}}.
struct QueryFilter {
  std::string Key;
  // As the JSON reader gave it: numbers are doubles, objects keep their
  // written order.
  nlohmann::ordered_json Value;

  // Appends the member Key = Value to doc. Fails only for a key that holds a
  // NUL byte.
  Error AppendTo(bson_t* doc) const;
};

struct QueryModel {
  // The shell text that the user typed; the response reports it as the
  // executed query string.
  std::string Query;
  // When not empty, the text that is parsed instead of Query.
  std::string ParsedQuery;
  // The database of the "collections" query type and of queries without text.
  std::string Database;
  std::optional<QueryFilter> Filter;
  // From the DataQuery, never from the JSON.
  ombrel::TimeRange TimeRange;
  int64_t MaxDataPoints = 0;
  std::string RefID;
  // The DataQuery's QueryType: "query", "databases" or "collections".
  std::string Type;
};

// Decodes the DataQuery's JSON and copies the time range, the maximum data
// points, the refId and the query type. Fails with "could not read query: %w"
// for JSON that does not parse, that is not an object, whose query,
// parsedQuery or database is not a string, or whose filter is not an object
// with a string key.
Result<QueryModel> ReadQuery(const DataQuery& dataQuery);

// Returns model with every "$__timeFrom" and then every "$__timeTo" in Query
// and ParsedQuery replaced by {"$date": "<date-time>"}: the range's From and
// To as RFC 3339 with whole seconds, in the zone the instants carry ("Z" for
// UTC, else an offset such as "+02:00"). Plain text substitution.
QueryModel replaceMacros(QueryModel model);

}  // namespace ombrel::mongo
