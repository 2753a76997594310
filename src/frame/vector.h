// Typed column storage: one vector kind per FieldType, generated from the
// OMBREL_FIELD_TYPES list, plus CellValue, the tagged value through which the
// generic cell operations of Field and Frame pass single cells.
//
// Layout (what the encoders read directly, without per-cell dispatch):
//   * PlainVector<T>: the elements in one contiguous buffer, data() + Len().
//     Numeric kinds are the C++ arithmetic types; bool is one byte per cell
//     (0 or 1); time cells are Instant (see base/time.h; UnixNanos() gives the
//     wrapping int64 nanoseconds since the epoch); enum cells are
//     EnumItemIndex (2 bytes, same layout as uint16_t); JSON cells are
//     JsonRaw, one object per cell.
//   * Text columns (std::string elements) are the exception: their cells
//     live in a StringBuffer (frame/string_buffer.h), all bytes in one
//     growing buffer, so filling a column allocates per column, not per
//     cell. Reads give std::string_view (valid until the column next
//     changes); writes take std::string_view. They have no data(): text()
//     gives their StringBuffer, TakeStorage() moves it out.
//   * NullableVector<T>: the same values buffer (a null cell holds the zero
//     value of T) plus a validity bitmap: bit i set = cell i valid, LSB-first
//     within each byte as Arrow lays it out, bits past Len() zero. The bitmap
//     is allocated lazily: validity_bitmap() is nullptr while every cell is
//     valid. null_count() is kept up to date by every write.
//
// Switch on Field::Type() (or Vector::Type()) once per column, then take the
// typed storage with Vector::As<FieldTypeX>() and run a typed loop.
//
// Nullable cells hold their own copy of the element (an optional value per
// cell): a value stored with Set cannot be changed afterwards through the
// caller's object.
//
// Misuse (an index outside the vector, a cell value of the wrong kind, a
// negative count) throws ProgrammingError.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/check.h"
#include "frame/field_type.h"
#include "frame/pod_buffer.h"
#include "frame/string_buffer.h"

namespace ombrel {

static_assert(std::endian::native == std::endian::little, "validity bitmaps are stored as little-endian words");

// A tagged cell value: std::monostate is an untyped null; otherwise the
// alternative at index k is the element of FieldType k: the element itself
// for plain kinds, std::optional of it for nullable kinds (nullopt = null).
// So CellValue::index() is the FieldType the value belongs to.
#define OMBREL_CELL_ALT_(member, element, nullable, item) , std::conditional_t<nullable, std::optional<element>, element>
using CellValue = std::variant<std::monostate OMBREL_FIELD_TYPES(OMBREL_CELL_ALT_)>;
#undef OMBREL_CELL_ALT_

// The type of the value of FieldType K inside a CellValue.
template <FieldType K>
using CellOf = std::variant_alternative_t<static_cast<size_t>(K), CellValue>;

// Makes the cell value of kind K, e.g. MakeCell<FieldTypeNullableFloat64>(1.5).
template <FieldType K, class... A>
CellValue MakeCell(A&&... a) {
  return CellValue(std::in_place_index<static_cast<size_t>(K)>, std::forward<A>(a)...);
}

// True for std::monostate and for a nullable alternative holding nullopt.
bool IsNull(const CellValue& v);
// "%T": the type name of a value ("float64", "*string", "time.Time",
// "EnumItemIndex", "<nil>" for an untyped null).
std::string CellTypeName(const CellValue& v);
// "%v": the default text form (numbers shortest, booleans true/false, text as
// is, times by Instant::String, JSON bytes as a list of decimal byte values,
// enum indices as numbers; a null as "<nil>", a non-null nullable as its
// element's form).
std::string CellText(const CellValue& v);

namespace vector_internal {
[[noreturn]] void PanicIndex(size_t i, size_t len);
[[noreturn]] void PanicInsertIndex();
[[noreturn]] void PanicNegativeCount();
[[noreturn]] void PanicKind(const CellValue& got, FieldType want);
inline void CheckIndex(size_t i, size_t len) {
  if (i >= len) [[unlikely]]
    PanicIndex(i, len);
}
}  // namespace vector_internal

namespace vector_internal {
template <class T>
struct BufferOf {
  using type = std::conditional_t<std::is_trivially_copyable_v<T>, PodBuffer<T>, std::vector<T>>;
};
template <>
struct BufferOf<std::string> {
  using type = StringBuffer;
};
template <class B, class T>
void InsertAt(B& b, size_t i, T&& v) {
  if constexpr (std::is_same_v<B, StringBuffer>) {
    b.insert_at(i, std::forward<T>(v));
  } else {
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(i), std::forward<T>(v));
  }
}
// The bytes of b's storage (and of what its cells own).
template <class B>
size_t HeldBytes(const B& b) {
  if constexpr (std::is_same_v<B, std::vector<JsonRaw>>) {
    size_t n = b.capacity() * sizeof(JsonRaw);
    for (const JsonRaw& j : b) n += j.bytes.capacity();
    return n;
  } else if constexpr (requires { b.held_bytes(); }) {
    return b.held_bytes();
  } else {
    return b.capacity() * sizeof(typename B::value_type);
  }
}
template <class B>
void EraseAt(B& b, size_t i) {
  if constexpr (std::is_same_v<B, StringBuffer>) {
    b.erase_at(i);
  } else {
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(i));
  }
}
template <class B, class T>
void AssignAt(B& b, size_t i, T&& v) {
  if constexpr (std::is_same_v<B, StringBuffer>) {
    b.assign(i, std::forward<T>(v));
  } else {
    b[i] = std::forward<T>(v);
  }
}
}  // namespace vector_internal

template <class T>
using Buffer = typename vector_internal::BufferOf<T>::type;

// True for the element of text columns, whose cells live in a StringBuffer.
template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string>;

// What the writes of a column of T take: the element, or a view for text.
template <class T>
using ElementIn = std::conditional_t<kIsText<T>, std::string_view, T>;

// A plain column of T: every cell holds a value.
template <class T>
class PlainVector {
 public:
  using Element = T;
  using In = ElementIn<T>;
  static constexpr bool kNullable = false;

  PlainVector() = default;
  // n zero cells (newXVector).
  explicit PlainVector(size_t n) { values_.resize(n); }
  // A copy of values (newXVectorWithValues).
  template <class It>
  PlainVector(It first, It last) {
    for (; first != last; ++first) values_.push_back(*first);
  }

  size_t Len() const { return values_.size(); }
  // The bytes the cells' storage holds.
  size_t HeldBytes() const { return vector_internal::HeldBytes(values_); }
  T* data() requires(!kIsText<T>) { return values_.data(); }
  const T* data() const requires(!kIsText<T>) { return values_.data(); }
  // The cells of a text column.
  const StringBuffer& text() const requires(kIsText<T>) { return values_; }
  void Reserve(size_t n) { values_.reserve(n); }
  // Moves the cells' storage out, leaving the vector empty (for an encoder
  // that sends the cells from where they are).
  Buffer<T> TakeStorage() { return std::exchange(values_, {}); }

  // Unchecked access for typed loops (a view for text). REQUIRES: i < Len().
  decltype(auto) operator[](size_t i) const { return values_[i]; }
  T& operator[](size_t i) requires(!kIsText<T>) { return values_[i]; }
  // Unchecked write. REQUIRES: i < Len().
  void SetUnchecked(size_t i, In v) { vector_internal::AssignAt(values_, i, std::move(v)); }

  // The checked operations.
  void Append(In v) { values_.push_back(std::move(v)); }
  decltype(auto) At(size_t i) const {
    vector_internal::CheckIndex(i, Len());
    return values_[i];
  }
  T CopyAt(size_t i) const { return T(At(i)); }
  void Set(size_t i, In v) {
    vector_internal::CheckIndex(i, Len());
    SetUnchecked(i, std::move(v));
  }
  void SetConcrete(size_t i, In v) { Set(i, std::move(v)); }

  // A handle on one text cell through which the caller may read or replace
  // it (PointerAt for text, whose cells have no address of their own).
  class CellRef {
   public:
    CellRef(PlainVector* v, size_t i) : v_(v), i_(i) {}
    T Get() const { return v_->CopyAt(i_); }
    void Put(In x) const { v_->Set(i_, std::move(x)); }

   private:
    PlainVector* v_;
    size_t i_;
  };
  // T* to the cell; a CellRef for text.
  auto PointerAt(size_t i) {
    vector_internal::CheckIndex(i, Len());
    if constexpr (kIsText<T>) {
      return CellRef(this, i);
    } else {
      return &values_[i];
    }
  }
  void Delete(size_t i) {
    vector_internal::CheckIndex(i, Len());
    vector_internal::EraseAt(values_, i);
  }
  void Extend(int64_t n) {
    if (n < 0) vector_internal::PanicNegativeCount();
    values_.resize(values_.size() + static_cast<size_t>(n));
  }
  void Insert(size_t i, In v) {
    if (i > Len()) vector_internal::PanicInsertIndex();
    if (i == Len()) return Append(std::move(v));
    vector_internal::InsertAt(values_, i, std::move(v));
  }

 private:
  Buffer<T> values_;
};

// A nullable column of T: values buffer plus validity bitmap (see the file
// comment).
template <class T>
class NullableVector {
 public:
  using Element = T;
  using In = ElementIn<T>;
  static constexpr bool kNullable = true;

  NullableVector() = default;
  // n null cells (newNullableXVector).
  explicit NullableVector(size_t n) { Extend(static_cast<int64_t>(n)); }
  // A copy of values (newNullableXVectorWithValues); It dereferences to
  // std::optional<T>.
  template <class It>
  NullableVector(It first, It last) {
    for (; first != last; ++first) Append(*first);
  }

  size_t Len() const { return values_.size(); }
  // The bytes the cells' storage and the bitmap hold.
  size_t HeldBytes() const { return vector_internal::HeldBytes(values_) + bits_.capacity() * sizeof(uint64_t); }
  void Reserve(size_t n) { values_.reserve(n); }
  // The values buffer; null cells hold T{} (empty text).
  T* data() requires(!kIsText<T>) { return values_.data(); }
  const T* data() const requires(!kIsText<T>) { return values_.data(); }
  // The cells of a text column.
  const StringBuffer& text() const requires(kIsText<T>) { return values_; }
  // The validity bitmap ((Len() + 7) / 8 bytes, LSB-first, bit set = valid),
  // or nullptr when every cell is valid.
  const uint8_t* validity_bitmap() const {
    return bits_.empty() ? nullptr : reinterpret_cast<const uint8_t*>(bits_.data());
  }
  // The same bitmap as 64-bit words (bit i of word i/64), empty when all valid.
  const std::vector<uint64_t>& validity_words() const { return bits_; }
  // Moves the values and the bitmap words out, leaving the vector empty (for
  // an encoder that sends the cells from where they are).
  std::pair<Buffer<T>, std::vector<uint64_t>> TakeStorage() {
    nulls_ = 0;
    return {std::exchange(values_, {}), std::exchange(bits_, {})};
  }
  size_t null_count() const { return nulls_; }

  // Unchecked access for typed loops. REQUIRES: i < Len().
  bool IsValid(size_t i) const { return bits_.empty() || ((bits_[i >> 6] >> (i & 63)) & 1u); }
  decltype(auto) ValueUnchecked(size_t i) const { return values_[i]; }

  // Unchecked in-place writes for typed loops. REQUIRES: i < Len().
  void SetValueUnchecked(size_t i, In v) {
    vector_internal::AssignAt(values_, i, std::move(v));
    MarkValid(i, true);
  }
  void SetNullUnchecked(size_t i) {
    vector_internal::AssignAt(values_, i, In{});
    MarkValid(i, false);
  }

  // The checked operations.
  void Append(std::optional<T> v) {
    size_t i = Len();
    if (v) {
      values_.push_back(std::move(*v));
      if (!bits_.empty()) GrowBits(i + 1, true);
    } else {
      Materialize(i);
      values_.push_back(T{});
      GrowBits(i + 1, false);
      ++nulls_;
    }
  }
  std::optional<T> At(size_t i) const {
    vector_internal::CheckIndex(i, Len());
    if (!IsValid(i)) return std::nullopt;
    return T(values_[i]);
  }
  std::optional<T> CopyAt(size_t i) const { return At(i); }
  // The value and true, or the zero value and false for a null cell.
  std::pair<T, bool> ConcreteAt(size_t i) const {
    vector_internal::CheckIndex(i, Len());
    if (!IsValid(i)) return {T{}, false};
    return {T(values_[i]), true};
  }
  void Set(size_t i, std::optional<T> v) {
    vector_internal::CheckIndex(i, Len());
    if (v) {
      SetValueUnchecked(i, std::move(*v));
    } else {
      SetNullUnchecked(i);
    }
  }
  void SetConcrete(size_t i, In v) {
    vector_internal::CheckIndex(i, Len());
    SetValueUnchecked(i, std::move(v));
  }
  void SetNull(size_t i) {
    vector_internal::CheckIndex(i, Len());
    SetNullUnchecked(i);
  }
  void Delete(size_t i) {
    vector_internal::CheckIndex(i, Len());
    if (!IsValid(i)) --nulls_;
    vector_internal::EraseAt(values_, i);
    if (!bits_.empty()) {
      size_t n = Len();  // new length
      for (size_t k = i; k < n; ++k) PutBit(k, GetBit(k + 1));
      PutBit(n, false);
      bits_.resize(Words(n));
    }
  }
  void Extend(int64_t n) {
    if (n < 0) vector_internal::PanicNegativeCount();
    if (n == 0) return;
    size_t len = Len() + static_cast<size_t>(n);
    Materialize();
    values_.resize(len);
    GrowBits(len, false);
    nulls_ += static_cast<size_t>(n);
  }
  // Drops the cells from n on. REQUIRES: n <= Len().
  void Truncate(size_t n) {
    if (n > Len()) vector_internal::PanicIndex(n, Len());
    if (!bits_.empty()) {
      for (size_t k = n; k < Len(); ++k) {
        if (!GetBit(k)) --nulls_;
      }
      bits_.resize(std::max<size_t>(Words(n), 1));
      if (n % 64) bits_[n / 64] &= (uint64_t{1} << (n % 64)) - 1;
      if (n == 0) bits_[0] = 0;
    }
    values_.resize(n);
  }
  void Insert(size_t i, std::optional<T> v) {
    if (i > Len()) vector_internal::PanicInsertIndex();
    if (i == Len()) return Append(std::move(v));
    bool valid = v.has_value();
    vector_internal::InsertAt(values_, i, valid ? std::move(*v) : T{});
    if (!valid) {
      Materialize(Len() - 1);
      ++nulls_;
    }
    if (!bits_.empty()) {
      size_t n = Len();
      bits_.resize(Words(n), 0);
      for (size_t k = n - 1; k > i; --k) PutBit(k, GetBit(k - 1));
      PutBit(i, valid);
    }
  }

  // A handle on one cell through which the caller may read or replace it
  // (PointerAt); valid until the vector next grows or shrinks.
  class CellRef {
   public:
    CellRef(NullableVector* v, size_t i) : v_(v), i_(i) {}
    std::optional<T> Get() const { return v_->At(i_); }
    void Put(std::optional<T> x) const { v_->Set(i_, std::move(x)); }

   private:
    NullableVector* v_;
    size_t i_;
  };
  CellRef PointerAt(size_t i) {
    vector_internal::CheckIndex(i, Len());
    return CellRef(this, i);
  }

 private:
  static size_t Words(size_t n) { return (n + 63) / 64; }
  bool GetBit(size_t k) const { return (bits_[k >> 6] >> (k & 63)) & 1u; }
  void PutBit(size_t k, bool b) {
    uint64_t m = uint64_t{1} << (k & 63);
    if (b) {
      bits_[k >> 6] |= m;
    } else {
      bits_[k >> 6] &= ~m;
    }
  }
  // Allocates the bitmap (if not yet there) with the first n cells valid.
  void Materialize() { Materialize(Len()); }
  void Materialize(size_t n) {
    if (!bits_.empty()) return;
    bits_.assign(std::max<size_t>(Words(n), 1), 0);
    for (size_t w = 0; w < n / 64; ++w) bits_[w] = ~uint64_t{0};
    if (n % 64) bits_[n / 64] = (uint64_t{1} << (n % 64)) - 1;
  }
  // Grows the materialised bitmap to n cells and sets the bit of cell n-1.
  void GrowBits(size_t n, bool valid) {
    if (bits_.size() < Words(n)) bits_.resize(Words(n), 0);
    PutBit(n - 1, valid);
  }
  void MarkValid(size_t i, bool valid) {
    if (bits_.empty()) {
      if (valid) return;
      Materialize();
    }
    bool was = GetBit(i);
    if (was == valid) return;
    PutBit(i, valid);
    if (valid) {
      --nulls_;
    } else {
      ++nulls_;
    }
  }

  Buffer<T> values_;
  std::vector<uint64_t> bits_;
  size_t nulls_ = 0;
};

// The vector class of kind K: VectorOf<FieldTypeFloat64> is PlainVector<double>.
template <FieldType K>
using VectorOf = std::conditional_t<KindTraits<K>::kNullable, NullableVector<typename KindTraits<K>::Element>,
                                    PlainVector<typename KindTraits<K>::Element>>;

// Calls f(std::integral_constant<FieldType, K>{}) for the member K equal to t;
// the one switch over all kinds. REQUIRES: 1 <= t <= 30, else
// ProgrammingError "unsupported FieldType".
template <class F>
decltype(auto) VisitFieldType(FieldType t, F&& f) {
  switch (t) {
#define OMBREL_VISIT_CASE_(member, element, nullable, item) \
  case member:                                              \
    return std::forward<F>(f)(std::integral_constant<FieldType, member>{});
    OMBREL_FIELD_TYPES(OMBREL_VISIT_CASE_)
#undef OMBREL_VISIT_CASE_
    case FieldTypeUnknown:
      break;
  }
  Panic("unsupported FieldType");
}

// The storage of one field: exactly one typed vector, or none. Its kind is
// fixed at construction.
class Vector {
 public:
#define OMBREL_VECTOR_ALT_(member, element, nullable, item) , VectorOf<member>
  using Storage = std::variant<std::monostate OMBREL_FIELD_TYPES(OMBREL_VECTOR_ALT_)>;
#undef OMBREL_VECTOR_ALT_

  // No storage (FieldTypeUnknown).
  Vector() = default;
  // n zero or null cells of kind t. REQUIRES: valid t.
  Vector(FieldType t, size_t n);
  // Wraps typed storage: Vector::Of<FieldTypeFloat64>(PlainVector<double>(n)).
  template <FieldType K>
  static Vector Of(VectorOf<K> v) {
    Vector out;
    out.s_.template emplace<static_cast<size_t>(K)>(std::move(v));
    return out;
  }

  // vectorFieldType: the kind, FieldTypeUnknown when there is no storage.
  FieldType Type() const { return static_cast<FieldType>(s_.index()); }
  bool has_storage() const { return s_.index() != 0; }

  // The typed storage. REQUIRES: Type() == K (else ProgrammingError).
  template <FieldType K>
  VectorOf<K>& As() {
    auto* p = std::get_if<static_cast<size_t>(K)>(&s_);
    if (!p) [[unlikely]]
      Panic("vector is " + String(Type()) + ", not " + String(K));
    return *p;
  }
  template <FieldType K>
  const VectorOf<K>& As() const {
    return const_cast<Vector*>(this)->As<K>();
  }

  // Calls f(typed vector&) on the storage (one switch on the kind).
  // REQUIRES: has_storage(), else ProgrammingError "unsupported FieldType".
  template <class F>
  decltype(auto) Visit(F&& f) {
    return VisitFieldType(Type(), [&](auto k) -> decltype(auto) {
      return f(*std::get_if<static_cast<size_t>(decltype(k)::value)>(&s_));
    });
  }
  template <class F>
  decltype(auto) Visit(F&& f) const {
    return VisitFieldType(Type(), [&](auto k) -> decltype(auto) {
      return f(*std::get_if<static_cast<size_t>(decltype(k)::value)>(&s_));
    });
  }

  // The twelve cell operations on tagged values (Type() answers the last).
  // A nullable kind accepts std::monostate or its std::optional alternative
  // in Append/Set/Insert; a plain kind only its element.
  size_t Len() const;
  // The bytes the storage holds (0 without storage).
  size_t HeldBytes() const;
  void Append(CellValue v);
  CellValue At(size_t i) const;
  std::pair<CellValue, bool> ConcreteAt(size_t i) const;
  CellValue CopyAt(size_t i) const;
  void Delete(size_t i);
  void Extend(int64_t n);
  void Insert(size_t i, CellValue v);
  void Set(size_t i, CellValue v);
  // A nullable kind takes the plain element; a plain kind behaves as Set.
  void SetConcrete(size_t i, CellValue v);

  Storage& storage() { return s_; }
  const Storage& storage() const { return s_; }

 private:
  Storage s_;
};

// A read/write handle on one cell (PointerAt): T* for plain kinds but text,
// the vector's CellRef for text and for nullable kinds, index-matched to
// FieldType.
#define OMBREL_POINTER_ALT_(member, element, nullable, item) \
  , decltype(std::declval<VectorOf<member>&>().PointerAt(size_t{}))
using CellPointer = std::variant<std::monostate OMBREL_FIELD_TYPES(OMBREL_POINTER_ALT_)>;
#undef OMBREL_POINTER_ALT_

CellPointer PointerAt(Vector& v, size_t i);

}  // namespace ombrel
