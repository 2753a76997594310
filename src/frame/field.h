// Field: one named, optionally labelled column of a frame, stored in one typed
// Vector whose kind is fixed for the field's whole life.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/check.h"
#include "base/error.h"
#include "frame/field_type.h"
#include "frame/labels.h"
#include "frame/meta.h"
#include "frame/vector.h"

namespace ombrel {

class Field {
 public:
  // May be empty.
  std::string Name;
  // Absent and present-but-empty are different states.
  std::optional<ombrel::Labels> Labels;
  // Absent after construction; may be shared.
  std::shared_ptr<FieldConfig> Config;

  // A field without storage (Len() 0, Type() FieldTypeUnknown).
  Field() = default;
  Field(std::string name, std::optional<ombrel::Labels> labels, Vector storage)
      : Name(std::move(name)), Labels(std::move(labels)), vector_(std::move(storage)) {}

  // Number of cells; 0 without storage.
  size_t Len() const { return vector_.Len(); }
  FieldType Type() const { return vector_.Type(); }
  bool Nullable() const { return ombrel::Nullable(Type()); }
  bool has_storage() const { return vector_.has_storage(); }

  // The typed storage, for typed loops: vector().As<FieldTypeFloat64>().
  Vector& vector() { return vector_; }
  const Vector& vector() const { return vector_; }

  // Cell operations (see Vector). Misuse throws ProgrammingError.
  CellValue At(size_t i) const { return vector_.At(i); }
  std::pair<CellValue, bool> ConcreteAt(size_t i) const { return vector_.ConcreteAt(i); }
  CellValue CopyAt(size_t i) const { return vector_.CopyAt(i); }
  CellPointer PointerAt(size_t i) { return ombrel::PointerAt(vector_, i); }
  void Set(size_t i, CellValue v) { vector_.Set(i, std::move(v)); }
  void SetConcrete(size_t i, CellValue v) { vector_.SetConcrete(i, std::move(v)); }
  void Append(CellValue v) { vector_.Append(std::move(v)); }
  void Insert(size_t i, CellValue v) { vector_.Insert(i, std::move(v)); }
  void Delete(size_t i) { vector_.Delete(i); }
  void Extend(int64_t n) { vector_.Extend(n); }

  // The cell as a float: integers and floats converted (NaN for a null
  // number), text parsed (NaN for null), booleans 1/0 (0 for null), times as
  // milliseconds since the epoch truncated toward zero (NaN for null).
  // Errors: the parse error of text; "unsupported field type <[]type>" for
  // JSON and enum kinds.
  Result<double> FloatAt(size_t i) const;
  // As FloatAt, except that a null cell of a nullable kind gives nullopt and
  // no error (also for booleans).
  Result<std::optional<double>> NullableFloatAt(size_t i) const;

  // Replaces Config and returns this field.
  Field& SetConfig(std::shared_ptr<FieldConfig> config) {
    Config = std::move(config);
    return *this;
  }
  Field& SetConfig(FieldConfig config) { return SetConfig(std::make_shared<FieldConfig>(std::move(config))); }

 private:
  Vector vector_;
};

// An unnamed field without labels holding length zero (plain) or null
// (nullable) cells. ProgrammingError "unsupported FieldType" for a type
// outside 1 to 30 or a negative length.
Field NewFieldFromFieldType(FieldType type, int64_t length);

namespace field_internal {
// The FieldType of a list element type: T for plain kinds, std::optional<T>
// for nullable kinds; FieldTypeUnknown for anything else.
template <class E>
constexpr FieldType KindOfElement() {
#define OMBREL_KIND_OF_(member, element, nullable, item)                                     \
  if constexpr (std::is_same_v<E, std::conditional_t<nullable, std::optional<element>, element>>) \
    return member;                                                                               \
  else
  OMBREL_FIELD_TYPES(OMBREL_KIND_OF_)
#undef OMBREL_KIND_OF_
  return FieldTypeUnknown;
}
[[noreturn]] void PanicUnsupportedList(const std::string& name, const std::string& type_name);
}  // namespace field_internal

// A field holding a copy of values, whose element type must be one of the 30
// kinds (T, or std::optional<T> for the nullable kinds). Labels are kept as
// given; no Config. Any other element type is a ProgrammingError "field '%s'
// specified with unsupported type %T".
template <class E>
Field NewField(std::string name, std::optional<Labels> labels, const std::vector<E>& values) {
  constexpr FieldType kind = field_internal::KindOfElement<E>();
  if constexpr (kind == FieldTypeUnknown) {
    field_internal::PanicUnsupportedList(name, std::string("[]") + typeid(E).name());
  } else {
    return Field(std::move(name), std::move(labels), Vector::Of<kind>(VectorOf<kind>(values.begin(), values.end())));
  }
}
template <class E>
Field NewField(std::string name, std::optional<Labels> labels, std::initializer_list<E> values) {
  return NewField(std::move(name), std::move(labels), std::vector<E>(values));
}
// No list at all.
Field NewField(std::string name, std::optional<Labels> labels, std::nullptr_t);

// ---- Field converters ----------------------------------------------------

// A value of any kind handed to a converter (a document member, a cell...):
// the converter asks what it holds.
class AnyValue {
 public:
  virtual ~AnyValue() = default;
  virtual bool IsNull() const = 0;
  // The text, when the value is text.
  virtual const std::string* Text() const { return nullptr; }
  // The boolean, when the value is a boolean.
  virtual std::optional<bool> Bool() const { return std::nullopt; }
  // "%T": the name of the value's type.
  virtual std::string TypeName() const = 0;
  // "%v": the value's default text form.
  virtual std::string DefaultText() const = 0;
};

// An AnyValue over a cell value (CellTypeName / CellText forms).
class CellAnyValue : public AnyValue {
 public:
  explicit CellAnyValue(CellValue v) : v_(std::move(v)) {}
  bool IsNull() const override { return ombrel::IsNull(v_); }
  const std::string* Text() const override;
  std::optional<bool> Bool() const override;
  std::string TypeName() const override { return CellTypeName(v_); }
  std::string DefaultText() const override { return CellText(v_); }

 private:
  CellValue v_;
};

// The result cell for the output field, or an error; on an error the caller
// stores a null cell.
using Converter = std::function<Result<CellValue>(const AnyValue&)>;

struct FieldConverter {
  FieldType OutputFieldType = FieldTypeUnknown;
  ombrel::Converter Converter;
};

// Null -> null, text -> that text, anything else -> its default text form.
// Never fails.
extern const FieldConverter NullableStringOfAny;
// Null -> null, boolean -> that boolean, anything else -> error "expected bool
// input but got type %T for value \"%v\"".
extern const FieldConverter NullableBoolOfBool;

}  // namespace ombrel
