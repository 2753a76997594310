/*
 * Renders single BSON values as text and gives typed access to them. One switch on the value's
 * type appends the display form to a caller's string; arrays call it again for each element, while
 * objects leave that path and go through libbson's relaxed Extended JSON. BsonAnyValue keeps a
 * copy of the iterator and reads numbers, dates and display text from the document's bytes on
 * demand. Its typed accessors check the stored type first and give nullopt on a mismatch, without
 * converting.
 */
#include "mongo/convert/bson_value.h"

#include <cinttypes>
#include <cstdio>

#include "base/json_text.h"
#include "base/time.h"

namespace ombrel::mongo {
namespace {

// Packs three bytes into 24 bits and writes them as four 6-bit letters: 01 02 03 gives indexes 0,
// 16, 8, 3, so "AQID". A shorter tail is filled with zero bits and padded with '=' to four
// characters, so a single 01 gives "AQ==". Empty input appends nothing.
void AppendBase64(std::string& out, const uint8_t* p, uint32_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint32_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

void AppendObjectId(std::string& out, const bson_oid_t* oid) {
  // 24 hex digits and the terminating NUL that libbson writes; only the digits are appended.
  char hex[25];
  bson_oid_to_string(oid, hex);
  out += "ObjectID(\"";
  out.append(hex, 24);
  out += "\")";
}

void AppendRelaxedJson(std::string& out, const uint8_t* data, uint32_t len) {
  bson_t doc;
  // The static init makes doc a view of data, so nothing is copied and doc needs no destroy. Bytes
  // that libbson rejects as a document show as an empty object.
  if (!bson_init_static(&doc, data, len)) {
    out += "{}";
    return;
  }
  size_t n = 0;
  char* s = bson_as_relaxed_extended_json(&doc, &n);
  // A failed conversion returns null and appends nothing. The buffer belongs to the caller and has
  // to go back through bson_free, which accepts null.
  if (s) out.append(s, n);
  bson_free(s);
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run and callers may keep
// them. An end-of-document type, which BsonAnyValue uses for an absent member, reads "<nil>",
// unlike a real null, which reads "null".
std::string_view BsonTypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "object";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binData";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "objectId";
    case BSON_TYPE_BOOL: return "bool";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_DBPOINTER: return "dbPointer";
    case BSON_TYPE_CODE: return "javascript";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "javascriptWithScope";
    case BSON_TYPE_INT32: return "int";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "long";
    case BSON_TYPE_DECIMAL128: return "decimal";
    case BSON_TYPE_MINKEY: return "minKey";
    case BSON_TYPE_MAXKEY: return "maxKey";
    case BSON_TYPE_EOD: break;
  }
  return "<nil>";
}

// Appends to out without clearing it, which lets array elements write straight into their parent's
// text. Strings go in without quotes or escaping, so the text "1" and the int 1 look the same.
void AppendBsonDisplay(std::string& out, const bson_iter_t& iter) {
  bson_type_t type = bson_iter_type(&iter);
  switch (type) {
    case BSON_TYPE_UTF8: {
      uint32_t n = 0;
      const char* s = bson_iter_utf8(&iter, &n);
      out.append(s, n);
      return;
    }
    case BSON_TYPE_DOUBLE:
      out += json::FormatFloatV(bson_iter_double(&iter));
      return;
    case BSON_TYPE_INT32:
      out += std::to_string(bson_iter_int32(&iter));
      return;
    case BSON_TYPE_INT64:
      out += std::to_string(bson_iter_int64(&iter));
      return;
    case BSON_TYPE_BOOL:
      out += bson_iter_bool(&iter) ? "true" : "false";
      return;
    case BSON_TYPE_DATE_TIME:
      out += Instant::FromUnixMillis(bson_iter_date_time(&iter)).String();
      return;
    case BSON_TYPE_OID:
      AppendObjectId(out, bson_iter_oid(&iter));
      return;
    case BSON_TYPE_NULL:
    case BSON_TYPE_EOD:
      out += "<nil>";
      return;
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      out += '[';
      // The child iterator does the walking, so the caller's iterator stays where it is. If the
      // array cannot be entered, the result is "[]".
      if (bson_iter_recurse(&iter, &child)) {
        bool first = true;
        while (bson_iter_next(&child)) {
          // The separator goes before each element but the first, which leaves no trailing space.
          if (!first) out += ' ';
          first = false;
          // Recursion depth follows the nesting of arrays; an object inside an array ends it,
          // since it is written as JSON.
          AppendBsonDisplay(out, child);
        }
      }
      out += ']';
      return;
    }
    case BSON_TYPE_DOCUMENT: {
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&iter, &len, &data);
      AppendRelaxedJson(out, data, len);
      return;
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      char buf[BSON_DECIMAL128_STRING];
      if (bson_iter_decimal128(&iter, &d)) {
        bson_decimal128_to_string(&d, buf);
        out += buf;
      }
      return;
    }
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(&iter, &t, &i);
      out += "Timestamp(" + std::to_string(t) + ", " + std::to_string(i) + ")";
      return;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&iter, &subtype, &len, &data);
      // The subtype prints in decimal, so the user-defined subtype 0x80 shows as 128.
      out += "BinData(" + std::to_string(static_cast<int>(subtype)) + ", \"";
      AppendBase64(out, data, len);
      out += "\")";
      return;
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&iter, &options);
      out += '/';
      // Appending a null char pointer to a std::string is undefined, hence the fallbacks to empty
      // text.
      out += pattern ? pattern : "";
      out += '/';
      out += options ? options : "";
      return;
    }
    case BSON_TYPE_CODE: {
      uint32_t n = 0;
      const char* s = bson_iter_code(&iter, &n);
      out.append(s, n);
      return;
    }
    // Just the code is shown; values that differ in their scope alone display alike.
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t n = 0, scope_len = 0;
      const uint8_t* scope = nullptr;
      const char* s = bson_iter_codewscope(&iter, &n, &scope_len, &scope);
      out.append(s, n);
      return;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t n = 0;
      const char* s = bson_iter_symbol(&iter, &n);
      out.append(s, n);
      return;
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t n = 0;
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&iter, &n, &collection, &oid);
      out += "DBPointer(\"";
      out.append(collection, n);
      out += "\", ";
      AppendObjectId(out, oid);
      out += ')';
      return;
    }
    case BSON_TYPE_UNDEFINED:
      out += "undefined";
      return;
    case BSON_TYPE_MINKEY:
      out += "MinKey";
      return;
    case BSON_TYPE_MAXKEY:
      out += "MaxKey";
      return;
  }
}

std::string BsonDisplay(const bson_iter_t& iter) {
  std::string out;
  AppendBsonDisplay(out, iter);
  return out;
}

// Text is copied at once because Text() hands out a pointer to a std::string, which the document's
// bytes cannot supply. That pointer lives only as long as this object.
BsonAnyValue::BsonAnyValue(const bson_iter_t& iter) : present_(true), type_(bson_iter_type(&iter)), iter_(iter) {
  if (type_ == BSON_TYPE_UTF8) {
    uint32_t n = 0;
    const char* s = bson_iter_utf8(&iter_, &n);
    text_.assign(s, n);
  }
}

// No truthiness: an int 1 gives nullopt, not true.
std::optional<bool> BsonAnyValue::Bool() const {
  if (!present_ || type_ != BSON_TYPE_BOOL) return std::nullopt;
  return bson_iter_bool(&iter_);
}

// An absent member and a null differ here ("<nil>" against "null") although DefaultText gives
// "<nil>" for both.
std::string BsonAnyValue::TypeName() const { return std::string(BsonTypeName(present_ ? type_ : BSON_TYPE_EOD)); }

std::string BsonAnyValue::DefaultText() const { return present_ ? BsonDisplay(iter_) : std::string("<nil>"); }

// An int64 beyond 2^53 in magnitude may be rounded: 9007199254740993 comes back as
// 9007199254740992. Decimal values and numeric text give nullopt.
std::optional<double> BsonAnyValue::Number() const {
  if (!present_) return std::nullopt;
  switch (type_) {
    case BSON_TYPE_INT32: return static_cast<double>(bson_iter_int32(&iter_));
    case BSON_TYPE_INT64: return static_cast<double>(bson_iter_int64(&iter_));
    case BSON_TYPE_DOUBLE: return bson_iter_double(&iter_);
    default: return std::nullopt;
  }
}

// Dates before 1970 are negative. A BSON timestamp is another type and gives nullopt.
std::optional<int64_t> BsonAnyValue::DateMillis() const {
  if (!present_ || type_ != BSON_TYPE_DATE_TIME) return std::nullopt;
  return bson_iter_date_time(&iter_);
}

}  // namespace ombrel::mongo
