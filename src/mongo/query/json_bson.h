// Plain JSON values (as the JSON reader gives them) appended to BSON.
#pragma once

#include <bson/bson.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace ombrel::mongo {

// Appends value under key: every number as a double (the plain JSON reader
// has no integers), strings as UTF-8, objects as documents in their written
// order, arrays as arrays, null as null. Fails for a key that holds a NUL
// byte, which BSON cannot store.
Error AppendJsonValue(bson_t* dst, std::string_view key, const nlohmann::ordered_json& value);

// Turns every number inside value into a double, as the plain JSON reader of
// the query model and the aggregate options gives them.
void NumbersToDouble(nlohmann::ordered_json& value);

// The JSON kind of value as the decoding errors name it: "object", "array",
// "string", "bool", "null" or "number".
const char* JsonKindName(const nlohmann::ordered_json& value);

}  // namespace ombrel::mongo
