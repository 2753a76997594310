// Reading MongoDB Extended JSON (version 2, relaxed or canonical form) into
// BSON documents.
//
// The grammar of query arguments relies on these reading rules:
//   - Only the first JSON value of the text is read; whatever follows it (a
//     second value, an options object after a comma, any other text) is
//     ignored.
//   - An integer literal that fits in 32 bits becomes an int32, one that fits
//     in 64 bits an int64, a larger one a double; a literal with a fraction or
//     an exponent is a double.
//   - A "$date" string is any RFC 3339 date-time: "Z" or a numeric offset
//     written "+hh:mm" (as the time macros produce) or "+hhmm", with any
//     number of fraction digits (kept to the millisecond, rounding down).
//   - A "$type" member holds any value ({"$type": 2} is a query operator).
// The C driver's own reader is used for everything else, with its error texts.
//
// Unordered documents follow the rules of a map: when a key occurs more than
// once, the member keeps the position of the first occurrence and the value of
// the last one. Ordered documents keep every member as written.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "mongo/query/bson_doc.h"

namespace ombrel::mongo {

enum class DocOrder { kOrdered, kUnordered };

// The first JSON value of text, which must be an object.
Result<BsonDoc> ReadExtJsonDocument(std::string_view text, DocOrder order);

// The first JSON value of text, which must be an array whose elements are
// documents (a null element reads as an empty document).
Result<std::vector<BsonDoc>> ReadExtJsonDocumentList(std::string_view text, DocOrder order);

}  // namespace ombrel::mongo
