// One BSON value seen from the conversion of documents into frames: its type
// name ("%T") and its display form ("%v") in messages and text cells, and an
// AnyValue over it for the generic field converters.
//
// Type names are the BSON type aliases of the server ("double", "string",
// "object", "array", "binData", "objectId", "bool", "date", "null", "regex",
// "int", "timestamp", "long", "decimal", ...).
//
// Display forms: text as is; int and long in decimal; double in its shortest
// form (1, 2.5, 1e+21); bool true/false; date as the instant in UTC
// ("2024-05-01 10:00:00.5 +0000 UTC"); objectId as ObjectID("<24 hex digits>");
// array as its elements' forms separated by single spaces within square
// brackets ("[1 x ObjectID(\"...\")]"); null as <nil>; object as relaxed
// Extended JSON; decimal in its decimal text; timestamp as
// Timestamp(<seconds>, <increment>); binData as BinData(<subtype>, "<base64>");
// regex as /pattern/options; the rare remaining kinds by their shell names.
#pragma once

#include <bson/bson.h>

#include <optional>
#include <string>
#include <string_view>

#include "frame/field.h"

namespace ombrel::mongo {

// "%T" of the value at iter.
std::string_view BsonTypeName(bson_type_t type);
// "%v" of the value at iter.
std::string BsonDisplay(const bson_iter_t& iter);
void AppendBsonDisplay(std::string& out, const bson_iter_t& iter);

// An AnyValue over one member of a document (or over an absent member, which
// reads as null). It does not own the bytes: the document must outlive it.
class BsonAnyValue final : public AnyValue {
 public:
  // An absent member.
  BsonAnyValue() = default;
  explicit BsonAnyValue(const bson_iter_t& iter);

  bool IsNull() const override { return !present_ || type_ == BSON_TYPE_NULL; }
  const std::string* Text() const override { return type_ == BSON_TYPE_UTF8 && present_ ? &text_ : nullptr; }
  std::optional<bool> Bool() const override;
  std::string TypeName() const override;
  std::string DefaultText() const override;

  // The number of an int, long or double.
  std::optional<double> Number() const;
  // The milliseconds since the Unix epoch of a date.
  std::optional<int64_t> DateMillis() const;
  const bson_iter_t* iter() const { return present_ ? &iter_ : nullptr; }

 private:
  bool present_ = false;
  bson_type_t type_ = BSON_TYPE_EOD;
  bson_iter_t iter_{};
  std::string text_;
};

}  // namespace ombrel::mongo
