// Column discovery: the typed columns of a schemaless result, found in the
// documents themselves.
//
// Every distinct key path of the result is one column, named by its keys
// joined with "." and typed by the first value met at that path in result
// order (text, date, number, bool; every other kind becomes text). Nested
// documents are not columns themselves: their members are. Optionally one
// query per column asks the database whether the member ever holds a date;
// byName then fixes the column order (date columns first).
//
// Discovery walks the raw BSON of each document; it builds no per-document
// map. Its state grows with the number of distinct paths, not with the
// number of documents.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "frame/field.h"
#include "model/context.h"
#include "mongo/client.h"
#include "mongo/documents.h"

namespace ombrel::mongo {

// Null -> null; int, long or double -> that number as a 64-bit float;
// anything else -> null and the error "expected int or float input but got
// type %T for value \"%v\"".
extern const FieldConverter NullableFloat64OfNumber;
// Null -> null; a BSON date -> that instant (UTC); anything else -> null and
// the error "expected date input but got type %T for value \"%v\"".
extern const FieldConverter NullableTimeOfDateTime;

// One discovered column.
struct PropInfo {
  // The member's own key (for a nested member, the last key alone).
  std::string prop;
  // The column name: the key path from the document root joined by ".".
  std::string name;
  // Output field type and conversion of every cell; null for an object.
  const FieldConverter* converter = nullptr;
  // "string", "date", "float64", "bool", "object" or empty.
  std::string kind;
};

// The columns of docs in discovery order: the members of each document in
// the document's own order, new paths only, documents in result order.
std::vector<PropInfo> findProps(const Docs& docs);

// The set of column names met so far; shared by the getDocProps calls of one
// result.
class SeenNames {
 public:
  bool contains(std::string_view name) const;
  void insert(std::string_view name);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
};

// The new columns of one document (not yet in seen) under prefix ("" for the
// document root, "m." for the members of m), appended to out; their names
// are added to seen.
void getDocProps(const Doc& doc, SeenNames& seen, std::string_view prefix, std::vector<PropInfo>& out);

// The column for the member key (at path name) holding the value at iter.
PropInfo getPropFromKV(std::string_view name, std::string_view key, const bson_iter_t& iter);

// Date detection: each column in order whose member (its own key, not the
// path) holds a date in at least one document of db.col becomes a date
// column. The first failing query ends detection with its error.
Result<std::vector<PropInfo>> setDateTypes(const Context& ctx, Client& client, const std::string& db,
                                           const std::string& col, std::vector<PropInfo> props);
// Whether some document of db.col has a date in the member key: one find
// with the filter {key: {"$type": 9}}, the projection {key: 1} and limit 1.
Result<bool> isDateType(const Context& ctx, Client& client, const std::string& db, const std::string& col,
                        const std::string& key);

// The column sort key: the name; for a date column "aaa_<name>" when the name
// is "time" or "timestamp", "aa_<name>" when it contains "time" and no ".",
// else "a_<name>".
std::string norm(const PropInfo& prop);
// Sorts props by norm in ascending byte order (columns with equal keys keep
// their order).
void byName(std::vector<PropInfo>& props);
// The order byName gives: the index in props of each column in turn.
std::vector<size_t> byNameOrder(const std::vector<PropInfo>& props);

}  // namespace ombrel::mongo
