/*
 * Binds result columns to typed storage, turns stored cells back into BSON, and finds the values
 * that belong in a column. BindColumn fixes a column's conversion and storage once, so that later
 * writes need a single switch. ExactIn tells which written cells AppendCell can restore, so it has
 * to hold before a cell is read back. The lookups work on copies of the caller's iterator, and the
 * misfit texts describe values that a column could not take.
 */
#include "mongo/convert/cells_internal.h"

#include <cstring>

#include "base/check.h"
#include "frame/vector.h"
#include "mongo/convert/bson_value.h"
#include "mongo/convert/convert_internal.h"

namespace ombrel::mongo::convert_internal {

// Column keeps pointers to p, f and f's vector, so all of them must outlive c. The conversion and
// the storage have to be set as a pair, because cell access casts the untyped storage pointer by
// the conversion.
void BindColumn(Column& c, const PropInfo& p, Field& f) {
  c.prop = &p;
  c.field = &f;
  // A prop whose own key contains the dot has equal name and key, and is looked up directly by
  // that key instead of by path.
  c.byName = p.name.find('.') != std::string::npos && p.name != p.prop;
  if (p.converter == &NullableFloat64OfNumber) {
    c.conv = Conv::kFloat;
    c.storage = &f.vector().As<FieldTypeNullableFloat64>();
    c.want = "int or float";
  } else if (p.converter == &NullableTimeOfDateTime) {
    c.conv = Conv::kTime;
    c.storage = &f.vector().As<FieldTypeNullableTime>();
    c.want = BsonTypeName(BSON_TYPE_DATE_TIME);
  } else if (p.converter == &NullableBoolOfBool) {
    c.conv = Conv::kBool;
    c.storage = &f.vector().As<FieldTypeNullableBool>();
    c.want = "bool";
  } else {
    OMBREL_CHECK(p.converter == &NullableStringOfAny, "column '" + p.name + "' has a converter of no result column");
    // The expected type stays empty, as a text column takes every value and so reports no misfit.
    c.conv = Conv::kString;
    c.storage = &f.vector().As<FieldTypeNullableString>();
  }
}

bool ExactIn(Conv conv, const BsonReader& element) {
  switch (element.type()) {
    case BSON_TYPE_NULL: return true;
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32: return conv == Conv::kFloat;
    case BSON_TYPE_INT64: {
      // Doubles hold every integer up to 2^53 = 9007199254740992; the next one, 9007199254740993,
      // would be rounded to it and not come back.
      constexpr int64_t kExact = int64_t{1} << 53;
      const int64_t v = element.Int64Unsafe();
      return conv == Conv::kFloat && v >= -kExact && v <= kExact;
    }
    case BSON_TYPE_DATE_TIME: return conv == Conv::kTime;
    case BSON_TYPE_BOOL: return conv == Conv::kBool;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_OID: return conv == Conv::kString;
    default: return false;
  }
}

// The type must come from the caller, since a float column stores 7 as 7.0 whether it arrived as
// an int32, an int64 or a double.
void AppendCell(const Column& c, bson_type_t t, size_t row, const char* key, int klen, bson_t* out) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64: {
      const double v = static_cast<const NullableVector<double>*>(c.storage)->ValueUnchecked(row);
      if (t == BSON_TYPE_DOUBLE) {
        bson_append_double(out, key, klen, v);
      } else if (t == BSON_TYPE_INT32) {
        bson_append_int32(out, key, klen, static_cast<int32_t>(v));
      } else {
        bson_append_int64(out, key, klen, static_cast<int64_t>(v));
      }
      return;
    }
    case BSON_TYPE_DATE_TIME:
      bson_append_date_time(out, key, klen,
                            static_cast<const NullableVector<Instant>*>(c.storage)->ValueUnchecked(row).UnixMillisFloor());
      return;
    case BSON_TYPE_BOOL:
      bson_append_bool(out, key, klen, static_cast<const NullableVector<bool>*>(c.storage)->ValueUnchecked(row));
      return;
    case BSON_TYPE_UTF8: {
      std::string_view text = static_cast<const NullableVector<std::string>*>(c.storage)->ValueUnchecked(row);
      // (An empty cell's view has no data pointer, which libbson would
      // append as null.)
      bson_append_utf8(out, key, klen, text.empty() ? "" : text.data(), static_cast<int>(text.size()));
      return;
    }
    case BSON_TYPE_OID: {
      // The cell reads ObjectID("<24 hex digits>").
      std::string_view text = static_cast<const NullableVector<std::string>*>(c.storage)->ValueUnchecked(row);
      // 36 characters are 10 of prefix, 24 digits and 2 of suffix. The zeroed array supplies the
      // NUL after the digits.
      char hex[25] = {};
      if (text.size() == 36) text.copy(hex, 24, 10);
      bson_oid_t oid;
      bson_oid_init_from_string(&oid, hex);
      bson_append_oid(out, key, klen, &oid);
      return;
    }
    default: bson_append_null(out, key, klen); return;
  }
}

std::string MisfitMessage(std::string_view want, const bson_iter_t& iter) {
  return ExpectedMessage(want, BsonTypeName(bson_iter_type(&iter)), BsonDisplay(iter));
}

// With two misfits in a float column "a" the text reads: 2 values in column "a" do not fit its
// type (int or float) and were left empty.
Notice MisfitNotice(const Column& c, size_t count) {
  Notice n;
  n.Severity = NoticeSeverityWarning;
  n.Text = std::to_string(count) + (count == 1 ? " value" : " values") + " in column \"" + c.prop->name + "\"" +
           (count == 1 ? " does" : " do") + " not fit its type";
  if (!c.want.empty()) n.Text += " (" + std::string(c.want) + ")";
  n.Text += " and " + std::string(count == 1 ? "was" : "were") + " left empty";
  return n;
}

std::optional<bson_iter_t> FindMember(const bson_iter_t& start, std::string_view key) {
  // Advancing a copy leaves start before the first member, so ValueAtPath can search again from
  // there for each prefix.
  bson_iter_t it = start;
  while (bson_iter_next(&it)) {
    if (KeyOf(it) == key) return it;
  }
  return std::nullopt;
}

std::optional<bson_iter_t> ValueAtPath(std::string_view name, const bson_iter_t& start) {
  std::vector<size_t> dots;
  for (size_t i = name.find('.'); i != std::string_view::npos; i = name.find('.', i + 1)) dots.push_back(i);
  if (dots.empty()) return FindMember(start, name);
  // Prefix with `count` pieces: name up to the count-th dot (none: empty).
  for (size_t count = 0; count <= dots.size(); ++count) {
    std::string_view prefix = count == 0 ? std::string_view() : name.substr(0, dots[count - 1]);
    std::optional<bson_iter_t> m = FindMember(start, prefix);
    // A missing or null member lets a longer prefix try: "a.b.c" tests "", "a", then "a.b". The
    // first non-null member settles the search, so with {"a": {"x": 1}, "a.b": {"c": 2}} the path
    // ends inside "a" and finds nothing.
    if (!m || bson_iter_type(&*m) == BSON_TYPE_NULL) continue;
    if (bson_iter_type(&*m) != BSON_TYPE_DOCUMENT) return std::nullopt;
    bson_iter_t sub;
    if (!bson_iter_recurse(&*m, &sub)) return std::nullopt;
    std::string_view rest = count == 0 ? name : name.substr(dots[count - 1] + 1);
    // With the empty prefix the name is passed on whole, yet the recursion ends because each step
    // enters a nested document.
    return ValueAtPath(rest, sub);
  }
  return std::nullopt;
}

}  // namespace ombrel::mongo::convert_internal
