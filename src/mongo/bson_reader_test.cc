/*
 * Checks BsonReader against libbson on hand-built and library-written BSON images. Small builders
 * assemble byte strings piece by piece, so a case can state a length or terminator that does not
 * match its contents. Images go through CompareWithLibbson, which walks both readers side by side
 * and returns an empty string when they agree. The table cases and the every-type image are also
 * read by BsonReader alone, to pin down how the top level ends and after how many elements. One
 * image holding many element types serves as the base for byte changes, truncations and checks
 * against literal values.
 */
#include "mongo/bson_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mongo/bson_reader_testing.h"

namespace ombrel::mongo {
namespace {

using std::string_literals::operator""s;
using testing::CompareWithLibbson;

// Byte images written by hand, so that they can be wrong.
std::string I32(uint32_t v) {
  std::string s(4, '\0');
  // Least significant byte first, as BSON stores integers: I32(50) gives 32 00 00 00 in hex.
  // Shifting the value keeps the result the same on a host of either byte order.
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// An element: type byte, key, NUL, value.
std::string E(uint8_t type, const std::string& key, const std::string& value) {
  // The value is taken as it is, with no length added or checked. A plain literal converted to
  // std::string stops at its first NUL, so values with zero bytes inside must use the s suffix,
  // I32 or Zeros.
  return std::string(1, static_cast<char>(type)) + key + std::string(1, '\0') + value;
}
// A document of elements with its true length.
std::string D(const std::string& elements) { return I32(static_cast<uint32_t>(elements.size() + 5)) + elements + '\0'; }
// A string value with its true length.
std::string Str(const std::string& s) { return I32(static_cast<uint32_t>(s.size() + 1)) + s + '\0'; }
std::string Zeros(size_t n) { return std::string(n, '\0'); }

// kRefused means Init() returned false and no element was asked for. The other two both follow a
// Next() that returned false; failed() tells them apart.
enum class End { kRefused, kClean, kFails };

struct Read {
  End end;
  // Counts the elements yielded before the stop, so a failing image can still have some; a nested
  // document counts as one, whatever it holds.
  size_t elements;  // at the top level
};

// How the reader reads image at the top level.
Read ReadTop(const std::string& image) {
  BsonReader r;
  if (!r.Init(reinterpret_cast<const uint8_t*>(image.data()), image.size())) return {End::kRefused, 0};
  size_t n = 0;
  while (r.Next()) ++n;
  // Next() returns false both at a proper end and at a malformed element, so failed() has to be
  // asked after the loop.
  return {r.failed() ? End::kFails : End::kClean, n};
}

// Each image is read by both readers at every level, and the top level ends
// as the case says (so that each case shows what it is named for).
TEST(BsonReaderTest, AgreesWithLibbson) {
  // Seven bytes: type, "n", NUL and a four-byte value. D(i32) is therefore 12 bytes long, since
  // the header counts itself and the closing NUL.
  const std::string i32 = E(BSON_TYPE_INT32, "n", I32(7));
  struct Case {
    const char* name;
    std::string image;
    End end;
    size_t elements;
  };
  // Lengths can be checked by hand. Code with scope states 17: 4 for its own length, 8 for
  // Str("f()") and 5 for the empty scope. Old binary states 6 outside and 2 inside, because the
  // outer length includes the inner four-byte header. A nested length of 4 still yields one
  // element: the value ends after its header, and the zero left over stands where the next type
  // byte belongs, so the failure comes on the second Next().
  const Case cases[] = {
      {"empty document", D(""), End::kClean, 0},
      {"one int32", D(i32), End::kClean, 1},
      {"text", D(E(BSON_TYPE_UTF8, "s", Str("hello"))), End::kClean, 1},
      {"empty text", D(E(BSON_TYPE_UTF8, "s", Str(""))), End::kClean, 1},
      {"empty key", D(E(BSON_TYPE_NULL, "", "")), End::kClean, 1},
      {"nested document", D(E(BSON_TYPE_DOCUMENT, "d", D(i32 + i32)) + i32), End::kClean, 2},
      {"nested array", D(E(BSON_TYPE_ARRAY, "a", D(E(BSON_TYPE_INT32, "0", I32(1))))), End::kClean, 1},
      // The document itself.
      {"shorter than 5 bytes", I32(4), End::kRefused, 0},
      {"length header too long", I32(6) + '\0', End::kRefused, 0},
      {"length header too short", I32(5) + Zeros(2), End::kRefused, 0},
      {"last byte not 0", I32(5) + '\1', End::kRefused, 0},
      // Keys.
      {"key running into the last byte", I32(9) + "\x10" "abc" + '\0', End::kFails, 0},
      {"end marker inside", D(std::string(1, '\0') + i32), End::kFails, 0},
      {"unknown type", D(i32 + E(0x14, "x", "")), End::kFails, 1},
      {"type 0x80", D(E(0x80, "x", "")), End::kFails, 0},
      // Fixed-size values.
      {"int32 truncated", D(E(BSON_TYPE_INT32, "n", "\1\2\3")), End::kFails, 0},
      {"double truncated", D(E(BSON_TYPE_DOUBLE, "x", Zeros(7))), End::kFails, 0},
      {"oid truncated", D(E(BSON_TYPE_OID, "o", Zeros(11))), End::kFails, 0},
      {"value ends at the last byte", I32(11) + E(BSON_TYPE_INT32, "n", "\1\2\3") + '\0', End::kFails, 0},
      {"bool 2", D(E(BSON_TYPE_BOOL, "b", "\2")), End::kFails, 0},
      {"bool 1", D(E(BSON_TYPE_BOOL, "b", "\1")), End::kClean, 1},
      // Text.
      {"text length 0", D(E(BSON_TYPE_UTF8, "s", I32(0) + "a")), End::kFails, 0},
      {"text past the end", D(E(BSON_TYPE_UTF8, "s", I32(50) + "a" + '\0')), End::kFails, 0},
      {"text without NUL", D(E(BSON_TYPE_UTF8, "s", I32(2) + "ab")), End::kFails, 0},
      {"text length header truncated", I32(9) + E(BSON_TYPE_UTF8, "s", "\1\0"s), End::kFails, 0},
      {"symbol without NUL", D(E(BSON_TYPE_SYMBOL, "s", I32(1) + "a")), End::kFails, 0},
      {"code", D(E(BSON_TYPE_CODE, "c", Str("f()"))), End::kClean, 1},
      // Nested documents: their length must fit; entering checks the rest.
      {"nested length past the end", D(E(BSON_TYPE_DOCUMENT, "d", I32(200) + Zeros(1))), End::kFails, 0},
      {"nested length too short", D(E(BSON_TYPE_DOCUMENT, "d", I32(4) + Zeros(1)) + i32), End::kFails, 1},
      {"nested length 0", D(E(BSON_TYPE_DOCUMENT, "d", I32(0) + Zeros(2))), End::kFails, 1},
      {"nested key without NUL", D(E(BSON_TYPE_DOCUMENT, "d", I32(6) + "\1\1")), End::kClean, 1},
      {"nested bad element", D(E(BSON_TYPE_DOCUMENT, "d", D(E(BSON_TYPE_BOOL, "b", "\7")))), End::kClean, 1},
      // Binary.
      {"binary", D(E(BSON_TYPE_BINARY, "b", I32(3) + "\0abc"s)), End::kClean, 1},
      {"binary past the end", D(E(BSON_TYPE_BINARY, "b", I32(30) + "\0abc"s)), End::kFails, 0},
      {"old binary", D(E(BSON_TYPE_BINARY, "b", I32(6) + "\2" + I32(2) + "ab")), End::kClean, 1},
      {"old binary inner length wrong", D(E(BSON_TYPE_BINARY, "b", I32(6) + "\2" + I32(3) + "ab")), End::kFails, 0},
      {"old binary too short", D(E(BSON_TYPE_BINARY, "b", I32(3) + "\2" + "abc")), End::kFails, 0},
      // Regular expressions, db pointers, code with scope.
      {"regex", D(E(BSON_TYPE_REGEX, "r", std::string("a*") + '\0' + "i" + '\0')), End::kClean, 1},
      {"regex without options NUL", I32(11) + E(BSON_TYPE_REGEX, "r", std::string("a") + '\0' + "i") + '\0',
       End::kFails, 0},
      {"db pointer", D(E(BSON_TYPE_DBPOINTER, "p", Str("c") + Zeros(12))), End::kClean, 1},
      {"db pointer name without NUL", D(E(BSON_TYPE_DBPOINTER, "p", I32(1) + "c" + Zeros(12))), End::kFails, 0},
      {"db pointer truncated", D(E(BSON_TYPE_DBPOINTER, "p", Str("c") + Zeros(11))), End::kFails, 0},
      {"code with scope", D(E(BSON_TYPE_CODEWSCOPE, "c", I32(4 + 8 + 5) + Str("f()") + D(""))), End::kClean, 1},
      {"code with scope lengths disagree", D(E(BSON_TYPE_CODEWSCOPE, "c", I32(4 + 8 + 5) + Str("f()") + I32(6) + '\0')),
       End::kFails, 0},
      {"code with scope too short", D(E(BSON_TYPE_CODEWSCOPE, "c", I32(13) + Str("f") + Zeros(4))), End::kFails, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison returns a description of the first difference, so a failure prints where the
    // readers part. EXPECT rather than ASSERT lets the remaining cases run.
    EXPECT_EQ(CompareWithLibbson(reinterpret_cast<const uint8_t*>(c.image.data()), c.image.size()), "");
    Read r = ReadTop(c.image);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.elements, c.elements);
  }
}

// A document of every type, written by libbson.
std::string EveryType() {
  // Other tests depend on this content: the number of top-level elements, "d" as first key and
  // "min" as last, and several literal values. Change them together.
  bson_t b = BSON_INITIALIZER;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  BSON_APPEND_DOUBLE(&b, "d", -1.5);
  BSON_APPEND_UTF8(&b, "s", "text");
  bson_t sub;
  BSON_APPEND_DOCUMENT_BEGIN(&b, "doc", &sub);
  BSON_APPEND_INT32(&sub, "i", -3);
  // A child must be ended before its parent is appended to again; until then the parent's length
  // does not cover it.
  bson_append_document_end(&b, &sub);
  BSON_APPEND_ARRAY_BEGIN(&b, "arr", &sub);
  BSON_APPEND_BOOL(&sub, "0", true);
  BSON_APPEND_UTF8(&sub, "1", "");
  bson_append_array_end(&b, &sub);
  const uint8_t bin[] = {1, 2, 3};
  BSON_APPEND_BINARY(&b, "bin", BSON_SUBTYPE_BINARY, bin, 3);
  BSON_APPEND_BINARY(&b, "old", BSON_SUBTYPE_BINARY_DEPRECATED, bin, 3);
  BSON_APPEND_UNDEFINED(&b, "u");
  BSON_APPEND_OID(&b, "o", &oid);
  BSON_APPEND_BOOL(&b, "f", false);
  BSON_APPEND_DATE_TIME(&b, "t", 1700000000123);
  BSON_APPEND_NULL(&b, "n");
  BSON_APPEND_REGEX(&b, "re", "^a", "i");
  bson_append_dbpointer(&b, "p", 1, "coll", &oid);
  BSON_APPEND_CODE(&b, "c", "f()");
  BSON_APPEND_SYMBOL(&b, "sym", "x");
  BSON_APPEND_DOCUMENT_BEGIN(&b, "scope", &sub);
  BSON_APPEND_INT32(&sub, "x", 1);
  bson_append_document_end(&b, &sub);
  BSON_APPEND_CODE_WITH_SCOPE(&b, "cws", "g(x)", &sub);
  // The extreme values of both integer widths show up a lost sign or a value cut to fewer bits.
  BSON_APPEND_INT32(&b, "i32", INT32_MIN);
  BSON_APPEND_TIMESTAMP(&b, "ts", 5, 6);
  BSON_APPEND_INT64(&b, "i64", INT64_MAX);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.25", &dec);
  BSON_APPEND_DECIMAL128(&b, "dec", &dec);
  BSON_APPEND_MAXKEY(&b, "max");
  BSON_APPEND_MINKEY(&b, "min");
  // Copies the bytes out before bson_destroy, since bson_get_data points into storage owned by b.
  std::string image(reinterpret_cast<const char*>(bson_get_data(&b)), b.len);
  bson_destroy(&b);
  return image;
}

TEST(BsonReaderTest, ReadsEveryTypeAsLibbsonDoes) {
  const std::string image = EveryType();
  EXPECT_EQ(CompareWithLibbson(reinterpret_cast<const uint8_t*>(image.data()), image.size()), "");
  Read r = ReadTop(image);
  EXPECT_EQ(r.end, End::kClean);
  // The elements inside "doc", "arr" and "scope" are not part of this count.
  EXPECT_EQ(r.elements, 23u);
}

// Every single-byte change and every truncation (with the length header
// and last byte made consistent, so that the elements are what is read) of
// the document of every type.
TEST(BsonReaderTest, AgreesWithLibbsonOnEveryByteChange) {
  const std::string image = EveryType();
  const uint8_t replacements[] = {0x00, 0x01, 0x02, 0x04, 0x05, 0x7f, 0x80, 0xfe, 0xff};
  for (size_t pos = 0; pos < image.size(); ++pos) {
    for (uint8_t v : replacements) {
      // Starts from a fresh copy each time, so exactly one position is touched per comparison.
      std::string changed = image;
      changed[pos] = static_cast<char>(v);
      // ASSERT ends the test at the first difference. The value is printed as an int because a
      // uint8_t would be streamed as a character.
      ASSERT_EQ(CompareWithLibbson(reinterpret_cast<const uint8_t*>(changed.data()), changed.size()), "")
          << "byte " << pos << " set to " << int{v};
    }
  }
  for (size_t size = 5; size < image.size(); ++size) {
    // Keeps size - 1 bytes and closes them with a NUL. At size 5 only the header and that NUL
    // remain, and the header rewritten to 5 makes an empty document.
    std::string cut = image.substr(0, size - 1) + '\0';
    cut.replace(0, 4, I32(static_cast<uint32_t>(size)));
    ASSERT_EQ(CompareWithLibbson(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()), "") << "size " << size;
  }
}

// Compares with literals instead of libbson's answers, so a mistake shared by both readers would
// still show.
TEST(BsonReaderTest, TypedValues) {
  const std::string image = EveryType();
  BsonReader r;
  // The reader hands out pointers into these bytes, so image has to outlive r and any reader
  // entered from it.
  ASSERT_TRUE(r.Init(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
  std::vector<std::string> keys;
  while (r.Next()) {
    keys.emplace_back(r.key());
    const std::string_view k = r.key();
    if (k == "d") {
      EXPECT_EQ(r.Double(), -1.5);
    }
    if (k == "s") {
      uint32_t n = 0;
      const char* s = r.Utf8(&n);
      EXPECT_EQ(std::string_view(s, n), "text");
      // Asking for the wrong type yields 0 and does not disturb the reading, which goes on to the
      // later elements.
      EXPECT_EQ(r.Int32(), 0);
    }
    if (k == "i32") {
      EXPECT_EQ(r.Int32(), INT32_MIN);
    }
    if (k == "i64") {
      EXPECT_EQ(r.Int64(), INT64_MAX);
    }
    if (k == "t") {
      EXPECT_EQ(r.DateTime(), 1700000000123);
    }
    if (k == "f") {
      EXPECT_FALSE(r.Bool());
    }
    if (k == "o") {
      // 24 hex digits and the closing NUL.
      char hex[25];
      bson_oid_to_string(r.Oid(), hex);
      EXPECT_STREQ(hex, "0123456789abcdef01234567");
    }
    if (k == "arr") {
      // A separate reader walks the array, so r keeps its place and the outer loop continues after
      // "arr".
      BsonReader sub;
      ASSERT_TRUE(r.Recurse(sub));
      ASSERT_TRUE(sub.Next());
      EXPECT_EQ(sub.key(), "0");
      EXPECT_TRUE(sub.Bool());
      ASSERT_TRUE(sub.Next());
      // Starts at a value other than 0, so the check below proves that Utf8() wrote the length of
      // the empty text.
      uint32_t n = 9;
      EXPECT_STREQ(sub.Utf8(&n), "");
      EXPECT_EQ(n, 0u);
      EXPECT_FALSE(sub.Next());
      EXPECT_FALSE(sub.failed());
    }
  }
  EXPECT_FALSE(r.failed());
  // The checks in the loop run only for keys that turn up; the first and last key show that the
  // loop went from one end of the document to the other.
  EXPECT_EQ(keys.front(), "d");
  EXPECT_EQ(keys.back(), "min");
}

}  // namespace
}  // namespace ombrel::mongo
