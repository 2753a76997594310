#include "mongo/query/ext_json.h"

#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace ombrel::mongo {

namespace {

// The driver's reader takes a member "$type" for the start of a legacy binary
// value and fails when it is a query operator ({"$type": 2} or
// {"$type": "string"}). Such a member is read under
// this stand-in key (a control character cannot occur unescaped in JSON
// text) and renamed back while the documents are copied out.
constexpr std::string_view kTypeStandIn = "\x01$type";
constexpr std::string_view kTypeStandInJson = "\"\\u0001$type\"";

// The deepest nesting the driver's reader takes (it counts the outermost
// value as a level); deeper text gets our error rather than its parser state.
constexpr int kMaxDepth = 98;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The kind of JSON value that starts with c, for messages.
const char* jsonKindAt(char c) {
  switch (c) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return "a number";
      return "invalid JSON";
  }
}

const char* bsonKindName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "a double";
    case BSON_TYPE_UTF8:
      return "a string";
    case BSON_TYPE_ARRAY:
      return "an array";
    case BSON_TYPE_BOOL:
      return "a boolean";
    case BSON_TYPE_INT32:
      return "a 32-bit integer";
    case BSON_TYPE_INT64:
      return "a 64-bit integer";
    case BSON_TYPE_DATE_TIME:
      return "a date";
    case BSON_TYPE_OID:
      return "an ObjectID";
    default:
      return "a value that is not a document";
  }
}

// The text handed to the driver's reader: the first JSON value of the input
// (an object or an array), with the rewrites that bridge the driver's reader
// to the reading rules of ext_json.h.
struct Prepared {
  std::string text;
  bool typeStandIn = false;
};

// The string token that starts at text[pos] ('"'), without its quotes and
// escapes left as written; empty when there is none.
std::string_view stringTokenAt(std::string_view text, size_t pos) {
  if (pos >= text.size() || text[pos] != '"') return {};
  size_t end = text.find('"', pos + 1);
  if (end == std::string_view::npos) return {};
  return text.substr(pos + 1, end - pos - 1);
}

// Whether the "$type" member whose value starts at text[value] belongs to a
// legacy binary value {"$binary": "<base64>", "$type": "<hex>"} (either
// order), which the driver's reader must see as written. Any other "$type"
// is a query operator.
bool isLegacyBinaryType(std::string_view text, size_t value, std::string_view previousKey) {
  if (value >= text.size() || text[value] != '"') return false;
  if (previousKey == "$binary") return true;
  std::string_view body = stringTokenAt(text, value);
  size_t next = value + body.size() + 2;
  while (next < text.size() && isJsonSpace(text[next])) ++next;
  if (next >= text.size() || text[next] != ',') return false;
  ++next;
  while (next < text.size() && isJsonSpace(text[next])) ++next;
  return stringTokenAt(text, next) == "$binary";
}

// Rewrites one "$date" string value (body without quotes) to the canonical
// {"$numberLong": "<ms>"} form when it is an RFC 3339 date-time; other texts
// are left for the driver's reader, which also accepts "+hhmm" offsets.
bool appendDateRewrite(std::string& out, std::string_view body) {
  Result<Instant> t = ParseRfc3339(body);
  if (!t.ok()) return false;
  out += "{\"$numberLong\": \"";
  out += std::to_string(t->UnixMillisFloor());
  out += "\"}";
  return true;
}

Result<Prepared> prepare(std::string_view text, char open) {
  size_t pos = 0;
  while (pos < text.size() && isJsonSpace(text[pos])) ++pos;
  if (pos == text.size()) return Error::New("unexpected end of JSON input");
  if (text[pos] != open) {
    return Error::New(std::string("cannot decode ") + jsonKindAt(text[pos]) +
                      (open == '{' ? " into a document" : " into an array of documents"));
  }
  Prepared p;
  p.text.reserve(text.size() - pos + 16);
  int depth = 0;
  // The key of the member whose value comes next ("" once the value started).
  std::string_view pendingKey;
  bool pendingKeyEscaped = false;
  // Per nesting depth, the previous member name of the open object.
  std::vector<std::string_view> lastKey;
  size_t i = pos;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t end = i + 1;
      bool escaped = false;
      while (end < text.size() && text[end] != '"') {
        if (text[end] == '\\') {
          escaped = true;
          ++end;
        }
        ++end;
      }
      if (end >= text.size()) {  // unterminated: the reader reports it
        p.text.append(text.substr(i));
        break;
      }
      std::string_view body = text.substr(i + 1, end - i - 1);
      size_t next = end + 1;
      while (next < text.size() && isJsonSpace(text[next])) ++next;
      bool isKey = next < text.size() && text[next] == ':';
      if (isKey) {
        size_t value = next + 1;
        while (value < text.size() && isJsonSpace(text[value])) ++value;
        std::string_view previousKey = depth < static_cast<int>(lastKey.size()) ? lastKey[depth] : std::string_view();
        if (!escaped && body == "$type" && !isLegacyBinaryType(text, value, previousKey)) {
          p.text += kTypeStandInJson;
          p.typeStandIn = true;
        } else {
          p.text.append(text.substr(i, end + 1 - i));
        }
        pendingKey = body;
        pendingKeyEscaped = escaped;
        if (depth >= static_cast<int>(lastKey.size())) lastKey.resize(static_cast<size_t>(depth) + 1);
        lastKey[static_cast<size_t>(depth)] = escaped ? std::string_view() : body;
      } else {
        bool rewritten = !escaped && !pendingKeyEscaped && pendingKey == "$date" && appendDateRewrite(p.text, body);
        if (!rewritten) p.text.append(text.substr(i, end + 1 - i));
        pendingKey = {};
      }
      i = end + 1;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      bool integer = true;
      while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr) {
        if (text[end] == '.' || text[end] == 'e' || text[end] == 'E') integer = false;
        ++end;
      }
      std::string_view number = text.substr(i, end - i);
      p.text.append(number);
      if (integer) {
        int64_t v;
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
        // Beyond 64 bits the reader would fail (or, for some literals, wrap
        // around silently); with a fraction it reads the double.
        if (ec == std::errc::result_out_of_range && ptr == number.data() + number.size()) p.text += ".0";
      }
      pendingKey = {};
      i = end;
      continue;
    }
    p.text += c;
    ++i;
    if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) {
        return Error::New("JSON nested too deeply: more than " + std::to_string(kMaxDepth) + " levels");
      }
      pendingKey = {};
      if (depth < static_cast<int>(lastKey.size())) lastKey[static_cast<size_t>(depth)] = {};
    } else if (c == '}' || c == ']') {
      if (--depth == 0) break;
    } else if (!isJsonSpace(c) && c != ':' && c != ',') {
      pendingKey = {};
    }
  }
  return p;
}

Error tooLarge() { return Error::New("document too large"); }

Error copyMembers(const bson_t* src, bson_t* dst, bool isArray, const Prepared& p, DocOrder order);

// Appends the value at it under key, copying nested documents and arrays
// through copyMembers.
Error appendValue(bson_t* dst, std::string_view key, const bson_iter_t& it, const Prepared& p, DocOrder order) {
  bson_type_t type = bson_iter_type(&it);
  if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    if (type == BSON_TYPE_DOCUMENT) {
      bson_iter_document(&it, &len, &data);
    } else {
      bson_iter_array(&it, &len, &data);
    }
    bson_t sub;
    if (!bson_init_static(&sub, data, len)) return Error::New("invalid BSON");
    bson_t child;
    bool begun = type == BSON_TYPE_DOCUMENT
                     ? bson_append_document_begin(dst, key.data(), static_cast<int>(key.size()), &child)
                     : bson_append_array_begin(dst, key.data(), static_cast<int>(key.size()), &child);
    if (!begun) return tooLarge();
    Error err = copyMembers(&sub, &child, type == BSON_TYPE_ARRAY, p, order);
    bool ended = type == BSON_TYPE_DOCUMENT ? bson_append_document_end(dst, &child) : bson_append_array_end(dst, &child);
    if (!err.ok()) return err;
    if (!ended) return tooLarge();
    return Error();
  }
  if (!bson_append_iter(dst, key.data(), static_cast<int>(key.size()), &it)) return tooLarge();
  return Error();
}

// Copies the members of src into dst: the "$type" stand-in renamed back, and
// for unordered documents each repeated key merged into its first position
// with its last value. Array elements are never merged.
Error copyMembers(const bson_t* src, bson_t* dst, bool isArray, const Prepared& p, DocOrder order) {
  struct Member {
    std::string_view key;
    bson_iter_t it;
  };
  std::vector<Member> members;
  bson_iter_t it;
  if (!bson_iter_init(&it, src)) return Error::New("invalid BSON");
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (p.typeStandIn && key == kTypeStandIn) key = kTypeStandIn.substr(1);
    members.push_back(Member{key, it});
  }
  bool merge = order == DocOrder::kUnordered && !isArray;
  // For each member: the index of the member whose value it takes, or -1
  // when an earlier member already took its key.
  std::vector<ptrdiff_t> source(members.size());
  for (size_t m = 0; m < members.size(); ++m) source[m] = static_cast<ptrdiff_t>(m);
  if (merge && members.size() > 1) {
    std::unordered_map<std::string_view, size_t> first;
    first.reserve(members.size());
    for (size_t m = 0; m < members.size(); ++m) {
      auto [pos, inserted] = first.emplace(members[m].key, m);
      if (!inserted) {
        source[pos->second] = static_cast<ptrdiff_t>(m);
        source[m] = -1;
      }
    }
  }
  for (size_t m = 0; m < members.size(); ++m) {
    if (source[m] < 0) continue;
    OMBREL_RETURN_IF_ERROR(appendValue(dst, members[m].key, members[static_cast<size_t>(source[m])].it, p, order));
  }
  return Error();
}

Result<BsonDoc> copyOut(const bson_t* src, const Prepared& p, DocOrder order) {
  if (order == DocOrder::kOrdered && !p.typeStandIn) return BsonDoc(src);
  bson_t dst = BSON_INITIALIZER;
  Error err = copyMembers(src, &dst, false, p, order);
  if (!err.ok()) {
    bson_destroy(&dst);
    return err;
  }
  BsonDoc out(&dst);
  bson_destroy(&dst);
  return out;
}

// Reads p.text with the driver's reader into b (initialised on success).
Error readPrepared(const Prepared& p, bson_t* b) {
  bson_error_t error;
  if (!bson_init_from_json(b, p.text.data(), static_cast<ssize_t>(p.text.size()), &error)) {
    return Error::New(error.message);
  }
  return Error();
}

}  // namespace

Result<BsonDoc> ReadExtJsonDocument(std::string_view text, DocOrder order) {
  OMBREL_ASSIGN_OR_RETURN(Prepared p, prepare(text, '{'));
  bson_t b;
  OMBREL_RETURN_IF_ERROR(readPrepared(p, &b));
  Result<BsonDoc> out = copyOut(&b, p, order);
  bson_destroy(&b);
  return out;
}

Result<std::vector<BsonDoc>> ReadExtJsonDocumentList(std::string_view text, DocOrder order) {
  OMBREL_ASSIGN_OR_RETURN(Prepared p, prepare(text, '['));
  // The driver's reader gives a top-level array as a document keyed "0", "1", ...
  bson_t b;
  OMBREL_RETURN_IF_ERROR(readPrepared(p, &b));
  std::vector<BsonDoc> docs;
  Error err;
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) err = Error::New("invalid BSON");
  while (err.ok() && bson_iter_next(&it)) {
    bson_type_t type = bson_iter_type(&it);
    if (type == BSON_TYPE_NULL) {
      docs.emplace_back();
      continue;
    }
    if (type != BSON_TYPE_DOCUMENT) {
      err = Error::New(std::string("cannot decode ") + bsonKindName(type) + " into a document");
      break;
    }
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    bson_t sub;
    if (!bson_init_static(&sub, data, len)) {
      err = Error::New("invalid BSON");
      break;
    }
    Result<BsonDoc> doc = copyOut(&sub, p, order);
    if (!doc.ok()) {
      err = doc.error();
      break;
    }
    docs.push_back(std::move(doc).value());
  }
  bson_destroy(&b);
  if (!err.ok()) return err;
  return docs;
}

}  // namespace ombrel::mongo
