/*
 * Derives typed columns from documents: getDocProps walks the members, getMemberProps flattens
 * nested documents into dotted names, and getPropFromKV picks a converter by BSON type. The
 * caller's SeenNames carries over between calls, so the first occurrence that yields a column
 * settles its type. Apart from that walk, isDateType queries the collection about one key, and
 * byNameOrder sorts columns by the keys norm builds.
 */
#include "mongo/convert/props.h"

#include <algorithm>
#include <memory>

#include "mongo/convert/bson_value.h"
#include "mongo/convert/convert_internal.h"

namespace ombrel::mongo {

using convert_internal::ExpectedMessage;

// Null becomes an empty cell before any type test; a value that isn't BSON or gives no number ends
// in the error.
const FieldConverter NullableFloat64OfNumber{
    FieldTypeNullableFloat64,
    [](const AnyValue& v) -> Result<CellValue> {
      if (v.IsNull()) return MakeCell<FieldTypeNullableFloat64>(std::nullopt);
      if (auto* b = dynamic_cast<const BsonAnyValue*>(&v)) {
        if (auto n = b->Number()) return MakeCell<FieldTypeNullableFloat64>(*n);
      }
      return Error::New(ExpectedMessage("int or float", v.TypeName(), v.DefaultText()));
    },
};

const FieldConverter NullableTimeOfDateTime{
    FieldTypeNullableTime,
    [](const AnyValue& v) -> Result<CellValue> {
      if (v.IsNull()) return MakeCell<FieldTypeNullableTime>(std::nullopt);
      if (auto* b = dynamic_cast<const BsonAnyValue*>(&v)) {
        if (auto ms = b->DateMillis()) return MakeCell<FieldTypeNullableTime>(Instant::FromUnixMillis(*ms));
      }
      return Error::New(ExpectedMessage(BsonTypeName(BSON_TYPE_DATE_TIME), v.TypeName(), v.DefaultText()));
    },
};

bool SeenNames::contains(std::string_view name) const { return names_.find(name) != names_.end(); }
void SeenNames::insert(std::string_view name) { names_.emplace(name); }

PropInfo getPropFromKV(std::string_view name, std::string_view key, const bson_iter_t& iter) {
  PropInfo p;
  p.prop.assign(key);
  p.name.assign(name);
  switch (bson_iter_type(&iter)) {
    case BSON_TYPE_UTF8:
      p.converter = &NullableStringOfAny;
      p.kind = "string";
      break;
    case BSON_TYPE_DATE_TIME:
      p.converter = &NullableTimeOfDateTime;
      p.kind = "date";
      break;
    case BSON_TYPE_DOCUMENT:
      p.kind = "object";
      break;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
      p.converter = &NullableFloat64OfNumber;
      p.kind = "float64";
      break;
    case BSON_TYPE_BOOL:
      p.converter = &NullableBoolOfBool;
      p.kind = "bool";
      break;
    // Arrays, nulls and other types become string columns with kind left as PropInfo sets it. A
    // name first met as null therefore stays a string column even if later documents hold numbers.
    default:
      p.converter = &NullableStringOfAny;
      break;
  }
  return p;
}

// Takes name by value because it is extended for the children: {a: {b: 1}} enters as "a" and
// yields the column "a.b". Document names are not put in seen, so a later document can still add
// new members below "a".
void getMemberProps(std::string name, const bson_iter_t& iter, SeenNames& seen, std::vector<PropInfo>& out) {
  if (seen.contains(name)) return;
  PropInfo p = getPropFromKV(name, KeyOf(iter), iter);
  if (p.converter) {
    seen.insert(name);
    out.push_back(std::move(p));
    return;
  }
  if (p.kind != "object") return;
  bson_iter_t child;
  if (!bson_iter_recurse(&iter, &child)) return;
  name += '.';
  while (bson_iter_next(&child)) getMemberProps(name + std::string(KeyOf(child)), child, seen, out);
}

// The prefix is joined without a separator, so a caller wanting "m.x" must pass "m.".
void getDocProps(const Doc& doc, SeenNames& seen, std::string_view prefix, std::vector<PropInfo>& out) {
  bson_t b = doc.View();
  bson_iter_t iter;
  if (!bson_iter_init(&iter, &b)) return;
  while (bson_iter_next(&iter)) {
    std::string name(prefix);
    name.append(KeyOf(iter));
    getMemberProps(std::move(name), iter, seen, out);
  }
}

// True when at least one document holds a date at key; a failed query returns its error rather
// than false.
Result<bool> isDateType(const Context& ctx, Client& client, const std::string& db, const std::string& col,
                        const std::string& key) {
  bson_t filter = BSON_INITIALIZER;
  bson_t cond;
  BSON_APPEND_DOCUMENT_BEGIN(&filter, key.c_str(), &cond);
  BSON_APPEND_INT32(&cond, "$type", 9);
  bson_append_document_end(&filter, &cond);

  bson_t options = BSON_INITIALIZER;
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(&options, "projection", &projection);
  BSON_APPEND_INT32(&projection, key.c_str(), 1);
  bson_append_document_end(&options, &projection);
  BSON_APPEND_INT64(&options, "limit", 1);

  Result<Docs> found = client.Find(ctx, db, col, filter, &options);
  // Freed before the result is checked, so the error path releases them too.
  bson_destroy(&filter);
  bson_destroy(&options);
  if (!found.ok()) return found.error();
  return !found->empty();
}

// Builds the sort key, not a visible name: dates "time", "uptime" and "a.time" give "aaa_time",
// "aa_uptime" and "a_a.time".
std::string norm(const PropInfo& prop) {
  if (prop.kind != "date") return prop.name;
  if (prop.name == "timestamp" || prop.name == "time") return "aaa_" + prop.name;
  if (prop.name.find("time") != std::string::npos && prop.name.find('.') == std::string::npos) {
    return "aa_" + prop.name;
  }
  return "a_" + prop.name;
}

// Returns indices into props, which stays untouched; equal keys keep their input order. For count,
// created (date) and time (date) the keys are "count", "a_created" and "aaa_time", giving 1, 2, 0,
// since '_' compares below 'a'.
std::vector<size_t> byNameOrder(const std::vector<PropInfo>& props) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(props.size());
  for (size_t i = 0; i < props.size(); ++i) keys.emplace_back(norm(props[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> order;
  order.reserve(keys.size());
  for (auto& k : keys) order.push_back(k.second);
  return order;
}

}  // namespace ombrel::mongo
