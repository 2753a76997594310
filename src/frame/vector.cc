/*
 * Carries single cells between tagged values and typed columns, and turns such values into text. A
 * Vector operation first makes sure there is storage, then goes through Visit to the one typed
 * vector, which does the index checks and the change itself. Values on their way in are unwrapped
 * to the column's element type, and a value of another kind throws before the column is touched;
 * values on their way out are wrapped again under the column's kind. This rests on CellValue and
 * Vector::Storage both numbering their alternatives by FieldType, so the two must stay in step.
 */
#include "frame/vector.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/json_text.h"

namespace ombrel {
namespace vector_internal {

void PanicIndex(size_t i, size_t len) {
  Panic("index out of range [" + std::to_string(i) + "] with length " + std::to_string(len));
}
void PanicInsertIndex() { Panic("Invalid index; vector length should be greater or equal to that index"); }
void PanicNegativeCount() { Panic("negative count given to Extend"); }
void PanicKind(const CellValue& got, FieldType want) {
  // FieldTypeUnknown arrives here when a write meets a Vector without storage, since the callers
  // pass Type() as want. The enum names below match those of CellTypeName, so both halves of the
  // message use the same terms.
  std::string want_name = want == FieldTypeUnknown ? "<no storage>" : std::string(ItemTypeString(want));
  if (want == FieldTypeEnum) want_name = "EnumItemIndex";
  if (want == FieldTypeNullableEnum) want_name = "*EnumItemIndex";
  Panic("cell value is " + CellTypeName(got) + ", not " + want_name);
}

}  // namespace vector_internal

namespace {

// Shortest text of a 32-bit float in the 'g' style of json::FormatFloatV
// (exponent form below 1e-4 and from 1e6 on).
std::string FormatFloat32V(float f) {
  double d = f;
  // Infinity minus infinity is NaN, which differs from 0, so the second test catches both
  // infinities.
  if (d != d || d - d != 0) return json::FormatFloatV(d);  // NaN, infinities
  // -0 compares equal to 0, so only signbit can tell them apart.
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  // Passes f, not d: the shortest digits that read back as the same float are wanted. For 0.1f
  // that is 1e-01, while the widened double would need 0.10000000149011612.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  (void)ec;
  std::string s(buf, end);  // [-]d[.ddd]e±XX
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t epos = s.find('e');
  int exp = std::stoi(s.substr(epos + 1));
  std::string digits;
  for (size_t k = 0; k < epos; ++k) {
    if (s[k] != '.') digits += s[k];
  }
  std::string out = neg ? "-" : "";
  // The digits are kept without their point, so each branch only has to place it. 1e6f has
  // exponent 6 and gives 1e+06; 0.00012f has digits 12 and exponent -4, so it gets three zeros
  // after "0." and gives 0.00012.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // An exponent of exp means exp + 1 digits before the point. 1234.5f has digits 12345 and
    // exponent 3, so it splits after four: 1234.5. 100000f has the single digit 1 and is padded
    // with five zeros.
    size_t intlen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intlen) {
      out += digits;
      out.append(intlen - digits.size(), '0');
    } else {
      out += digits.substr(0, intlen);
      out += '.';
      out += digits.substr(intlen);
    }
  }
  return out;
}

template <class T>
std::string ElementText(const T& v) {
  // Must come before the integral branch: bool is an integral type too and would print as 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, float>) {
    return FormatFloat32V(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return json::FormatFloatV(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return std::to_string(static_cast<int64_t>(v));
    } else {
      return std::to_string(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, Instant>) {
    return v.String();
  } else if constexpr (std::is_same_v<T, JsonRaw>) {
    std::string out = "[";
    for (size_t k = 0; k < v.bytes.size(); ++k) {
      if (k) out += ' ';
      // Plain char may be signed, and a byte of 0xFF would then print as -1 instead of 255. The
      // bytes of {} give [123 125].
      out += std::to_string(static_cast<unsigned char>(v.bytes[k]));
    }
    out += ']';
    return out;
  } else {
    // Makes a new element type fail to compile here until it is given a text form.
    static_assert(std::is_same_v<T, EnumItemIndex>);
    return std::to_string(v.value);
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace

bool IsNull(const CellValue& v) {
  return std::visit(
      [](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return true;
        } else if constexpr (IsOptional<X>::value) {
          // Plain kinds fall to the last branch, so a zero or an empty text is not null.
          return !x.has_value();
        } else {
          return false;
        }
      },
      v);
}

std::string CellTypeName(const CellValue& v) {
  auto t = static_cast<FieldType>(v.index());
  if (t == FieldTypeUnknown) return "<nil>";
  if (t == FieldTypeEnum) return "EnumItemIndex";
  if (t == FieldTypeNullableEnum) return "*EnumItemIndex";
  return std::string(ItemTypeString(t));
}

std::string CellText(const CellValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "<nil>";
        } else if constexpr (IsOptional<X>::value) {
          return x ? ElementText(*x) : "<nil>";
        } else {
          return ElementText(x);
        }
      },
      v);
}

Vector::Vector(FieldType t, size_t n) {
  // The kind arrives as a type, which makes K a constant usable as the variant index. A t outside
  // the known kinds throws from VisitFieldType.
  VisitFieldType(t, [&](auto k) {
    constexpr FieldType K = decltype(k)::value;
    s_.emplace<static_cast<size_t>(K)>(n);
  });
}

size_t Vector::Len() const {
  // Visit throws when there is no storage, so the empty case is answered first.
  if (!has_storage()) return 0;
  return Visit([](const auto& v) { return v.Len(); });
}

size_t Vector::HeldBytes() const {
  if (!has_storage()) return 0;
  return Visit([](const auto& v) { return v.HeldBytes(); });
}

namespace {

// The element of cell value v for the typed vector V (T for plain kinds,
// std::optional<T> for nullable ones, where an untyped null is accepted).
template <class V>
auto TakeElement(CellValue& v, FieldType want) {
  using T = typename V::Element;
  if constexpr (V::kNullable) {
    if (auto* p = std::get_if<std::optional<T>>(&v)) return std::move(*p);
    if (std::holds_alternative<std::monostate>(v)) return std::optional<T>();
    vector_internal::PanicKind(v, want);
  } else {
    if (auto* p = std::get_if<T>(&v)) return std::move(*p);
    vector_internal::PanicKind(v, want);
  }
}

}  // namespace

void Vector::Append(CellValue v) {
  FieldType t = Type();
  if (!has_storage()) vector_internal::PanicKind(v, t);
  Visit([&](auto& vec) { vec.Append(TakeElement<std::decay_t<decltype(vec)>>(v, t)); });
}

void Vector::Set(size_t i, CellValue v) {
  FieldType t = Type();
  if (!has_storage()) vector_internal::PanicKind(v, t);
  // The element is taken before vec.Set runs, so with both a wrong kind and a bad index the kind
  // is what gets reported.
  Visit([&](auto& vec) { vec.Set(i, TakeElement<std::decay_t<decltype(vec)>>(v, t)); });
}

// An index equal to Len() appends; a larger one throws.
void Vector::Insert(size_t i, CellValue v) {
  FieldType t = Type();
  if (!has_storage()) vector_internal::PanicKind(v, t);
  Visit([&](auto& vec) { vec.Insert(i, TakeElement<std::decay_t<decltype(vec)>>(v, t)); });
}

void Vector::SetConcrete(size_t i, CellValue v) {
  FieldType t = Type();
  if (!has_storage()) vector_internal::PanicKind(v, t);
  Visit([&](auto& vec) {
    using V = std::decay_t<decltype(vec)>;
    using T = typename V::Element;
    if constexpr (V::kNullable) {
      // Only the bare element is accepted, not an optional or an untyped null, so this call can
      // never make a cell null. The error therefore names the non-nullable kind.
      auto* p = std::get_if<T>(&v);
      if (!p) vector_internal::PanicKind(v, NonNullableType(t));
      vec.SetConcrete(i, std::move(*p));
    } else {
      vec.Set(i, TakeElement<V>(v, t));
    }
  });
}

CellValue Vector::At(size_t i) const {
  if (!has_storage()) vector_internal::PanicIndex(i, 0);
  return Visit([&](const auto& vec) -> CellValue {
    using V = std::decay_t<decltype(vec)>;
    using T = typename V::Element;
    if constexpr (V::kNullable) {
      return CellValue(std::in_place_type<std::optional<T>>, vec.At(i));
    } else {
      // The alternative is named outright because a text cell comes back as a string_view, which
      // does not convert to std::string implicitly.
      return CellValue(std::in_place_type<T>, vec.At(i));
    }
  });
}

// At already builds its result as a separate value, even for text, so there is nothing more to
// copy.
CellValue Vector::CopyAt(size_t i) const { return At(i); }

std::pair<CellValue, bool> Vector::ConcreteAt(size_t i) const {
  if (!has_storage()) vector_internal::PanicIndex(i, 0);
  return Visit([&](const auto& vec) -> std::pair<CellValue, bool> {
    using V = std::decay_t<decltype(vec)>;
    using T = typename V::Element;
    if constexpr (V::kNullable) {
      // A null cell yields the zero value of T with false, still tagged as the plain element type
      // rather than as an optional.
      auto [val, ok] = vec.ConcreteAt(i);
      return {CellValue(std::in_place_type<T>, std::move(val)), ok};
    } else {
      return {CellValue(std::in_place_type<T>, vec.At(i)), true};
    }
  });
}

void Vector::Delete(size_t i) {
  if (!has_storage()) vector_internal::PanicIndex(i, 0);
  Visit([&](auto& vec) { vec.Delete(i); });
}

// New cells are zero in a plain column and null in a nullable one. Without storage even n == 0
// throws.
void Vector::Extend(int64_t n) {
  if (!has_storage()) Panic("unsupported FieldType");
  Visit([&](auto& vec) { vec.Extend(n); });
}

CellPointer PointerAt(Vector& v, size_t i) {
  if (!v.has_storage()) vector_internal::PanicIndex(i, 0);
  return v.Visit([&](auto& vec) -> CellPointer {
    // For plain kinds other than text this is a raw address into the buffer, which growth may
    // move. Otherwise it is a CellRef pointing at the typed vector inside v, so v must stay in
    // place while the handle is used; for nullable kinds its Put also keeps the bitmap and null
    // count right.
    auto p = vec.PointerAt(i);
    return CellPointer(std::in_place_type<decltype(p)>, p);
  });
}

}  // namespace ombrel
