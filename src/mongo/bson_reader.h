// A reader of raw BSON documents, one element at a time, for the hot walks
// over result documents.
//
// It accepts exactly what libbson's iterator accepts (bson_iter_init_from_data,
// bson_iter_next, bson_iter_recurse, as of libbson 1.23): for any bytes it yields the same
// elements in the same order, and stops where libbson stops, cleanly or at
// the same malformed element. A document image is
//
//   int32 total length | element* | 0x00
//
// and an element is
//
//   type byte | key bytes | 0x00 | value (its size set by the type)
//
// All integers are little-endian. Each element is checked before it is
// yielded, so the typed reads below need no further bounds checks; nothing
// allocates and the hot calls are inline.
#pragma once

#include <bson/bson.h>

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ombrel::mongo {

namespace bson_reader_internal {

inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline uint64_t LoadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace bson_reader_internal

class BsonReader {
 public:
  // A reader with nothing to read (Next returns false, failed() is false).
  BsonReader() = default;

  // Starts reading the document image data[0, size). False when it is not
  // one (shorter than 5 bytes, longer than INT_MAX, a length header other
  // than size, or a last byte other than 0): the reader then yields nothing.
  bool Init(const uint8_t* data, size_t size) {
    *this = BsonReader();
    if (size < 5 || size > static_cast<size_t>(INT_MAX)) return false;
    if (bson_reader_internal::LoadU32(data) != size || data[size - 1] != 0) return false;
    data_ = data;
    len_ = static_cast<uint32_t>(size);
    next_ = 4;
    return true;
  }

  // Moves to the next element. False at the end of the document, or at a
  // malformed element (then failed() is true); once false, always false.
  bool Next();

  // True when the reading stopped at a malformed element rather than at the
  // document's end (libbson's err_off != 0).
  bool failed() const { return failed_; }

  // Starts child on the document or array the current element holds; false
  // when it holds neither. As bson_iter_recurse, the image is not checked
  // beyond the length that Next has checked fits: child reads the bytes the
  // length header spans, and ends cleanly where a key runs out of them.
  bool Recurse(BsonReader& child) const {
    child = BsonReader();
    if (type_ != BSON_TYPE_DOCUMENT && type_ != BSON_TYPE_ARRAY) return false;
    child.data_ = data_ + value_;
    child.len_ = bson_reader_internal::LoadU32(child.data_);
    child.next_ = 4;
    return true;
  }

  // The document being read.
  const uint8_t* data() const { return data_; }
  uint32_t size() const { return len_; }

  // The current element (valid after Next returned true): its type, key,
  // offset (of its type byte) in the document, and value bytes.
  bson_type_t type() const { return static_cast<bson_type_t>(type_); }
  const char* key_data() const { return reinterpret_cast<const char*>(data_ + off_ + 1); }
  uint32_t key_size() const { return value_ - off_ - 2; }
  std::string_view key() const { return {key_data(), key_size()}; }
  uint32_t offset() const { return off_; }
  const uint8_t* value() const { return data_ + value_; }
  uint32_t value_size() const { return next_ - value_; }
  // The element's bytes, type byte to the end of its value.
  const uint8_t* element() const { return data_ + off_; }
  uint32_t element_size() const { return next_ - off_; }

  // Typed values, as libbson's accessors give them: the value when the
  // element is of that type, else 0, false or nullptr.
  double Double() const { return type_ == BSON_TYPE_DOUBLE ? DoubleUnsafe() : 0; }
  int32_t Int32() const { return type_ == BSON_TYPE_INT32 ? Int32Unsafe() : 0; }
  int64_t Int64() const { return type_ == BSON_TYPE_INT64 ? Int64Unsafe() : 0; }
  int64_t DateTime() const { return type_ == BSON_TYPE_DATE_TIME ? Int64Unsafe() : 0; }
  bool Bool() const { return type_ == BSON_TYPE_BOOL && BoolUnsafe(); }
  // The text and its length (without the closing NUL); nullptr and 0 when
  // the element is not UTF-8 text.
  const char* Utf8(uint32_t* length) const {
    if (type_ != BSON_TYPE_UTF8) {
      if (length) *length = 0;
      return nullptr;
    }
    std::string_view s = Utf8Unsafe();
    if (length) *length = static_cast<uint32_t>(s.size());
    return s.data();
  }
  const bson_oid_t* Oid() const { return type_ == BSON_TYPE_OID ? OidUnsafe() : nullptr; }

  // The same reads for an element known to be of the type (unchecked).
  double DoubleUnsafe() const { return std::bit_cast<double>(bson_reader_internal::LoadU64(value())); }
  int32_t Int32Unsafe() const { return static_cast<int32_t>(bson_reader_internal::LoadU32(value())); }
  int64_t Int64Unsafe() const { return static_cast<int64_t>(bson_reader_internal::LoadU64(value())); }
  int64_t DateTimeUnsafe() const { return Int64Unsafe(); }
  bool BoolUnsafe() const { return *value() != 0; }
  // Text, code and symbol values.
  std::string_view Utf8Unsafe() const {
    // Next has checked that the length is at least 1 and the text fits.
    return {reinterpret_cast<const char*>(value() + 4), bson_reader_internal::LoadU32(value()) - 1};
  }
  const bson_oid_t* OidUnsafe() const { return reinterpret_cast<const bson_oid_t*>(value()); }

 private:
  // Ends the reading at a malformed element.
  bool Fail() {
    failed_ = true;
    return Stop();
  }
  bool Stop() {
    data_ = nullptr;
    len_ = 0;
    next_ = 0;
    return false;
  }
  bool TextEnd(uint32_t o, uint32_t& next) const;
  bool NextRare(uint32_t o);

  const uint8_t* data_ = nullptr;
  uint32_t len_ = 0;
  uint32_t off_ = 0;    // the current element's type byte
  uint32_t value_ = 0;  // the current element's value (past its key's NUL)
  uint32_t next_ = 0;   // the next element's type byte
  uint8_t type_ = BSON_TYPE_EOD;
  bool failed_ = false;
};

// Inline always: it is the body of every hot walk.
[[gnu::always_inline]] inline bool BsonReader::Next() {
  if (data_ == nullptr) return false;
  const uint32_t off = next_;
  // A key that does not end inside the document means the end: a complete
  // document's last byte is 0, so that is where its elements end.
  uint32_t o = off + 1;
  while (o < len_ && data_[o] != 0) ++o;
  if (o >= len_) return Stop();
  ++o;
  off_ = off;
  value_ = o;
  type_ = data_[off];
  uint32_t next;
  // The types results mostly hold are checked here, inline; the rest (and
  // unknown types) in NextRare.
  switch (type_) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_INT64:
    case BSON_TYPE_TIMESTAMP: next = o + 8; break;
    case BSON_TYPE_INT32: next = o + 4; break;
    case BSON_TYPE_OID: next = o + 12; break;
    case BSON_TYPE_DECIMAL128: next = o + 16; break;
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL:
    case BSON_TYPE_MAXKEY:
    case BSON_TYPE_MINKEY: next = o; break;
    case BSON_TYPE_UTF8:
      if (!TextEnd(o, next)) return Fail();
      break;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      if (o >= len_ - 4) return Fail();
      const uint32_t l = bson_reader_internal::LoadU32(data_ + o);
      if (l > len_ || l > len_ - o) return Fail();
      next = o + l;
      break;
    }
    case BSON_TYPE_BOOL:
      if (o >= len_ || data_[o] > 1) return Fail();
      next = o + 1;
      break;
    default: return NextRare(o);
  }
  // (len_ <= INT_MAX, so o + 16 cannot wrap.)
  if (next >= len_) return Fail();
  next_ = next;
  return true;
}

// A string value at o (int32 length counting the closing NUL, the bytes,
// the NUL): sets next past it; false when it is malformed.
inline bool BsonReader::TextEnd(uint32_t o, uint32_t& next) const {
  if (o + 4 >= len_) return false;
  const uint32_t l = bson_reader_internal::LoadU32(data_ + o);
  if (l > len_ - (o + 4)) return false;
  next = o + 4 + l;
  if (l == 0 || next >= len_) return false;
  return data_[o + 4 + l - 1] == 0;
}

// The types results rarely hold (and the unknown ones), with the checks
// libbson makes of them. o is the value's offset.
[[gnu::noinline]] inline bool BsonReader::NextRare(uint32_t o) {
  using bson_reader_internal::LoadU32;
  const uint8_t* d = data_;
  const uint32_t len = len_;
  uint32_t next = 0;
  switch (type_) {
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL:
      if (!TextEnd(o, next)) return Fail();
      break;
    case BSON_TYPE_BINARY: {
      if (o >= len - 4) return Fail();
      const uint32_t l = LoadU32(d + o);
      if (l >= len - o - 4) return Fail();
      if (d[o + 4] == BSON_SUBTYPE_BINARY_DEPRECATED) {
        // The old binary subtype repeats its length inside the data.
        if (l < 4) return Fail();
        const int64_t inner = static_cast<int32_t>(LoadU32(d + o + 5));
        if (inner + 4 != static_cast<int64_t>(l)) return Fail();
      }
      next = o + 5 + l;
      break;
    }
    case BSON_TYPE_REGEX: {
      // The pattern and the options, each closed by a NUL.
      while (o < len && d[o] != 0) ++o;
      if (o >= len) return Fail();
      ++o;
      while (o < len && d[o] != 0) ++o;
      if (o >= len) return Fail();
      next = o + 1;
      break;
    }
    case BSON_TYPE_DBPOINTER: {
      if (o >= len - 4) return Fail();
      const uint32_t l = LoadU32(d + o);
      if (l == 0 || l > len - o - 4) return Fail();
      if (d[o + l + 3] != 0) return Fail();
      next = o + 4 + l + 12;
      break;
    }
    case BSON_TYPE_CODEWSCOPE: {
      // int32 total length | string | document, with libbson's checks (it
      // does not look inside the string or the document).
      if (len < 19 || o >= len - 14) return Fail();
      const uint32_t total = LoadU32(d + o);
      if (total < 14 || total >= len - o) return Fail();
      next = o + total;
      if (next >= len) return Fail();
      const uint32_t l = LoadU32(d + o + 4);
      if (l == 0 || l >= len - o - 4 - 4) return Fail();
      if (o + 4 + 4 + l + 4 >= next) return Fail();
      const uint32_t doclen = LoadU32(d + o + 4 + 4 + l);
      if (o + 4 + 4 + l + doclen != next) return Fail();
      break;
    }
    default: return Fail();  // the end marker inside a document, or an unknown type
  }
  if (next >= len) return Fail();
  next_ = next;
  return true;
}

// A libbson iterator on r's current element, for the calls that take one
// (the rarer paths). It reads the element again, as libbson reads it; r has
// checked it, so libbson takes it too.
inline bson_iter_t IterAt(const BsonReader& r) {
  bson_iter_t iter;
  std::memset(&iter, 0, sizeof iter);
  iter.raw = r.data();
  iter.len = r.size();
  iter.next_off = r.offset();
  (void)bson_iter_next(&iter);
  return iter;
}

}  // namespace ombrel::mongo
