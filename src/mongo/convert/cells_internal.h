// Cells of a result's columns written straight from BSON values into typed
// storage; shared by the frame builder and the reference conversion the
// tests hold it to.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/field.h"
#include "frame/vector.h"
#include "mongo/convert/bson_value.h"
#include "frame/meta.h"
#include "mongo/bson_reader.h"
#include "mongo/convert/props.h"

namespace ombrel::mongo::convert_internal {

// How a column's cells are written: by the four converters a discovered
// column can have, each a switch straight into its typed storage.
enum class Conv : uint8_t { kFloat, kTime, kBool, kString };

struct Column {
  Conv conv = Conv::kString;
  const PropInfo* prop = nullptr;
  Field* field = nullptr;
  void* storage = nullptr;  // the NullableVector of conv
  std::string_view want;    // the type name in misfit messages
  bool byName = false;      // resolved by its path's name rather than by prop
  std::vector<uint32_t> misfitRows;  // the rows whose values did not fit
};

// Binds c to the column of prop p stored in f (a field of p's converter's
// output type); a converter other than the four is a programming error.
void BindColumn(Column& c, const PropInfo& p, Field& f);

// Writes the cell of row for the value of the element (at a libbson
// iterator or a BsonReader; nullptr: absent). False when the value does not
// fit: the cell is then null. Hot path: one switch, then typed storage.
bool StoreKnown(Conv conv, void* storage, const bson_iter_t* iter, size_t row);
bool StoreKnown(Conv conv, void* storage, const BsonReader* element, size_t row);

// True when the cell StoreKnown writes for the value of element gives the
// value back exactly (type and bits): numbers (int64 only within 2^53) in
// float columns, dates in time columns, booleans in bool columns, text and
// object ids in text columns, and null in any column.
bool ExactIn(Conv conv, const BsonReader& element);

// Appends key with the value of type t that row's cell of c holds, where
// ExactIn held when the cell was written.
void AppendCell(const Column& c, bson_type_t t, size_t row, const char* key, int klen, bson_t* out);

// The log text of a value that does not fit a column of type want.
std::string MisfitMessage(std::string_view want, const bson_iter_t& iter);
// The frame's notice for count values of column c that did not fit.
Notice MisfitNotice(const Column& c, size_t count);

// The member key of the document iter is positioned before (the first one
// of that name).
std::optional<bson_iter_t> FindMember(const bson_iter_t& start, std::string_view key);

// The member at the path name of the document iter is positioned before:
// pieces split at "."; with one piece the member of that name; else the
// first prefix of the pieces (from none up to all but the last, joined by
// ".") naming a member with a non-null value, and in it, when it is a
// document, the rest of the path. nullopt when there is none (or the value
// found is not a document).
std::optional<bson_iter_t> ValueAtPath(std::string_view name, const bson_iter_t& start);

// The value of column c in the document start is positioned before, as the
// literal rules read it: by its path's name, or by its own key.
inline std::optional<bson_iter_t> ColumnValue(const Column& c, const bson_iter_t& start) {
  return c.byName ? ValueAtPath(c.prop->name, start) : FindMember(start, c.prop->prop);
}

// The reads StoreCell makes of an element, for its two forms: a libbson
// iterator (the rarer paths) and a BsonReader (the walk; its element is
// checked, so the typed reads need none).
inline bson_type_t TypeOf(const bson_iter_t& e) { return bson_iter_type(&e); }
inline double DoubleOf(const bson_iter_t& e) { return bson_iter_double(&e); }
inline int32_t Int32Of(const bson_iter_t& e) { return bson_iter_int32(&e); }
inline int64_t Int64Of(const bson_iter_t& e) { return bson_iter_int64(&e); }
inline int64_t DateTimeOf(const bson_iter_t& e) { return bson_iter_date_time(&e); }
inline bool BoolOf(const bson_iter_t& e) { return bson_iter_bool(&e); }
inline std::string_view Utf8Of(const bson_iter_t& e) {
  uint32_t n = 0;
  const char* s = bson_iter_utf8(&e, &n);
  return {s, n};
}
inline const bson_oid_t* OidOf(const bson_iter_t& e) { return bson_iter_oid(&e); }
inline std::string DisplayOf(const bson_iter_t& e) { return BsonDisplay(e); }

inline bson_type_t TypeOf(const BsonReader& e) { return e.type(); }
inline double DoubleOf(const BsonReader& e) { return e.DoubleUnsafe(); }
inline int32_t Int32Of(const BsonReader& e) { return e.Int32Unsafe(); }
inline int64_t Int64Of(const BsonReader& e) { return e.Int64Unsafe(); }
inline int64_t DateTimeOf(const BsonReader& e) { return e.DateTimeUnsafe(); }
inline bool BoolOf(const BsonReader& e) { return e.BoolUnsafe(); }
inline std::string_view Utf8Of(const BsonReader& e) { return e.Utf8Unsafe(); }
inline const bson_oid_t* OidOf(const BsonReader& e) { return e.OidUnsafe(); }
inline std::string DisplayOf(const BsonReader& e) { return BsonDisplay(IterAt(e)); }

// StoreKnown for either form of element; each typed read follows a check of
// the element's type.
template <class Element>
inline bool StoreCell(Conv conv, void* storage, const Element* e, size_t row) {
  bson_type_t t = e ? TypeOf(*e) : BSON_TYPE_EOD;
  switch (conv) {
    case Conv::kFloat: {
      auto* v = static_cast<NullableVector<double>*>(storage);
      switch (t) {
        case BSON_TYPE_DOUBLE: v->SetValueUnchecked(row, DoubleOf(*e)); return true;
        case BSON_TYPE_INT32: v->SetValueUnchecked(row, Int32Of(*e)); return true;
        case BSON_TYPE_INT64: v->SetValueUnchecked(row, static_cast<double>(Int64Of(*e))); return true;
        default: v->SetNullUnchecked(row); return t == BSON_TYPE_EOD || t == BSON_TYPE_NULL;
      }
    }
    case Conv::kTime: {
      auto* v = static_cast<NullableVector<Instant>*>(storage);
      if (t == BSON_TYPE_DATE_TIME) {
        v->SetValueUnchecked(row, Instant::FromUnixMillis(DateTimeOf(*e)));
        return true;
      }
      v->SetNullUnchecked(row);
      return t == BSON_TYPE_EOD || t == BSON_TYPE_NULL;
    }
    case Conv::kBool: {
      auto* v = static_cast<NullableVector<bool>*>(storage);
      if (t == BSON_TYPE_BOOL) {
        v->SetValueUnchecked(row, BoolOf(*e));
        return true;
      }
      v->SetNullUnchecked(row);
      return t == BSON_TYPE_EOD || t == BSON_TYPE_NULL;
    }
    case Conv::kString: {
      auto* v = static_cast<NullableVector<std::string>*>(storage);
      if (t == BSON_TYPE_UTF8) {
        v->SetValueUnchecked(row, Utf8Of(*e));
      } else if (t == BSON_TYPE_EOD || t == BSON_TYPE_NULL) {
        v->SetNullUnchecked(row);
      } else if (t == BSON_TYPE_OID) {
        // ObjectID("<24 hex digits>"), written in place: object ids are
        // common enough in text columns to skip the general display path.
        char text[10 + 25 + 2];
        std::memcpy(text, "ObjectID(\"", 10);
        bson_oid_to_string(OidOf(*e), text + 10);
        std::memcpy(text + 34, "\")", 2);
        v->SetValueUnchecked(row, std::string_view(text, 36));
      } else {
        v->SetValueUnchecked(row, DisplayOf(*e));
      }
      return true;
    }
  }
  return false;
}

inline bool StoreKnown(Conv conv, void* storage, const bson_iter_t* iter, size_t row) {
  return StoreCell(conv, storage, iter, row);
}
inline bool StoreKnown(Conv conv, void* storage, const BsonReader* element, size_t row) {
  return StoreCell(conv, storage, element, row);
}

}  // namespace ombrel::mongo::convert_internal
