// The query text parser.
//
// Users write queries in the MongoDB shell syntax:
//
//   <db>.<collection>.find(<filter>[, <projection>])[.sort(<spec>)][.limit(<n>)]
//   <db>.<collection>.aggregate(<pipeline>[, <options>])[.sort(<spec>)]
//   <db>.getCollection("<name>").find(...)      <db>["<a.b>"].find(...)
//   <db>.<command>(<args>)                       e.g. db.serverStatus()
//   any of these followed by .detect()
//
// This is a text-splitting parser, not a JavaScript parser: it cuts the text
// at fixed characters ("(", ".", "[", ")") and leaves everything between the
// parentheses to the Extended JSON reader (ext_json.h). The cutting rules,
// odd consequences included (a member name whose part after a dot begins with
// "sort" cuts the action there; a limit of 1.5 is a limit of 1 followed by
// junk), are the grammar that users' saved queries depend on: they must not
// change. All positions are byte positions in one and the same text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mongo/query/bson_doc.h"

namespace ombrel::mongo {

// The diagnostic commands, in the order in which a text is tested against
// them; a text starts with a command when it begins with one of the names
// (so "statsFoo" starts with "stats").
inline constexpr std::array<std::string_view, 10> kCommands = {
    "stats",          "serverStatus", "replSetGetStatus", "getLog",   "connPoolStats",
    "connectionStatus", "buildInfo",  "dbStats",          "hostInfo", "lockInfo",
};

// The first command of kCommands that text begins with, or empty.
std::string_view commandPrefix(std::string_view text);

// The pieces of a query text.
struct ParsedCommand {
  std::string database;
  // Empty for database-level commands.
  std::string collection;
  // The action call with its arguments, e.g. `find({"a":1})`.
  std::string action;
  // The sort call, e.g. `sort({"ts":-1})`, or empty.
  std::string sort;
  // The limit call, e.g. `limit(10)`, or empty.
  std::string limit;
  // The text contained ".detect()": columns are to be checked for dates.
  bool detect = false;
};

// Cuts a query text into its pieces. Fails with "bad query - %s" (the text
// after the getCollection and bracket rewrites) when the form is not
// accepted. The text is not trimmed: white space before the database name is
// part of the name.
Result<ParsedCommand> parseCommand(std::string_view text);

// Rewrites `getCollection("a.b")` (the first parenthesised text of the
// query) to the plain segment `a___b`; only the first dot of the name is
// kept this way. Fails with "bad query - %s" when the text has no
// parenthesised text.
Result<std::string> handleGetCollectionSyntax(std::string_view text);

// Rewrites a bracket access `db["a.b"]` in text and head (the text up to its
// first "(") to `db.a___b`, returning the new text and head; a name that the
// rewrite does not find (single quotes, more than one dot) leaves both
// unchanged. Returns nothing when the bracket content (the head after its
// first "[") holds no dot, for which no rewrite is defined.
std::optional<std::pair<std::string, std::string>> handleBracketSyntax(std::string_view text, std::string_view head);

struct ParsedAction {
  // The text before the first "(".
  std::string name;
  // The arguments as unordered documents; absent for `name()` and `name("")`.
  std::optional<std::vector<BsonDoc>> args;
};

// Reads a call `name(<doc>, <doc>, ...)`: the arguments are the text between
// the first "(" and the last ")" (anything after it is ignored), member names
// normalised, read as Extended JSON. Fails with "bad find args - %s" when a
// parenthesis is missing and with "error parsing find args - %w" when the
// arguments do not read as documents.
Result<ParsedAction> parseAction(std::string_view text);

// The collation of an aggregation, as the driver takes it; members at their
// zero value are not sent.
struct Collation {
  std::string Locale;
  bool CaseLevel = false;
  std::string CaseFirst;
  int64_t Strength = 0;
  bool NumericOrdering = false;
  std::string Alternate;
  std::string MaxVariable;
  bool Normalization = false;
  bool Backwards = false;

  // The collation document, e.g. {"locale": "fr", "strength": 2}.
  BsonDoc ToBson() const;
};

// Options of an aggregate call, read from the object after the pipeline:
// {"cursor": {"batchSize": n}, "allowDiskUse": b, "hint": h, "collation": {...},
//  "maxTimeMS": n}.
struct AggregateOptions {
  std::optional<int32_t> BatchSize;
  std::optional<bool> AllowDiskUse;
  // An index name (string) or key pattern (object), as the plain JSON reader
  // gave it (numbers are doubles).
  std::optional<nlohmann::ordered_json> Hint;
  std::optional<mongo::Collation> Collation;
  std::optional<std::chrono::milliseconds> MaxTime;

  bool empty() const { return !BatchSize && !AllowDiskUse && !Hint && !Collation && !MaxTime; }
  // The options document of the driver's aggregate: "batchSize" (int32),
  // "allowDiskUse", "hint", "collation", "maxTimeMS" (int64), each only when
  // set. Fails only for a hint whose keys hold a NUL byte.
  Result<BsonDoc> ToBson() const;
};

struct ParsedAggregate {
  // Always "aggregate".
  std::string name;
  // The stages in order, as ordered documents.
  std::vector<BsonDoc> pipeline;
  AggregateOptions options;
};

// Reads `...aggregate(<pipeline>[, <options>])`: the text after the first
// "aggregate(" (up to a second one, if any), line breaks removed, one closing
// ")" dropped. Fails with "bad agg args - %s" without "aggregate(", else as
// getPipeline.
Result<ParsedAggregate> parseAggregate(std::string_view text);

struct Pipeline {
  std::vector<BsonDoc> pipeline;
  AggregateOptions options;
};

// Reads `<pipeline>[, <options>]`: the options first (getAggregateOptions),
// then the first JSON value as the pipeline: an array of stages, or a single
// stage document. A failure of the Extended JSON reader is returned with the
// reader's own text.
Result<Pipeline> getPipeline(std::string_view text);

// The options object (the second of the comma-separated values of text),
// read as plain JSON. Fails with "error parsing aggregate args - %w" for
// text that is not plain JSON (shell constructors, single-quoted strings)
// or options of the wrong shape, and "Failed to get collation settings - %s"
// for a collation that does not read into the collation record.
Result<AggregateOptions> getAggregateOptions(std::string_view text);

// The number of a limit call `limit(<n>)`: the text after its first "(",
// without its first ")", as a signed decimal integer with nothing else in
// it. Fails with "bad args for - %s".
Result<int64_t> parseInt(std::string_view text);

// Writes member names in double quotes: a name of letters, digits, "_" and
// "$" that follows "{" or "," (white space between stays) and is directly
// followed by ":" (after an optional closing quote), whatever quotes it had.
// The rewrite is textual and also applies inside string values.
std::string normalizeJSON(std::string_view text);

}  // namespace ombrel::mongo
