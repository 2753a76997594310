/*
 * Translates field types to and from text and moves between the plain and nullable member of a
 * pair. The text mappings are generated from OMBREL_FIELD_TYPES, with the aliases added by hand,
 * while pairing and kind tests rely on the numbering of that list. ParseFieldTypeJSON unwraps a
 * JSON string and passes it to FieldTypeFromItemTypeString.
 */
#include "frame/field_type.h"

#include <nlohmann/json.hpp>

#include "base/check.h"
#include "base/json_text.h"

namespace ombrel {

std::string_view ItemTypeString(FieldType t) {
  switch (t) {
#define OMBREL_ITEM_CASE_(member, element, nullable, item) \
  case member:                                             \
    return item;
    OMBREL_FIELD_TYPES(OMBREL_ITEM_CASE_)
#undef OMBREL_ITEM_CASE_
    case FieldTypeUnknown:
      break;
  }
  return "invalid/unsupported type";
}

std::string String(FieldType t) {
  // Values above 30 still get the prefix: 31 gives "[]invalid/unsupported type".
  if (t <= 0) return "invalid/unsupported";
  return "[]" + std::string(ItemTypeString(t));
}

namespace {
void CheckSupported(FieldType t) {
  if (!ValidFieldType(t)) Panic("unsupported vector ptype: " + String(t));
}
}  // namespace

FieldType NullableType(FieldType t) {
  CheckSupported(t);
  // FieldTypeInt8 is 1 and becomes 2; 4 is already nullable and stays 4.
  return static_cast<FieldType>(t % 2 == 1 ? t + 1 : t);
}

FieldType NonNullableType(FieldType t) {
  CheckSupported(t);
  return static_cast<FieldType>(t % 2 == 0 ? t - 1 : t);
}

// Throws for FieldTypeUnknown, because NullableType checks its argument first.
bool Nullable(FieldType t) { return NullableType(t) == t; }
bool Numeric(FieldType t) { return t >= FieldTypeInt8 && t <= FieldTypeNullableFloat64; }
bool Time(FieldType t) { return t == FieldTypeTime || t == FieldTypeNullableTime; }
bool JSON(FieldType t) { return t == FieldTypeJSON || t == FieldTypeNullableJSON; }

std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view text) {
#define OMBREL_FROM_ITEM_(member, element, nullable, item) \
  if (text == item) return {member, true};
  OMBREL_FIELD_TYPES(OMBREL_FROM_ITEM_)
#undef OMBREL_FROM_ITEM_
  if (text == "int") return {FieldTypeInt64, true};
  if (text == "float" || text == "double") return {FieldTypeFloat64, true};
  if (text == "boolean") return {FieldTypeBool, true};
  if (text == "time") return {FieldTypeTime, true};
  if (text == "json") return {FieldTypeJSON, true};
  return {FieldTypeNullableString, false};
}

void AppendFieldTypeJSON(std::string& out, FieldType t) { json::AppendStringMinimal(out, ItemTypeString(t)); }

Result<FieldType> ParseFieldTypeJSON(std::string_view json_text) {
  // Runs before the parser builds a document tree from the text.
  OMBREL_RETURN_IF_ERROR(json::CheckJSONDepth(json_text));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  if (!j.is_string()) {
    return Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into a field type");
  }
  // s refers into j and is valid only while j lives.
  const auto& s = j.get_ref<const std::string&>();
  auto [t, ok] = FieldTypeFromItemTypeString(s);
  // The type paired with false is only a fallback, so it is dropped here.
  if (!ok) return Error::New("unknown field type: " + s);
  return t;
}

}  // namespace ombrel
