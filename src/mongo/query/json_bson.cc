/*
 * Converts parsed plain JSON values to BSON by walking them recursively. A value is appended to an
 * open BSON document under a key; an object or array opens a child document, which the same
 * function fills member by member, and an error in a member passes back up through the levels. Two
 * helpers serve the callers: one turns integers into doubles in place, the other names the kind of
 * a value for error messages.
 */
#include "mongo/query/json_bson.h"

#include <string>

namespace ombrel::mongo {

Error AppendJsonValue(bson_t* dst, std::string_view key, const nlohmann::ordered_json& value) {
  if (key.find('\0') != std::string_view::npos) {
    return Error::New("key \"" + std::string(key.substr(0, key.find('\0'))) + "...\" contains a NUL byte");
  }
  const char* k = key.data();
  int klen = static_cast<int>(key.size());
  bool ok = true;
  using Kind = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Kind::null:
    case Kind::discarded:
      ok = bson_append_null(dst, k, klen);
      break;
    case Kind::boolean:
      ok = bson_append_bool(dst, k, klen, value.get<bool>());
      break;
    case Kind::number_integer:
    case Kind::number_unsigned:
    case Kind::number_float:
      ok = bson_append_double(dst, k, klen, value.get<double>());
      break;
    case Kind::string: {
      const std::string& s = value.get_ref<const std::string&>();
      ok = bson_append_utf8(dst, k, klen, s.data(), static_cast<int>(s.size()));
      break;
    }
    case Kind::binary:
      ok = bson_append_null(dst, k, klen);
      break;
    case Kind::object:
    case Kind::array: {
      bool isArray = value.is_array();
      bson_t child;
      ok = isArray ? bson_append_array_begin(dst, k, klen, &child) : bson_append_document_begin(dst, k, klen, &child);
      if (!ok) break;
      Error err;
      if (isArray) {
        size_t idx = 0;
        for (const auto& element : value) {
          // BSON stores an array as a document whose keys are "0", "1", "2" and so on.
          std::string index = std::to_string(idx++);
          err = AppendJsonValue(&child, index, element);
          if (!err.ok()) break;
        }
      } else {
        for (const auto& [memberKey, member] : value.items()) {
          err = AppendJsonValue(&child, memberKey, member);
          if (!err.ok()) break;
        }
      }
      // The child is closed even after a failed member, because dst cannot be used again while a
      // child is open on it. The member's error is returned only afterwards.
      ok = isArray ? bson_append_array_end(dst, &child) : bson_append_document_end(dst, &child);
      if (!err.ok()) return err;
      break;
    }
  }
  if (!ok) return Error::New("document too large");
  return Error();
}

void NumbersToDouble(nlohmann::ordered_json& value) {
  // True for signed and unsigned integers alike; floats are already doubles and stay as they are.
  if (value.is_number_integer()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& element : value) NumbersToDouble(element);
  }
}

const char* JsonKindName(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object:
      return "object";
    case nlohmann::ordered_json::value_t::array:
      return "array";
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    case nlohmann::ordered_json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace ombrel::mongo
