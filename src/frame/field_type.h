// Field types: the closed set of element types a frame column can hold.
//
// OMBREL_FIELD_TYPES is the one list of the 30 kinds; every switch, trait and
// variant over the kinds is generated from it. Each entry is
//   X(Member, Element, nullable, "item-type string")
// in FieldType number order: odd numbers hold plain values, the next even
// number holds the same element as a nullable value.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace ombrel {

// An index into the enum texts of a field's configuration. A type of its own:
// an enum column accepts EnumItemIndex cells and rejects plain uint16_t.
struct EnumItemIndex {
  uint16_t value = 0;
  friend bool operator==(EnumItemIndex, EnumItemIndex) = default;
  friend auto operator<=>(EnumItemIndex, EnumItemIndex) = default;
};
static_assert(sizeof(EnumItemIndex) == 2);

// Raw JSON text held as bytes, never parsed by the frame model.
struct JsonRaw {
  std::string bytes;
  friend bool operator==(const JsonRaw&, const JsonRaw&) = default;
};

#define OMBREL_FIELD_TYPES(X)                                                  \
  X(FieldTypeInt8, int8_t, false, "int8")                                      \
  X(FieldTypeNullableInt8, int8_t, true, "*int8")                              \
  X(FieldTypeInt16, int16_t, false, "int16")                                   \
  X(FieldTypeNullableInt16, int16_t, true, "*int16")                           \
  X(FieldTypeInt32, int32_t, false, "int32")                                   \
  X(FieldTypeNullableInt32, int32_t, true, "*int32")                           \
  X(FieldTypeInt64, int64_t, false, "int64")                                   \
  X(FieldTypeNullableInt64, int64_t, true, "*int64")                           \
  X(FieldTypeUint8, uint8_t, false, "uint8")                                   \
  X(FieldTypeNullableUint8, uint8_t, true, "*uint8")                           \
  X(FieldTypeUint16, uint16_t, false, "uint16")                                \
  X(FieldTypeNullableUint16, uint16_t, true, "*uint16")                        \
  X(FieldTypeUint32, uint32_t, false, "uint32")                                \
  X(FieldTypeNullableUint32, uint32_t, true, "*uint32")                        \
  X(FieldTypeUint64, uint64_t, false, "uint64")                                \
  X(FieldTypeNullableUint64, uint64_t, true, "*uint64")                        \
  X(FieldTypeFloat32, float, false, "float32")                                 \
  X(FieldTypeNullableFloat32, float, true, "*float32")                         \
  X(FieldTypeFloat64, double, false, "float64")                                \
  X(FieldTypeNullableFloat64, double, true, "*float64")                        \
  X(FieldTypeString, std::string, false, "string")                             \
  X(FieldTypeNullableString, std::string, true, "*string")                     \
  X(FieldTypeBool, bool, false, "bool")                                        \
  X(FieldTypeNullableBool, bool, true, "*bool")                                \
  X(FieldTypeTime, ::ombrel::Instant, false, "time.Time")                      \
  X(FieldTypeNullableTime, ::ombrel::Instant, true, "*time.Time")              \
  X(FieldTypeJSON, ::ombrel::JsonRaw, false, "json.RawMessage")                \
  X(FieldTypeNullableJSON, ::ombrel::JsonRaw, true, "*json.RawMessage")        \
  X(FieldTypeEnum, ::ombrel::EnumItemIndex, false, "enum")                     \
  X(FieldTypeNullableEnum, ::ombrel::EnumItemIndex, true, "*enum")

#define OMBREL_FIELD_TYPE_ENUMERATOR_(member, element, nullable, item) member,
enum FieldType : int {
  FieldTypeUnknown = 0,
  OMBREL_FIELD_TYPES(OMBREL_FIELD_TYPE_ENUMERATOR_)
};
#undef OMBREL_FIELD_TYPE_ENUMERATOR_
static_assert(FieldTypeInt8 == 1 && FieldTypeNullableFloat64 == 20 && FieldTypeNullableEnum == 30);

inline constexpr int kFieldTypeCount = 30;

// Element type and nullability of each kind: KindTraits<FieldTypeFloat64>.
template <FieldType K>
struct KindTraits;
#define OMBREL_FIELD_TYPE_TRAITS_(member, element, nullable, item) \
  template <>                                                      \
  struct KindTraits<member> {                                      \
    using Element = element;                                       \
    static constexpr bool kNullable = nullable;                    \
    static constexpr std::string_view kItemType = item;            \
  };
OMBREL_FIELD_TYPES(OMBREL_FIELD_TYPE_TRAITS_)
#undef OMBREL_FIELD_TYPE_TRAITS_

// The item-type string ("float64", "*time.Time", ...); any value outside 1 to
// 30 gives "invalid/unsupported type".
std::string_view ItemTypeString(FieldType t);
// "[]" + ItemTypeString for values above 0; "invalid/unsupported" otherwise.
std::string String(FieldType t);
// The nullable / plain partner. REQUIRES: 1 <= t <= 30, else ProgrammingError
// "unsupported vector ptype: <String(t)>".
FieldType NullableType(FieldType t);
FieldType NonNullableType(FieldType t);
// True for the even (nullable) members. Same precondition as NullableType.
bool Nullable(FieldType t);
// Integer and float kinds (1 to 20).
bool Numeric(FieldType t);
// FieldTypeTime and FieldTypeNullableTime.
bool Time(FieldType t);
// FieldTypeJSON and FieldTypeNullableJSON.
bool JSON(FieldType t);
// True for 1 to 30.
inline bool ValidFieldType(FieldType t) { return t >= 1 && t <= kFieldTypeCount; }

// The member for an item-type string or one of the aliases "int", "float",
// "double", "boolean", "time", "json" (exact, case-sensitive), and true; any
// other text gives FieldTypeNullableString and false.
std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view text);

// JSON form: the item-type string as a JSON string (minimal escaping is
// enough, the strings are plain ASCII).
void AppendFieldTypeJSON(std::string& out, FieldType t);
// Reads a JSON value (its text): a JSON string accepted by
// FieldTypeFromItemTypeString, else "unknown field type: <text>"; a value that
// is not a JSON string fails with the JSON reader's error.
Result<FieldType> ParseFieldTypeJSON(std::string_view json_text);

}  // namespace ombrel
