// Column discovery: the typed columns of a schemaless result, found in the
// documents themselves.
//
// Every distinct key path of the result is one column, named by its keys
// joined with "." and typed by the first value met at that path in result
// order (text, date, number, bool; every other kind becomes text). Nested
// documents are not columns themselves: their members are. Optionally one
// query per column asks the database whether the member ever holds a date;
// byNameOrder then fixes the column order (date columns first).
//
// The frame builder (frames.h) discovers the columns as it fills them; this
// file holds the rules it follows: the column of a value, the columns of a
// document read member by member (for documents with irregular keys), the
// date probe and the column order.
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

// The new columns of the member at iter, named name (its path from the
// document root), appended to out; their names are added to seen.
void getMemberProps(std::string name, const bson_iter_t& iter, SeenNames& seen, std::vector<PropInfo>& out);

// The column for the member key (at path name) holding the value at iter.
PropInfo getPropFromKV(std::string_view name, std::string_view key, const bson_iter_t& iter);

// Whether some document of db.col has a date in the member key: one find
// with the filter {key: {"$type": 9}}, the projection {key: 1} and limit 1.
Result<bool> isDateType(const Context& ctx, Client& client, const std::string& db, const std::string& col,
                        const std::string& key);

// The column sort key: the name; for a date column "aaa_<name>" when the name
// is "time" or "timestamp", "aa_<name>" when it contains "time" and no ".",
// else "a_<name>".
std::string norm(const PropInfo& prop);
// The order of props by norm, in ascending byte order (columns with equal
// keys keep their order): the index in props of each column in turn.
std::vector<size_t> byNameOrder(const std::vector<PropInfo>& props);

}  // namespace ombrel::mongo
