/*
 * Builds fields by type, reads cells of differing kinds as doubles, and converts loosely typed
 * values into nullable string or boolean cells. FloatAt picks the conversion by visiting the typed
 * storage, and sends text through ParseFloat. NullableFloatAt settles null cells itself and leaves
 * the rest to FloatAt. The converters see their input only through AnyValue and must ask IsNull
 * first, since a null text or boolean otherwise looks like a value of another type.
 */
#include "frame/field.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json_text.h"

namespace ombrel {

Field NewFieldFromFieldType(FieldType type, int64_t length) {
  // The sign is tested before the cast to size_t, which would turn -1 into an enormous length.
  if (!ValidFieldType(type) || length < 0) Panic("unsupported FieldType");
  return Field("", std::nullopt, Vector(type, static_cast<size_t>(length)));
}

Field NewField(std::string name, std::optional<Labels>, std::nullptr_t) {
  field_internal::PanicUnsupportedList(name, "<nil>");
}

namespace field_internal {
void PanicUnsupportedList(const std::string& name, const std::string& type_name) {
  Panic("field '" + name + "' specified with unsupported type " + type_name);
}
}  // namespace field_internal

namespace {

// Parses text as a 64-bit decimal float (ordinary decimal and exponent
// forms, an optional sign, "inf"/"infinity"/"nan"); the whole text must be
// consumed. A value outside the float range is an error.
Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  // std::from_chars takes a leading '-' but no '+', so the sign is handled here for both.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double d = 0;
  auto quoted = [&] {
    std::string q;
    json::AppendStringMinimal(q, text);
    return q;
  };
  // Without the second sign test "+-5" would pass, as from_chars would accept the remaining "-5".
  if (s.empty() || s[0] == '+' || s[0] == '-') return Error::New("parsing " + quoted() + ": invalid syntax");
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // Comes before the range test, so "1e999x" is reported as bad syntax, not as out of range.
  if (end != s.data() + s.size() || ec == std::errc::invalid_argument) {
    return Error::New("parsing " + quoted() + ": invalid syntax");
  }
  // from_chars leaves d untouched in this case, so strtod supplies the value: 1e999 gives infinity
  // and an error, 1e-400 gives 0. The copy provides the terminator strtod needs.
  if (ec == std::errc::result_out_of_range) {
    // Reported for underflow too, which reads as (signed) zero or a
    // subnormal; only overflow is an error.
    double r = std::strtod(std::string(s).c_str(), nullptr);
    if (std::isinf(r)) return Error::New("parsing " + quoted() + ": value out of range");
    d = r;
  }
  // Negating at the end keeps the sign of zero: "-0" gives -0.0.
  return neg ? -d : d;
}

Error Unsupported(FieldType t) { return Error::New("unsupported field type " + String(t)); }

template <class T>
double ToFloat(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1.0 : 0.0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // 64-bit integers beyond 2^53 may be rounded.
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, Instant>) {
    // Whole nanoseconds since the epoch / 1e6, truncated toward zero.
    return static_cast<double>(v.UnixNanos() / 1000000);
  } else {
    // Present so that the visitor compiles for JSON and enum elements; FloatAt returns an error
    // for those kinds before visiting.
    return 0;
  }
}

}  // namespace

Result<double> Field::FloatAt(size_t i) const {
  FieldType t = Type();
  if (JSON(t) || t == FieldTypeEnum || t == FieldTypeNullableEnum) {
    // The index is checked before the type error is returned, so a bad index is still treated as
    // misuse on these kinds.
    vector_internal::CheckIndex(i, Len());
    return Unsupported(t);
  }
  if (!has_storage()) vector_internal::PanicIndex(i, 0);
  return vector_.Visit([&](const auto& vec) -> Result<double> {
    using V = std::decay_t<decltype(vec)>;
    using T = typename V::Element;
    if constexpr (V::kNullable) {
      auto [v, ok] = vec.ConcreteAt(i);
      if (!ok) {
        if constexpr (std::is_same_v<T, bool>) {
          return 0.0;  // a null boolean reads as 0, not NaN
        } else {
          return std::numeric_limits<double>::quiet_NaN();
        }
      }
      if constexpr (std::is_same_v<T, std::string>) {
        return ParseFloat(v);
      } else {
        return ToFloat(v);
      }
    } else {
      if constexpr (std::is_same_v<T, std::string>) {
        return ParseFloat(vec.At(i));
      } else {
        return ToFloat(vec.At(i));
      }
    }
  });
}

Result<std::optional<double>> Field::NullableFloatAt(size_t i) const {
  // Nullable JSON and enum cells skip this block, so even a null one gets the unsupported type
  // error from FloatAt.
  if (Nullable() && has_storage() && !JSON(Type()) && Type() != FieldTypeNullableEnum) {
    bool null = vector_.Visit([&](const auto& vec) {
      using V = std::decay_t<decltype(vec)>;
      if constexpr (V::kNullable) {
        vector_internal::CheckIndex(i, vec.Len());
        return !vec.IsValid(i);
      } else {
        return false;
      }
    });
    // Has to be decided before FloatAt, whose NaN or 0 for a null cell cannot be told from a
    // stored NaN or false.
    if (null) return std::optional<double>();
  }
  OMBREL_ASSIGN_OR_RETURN(double d, FloatAt(i));
  return std::optional<double>(d);
}

const std::string* CellAnyValue::Text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return s;
  // The pointer refers into v_, so it must not outlive this object. A null text gives nullptr,
  // just as a value that is not text does.
  if (auto* s = std::get_if<std::optional<std::string>>(&v_)) return s->has_value() ? &**s : nullptr;
  return nullptr;
}

std::optional<bool> CellAnyValue::Bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  // A null boolean comes back as nullopt, the same answer as for a value that is no boolean.
  if (auto* b = std::get_if<std::optional<bool>>(&v_)) return *b;
  return std::nullopt;
}

const FieldConverter NullableStringOfAny{
    FieldTypeNullableString,
    [](const AnyValue& v) -> Result<CellValue> {
      if (v.IsNull()) return MakeCell<FieldTypeNullableString>(std::nullopt);
      if (const std::string* s = v.Text()) return MakeCell<FieldTypeNullableString>(*s);
      return MakeCell<FieldTypeNullableString>(v.DefaultText());
    },
};

const FieldConverter NullableBoolOfBool{
    FieldTypeNullableBool,
    [](const AnyValue& v) -> Result<CellValue> {
      if (v.IsNull()) return MakeCell<FieldTypeNullableBool>(std::nullopt);
      // Tests whether a boolean is present, not its value, so false is converted too.
      if (auto b = v.Bool()) return MakeCell<FieldTypeNullableBool>(*b);
      return Error::New("expected bool input but got type " + v.TypeName() + " for value \"" + v.DefaultText() +
                        "\"");
    },
};

}  // namespace ombrel
