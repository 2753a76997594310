/*
 * Cuts a shell-style query text into database, collection, action, sort and limit, and reads call
 * arguments into BSON documents, aggregate options or an integer. Rewrites come first: a
 * collection name given through getCollection or brackets becomes a plain segment with its dot
 * written as "___", so that later cuts at "." cannot split it, and the dot is put back when the
 * collection is stored. The pieces stay text until the call readers parse them. Aggregate
 * arguments are read twice, as plain JSON for the options and as Extended JSON for the pipeline.
 */
#include "mongo/query/parser.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>

#include "base/json_text.h"
#include "base/strings.h"
#include "mongo/query/ext_json.h"
#include "mongo/query/json_bson.h"

namespace ombrel::mongo {

namespace {

using Json = nlohmann::ordered_json;

// Member names to quote: group 1 the "{" or "," with its white space, group 3
// the name. Leftmost-first matching; every non-overlapping match is replaced.
const RE2& keyNormaliser() {
  // Compiled once, on the first call. Groups 2 and 4 are the optional quotes, captured apart from
  // the name so that the rewrite can drop them.
  static const RE2 re("(\\s*?{\\s*?|\\s*?,\\s*?)(['\"])?([a-zA-Z0-9_$]+)(['\"])?:");
  return re;
}

// The first parenthesised text: the name in getCollection("name").
const RE2& collectionCall() {
  // The group needs at least one character and ends at the first ")", so an empty pair "()" is
  // passed over.
  static const RE2 re("\\(([^)]+)\\)");
  return re;
}

Error badQuery(std::string_view text) { return Error::New("bad query - " + std::string(text)); }

// substr shortens the length to what s has, so a text shorter than the prefix compares unequal
// instead of throwing.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Empty pieces are kept: "a..b" cut at "." gives "a", "" and "b", and a text without sep gives
// itself as the one piece. The pieces are views into s, which must outlive them. sep must not be
// empty, since the scan advances by its length.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(sep, pos)) != std::string_view::npos; pos = hit + sep.size()) {
    pieces.push_back(s.substr(pos, hit - pos));
  }
  pieces.push_back(s.substr(pos));
  return pieces;
}

// Replaces the first n occurrences of from (all when n < 0).
std::string replace(std::string_view s, std::string_view from, std::string_view to, int n) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  // A negative n moves further from zero with each replacement, so only a count that starts at
  // zero or above can stop the loop early.
  for (size_t hit; n != 0 && (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size(), --n) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// Decodes the UTF-8 sequence at s[pos] (an invalid byte counts as one
// character that is not a space) and reports whether it is Unicode white
// space; len gets its length in bytes.
bool spaceAt(std::string_view s, size_t pos, size_t& len) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  unsigned char b0 = byte(0);
  len = 1;
  if (b0 < 0x80) return b0 == ' ' || (b0 >= '\t' && b0 <= '\r');
  uint32_t rune = 0;
  if ((b0 & 0xE0) == 0xC0 && pos + 1 < s.size()) {
    // The lead byte gives the high bits and the next byte the low six: C2 A0 becomes (2 << 6) |
    // 0x20 = 0xA0, the no-break space.
    rune = ((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    len = 2;
  } else if ((b0 & 0xF0) == 0xE0 && pos + 2 < s.size()) {
    rune = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    len = 3;
  } else {
    // Four-byte, cut-off and stray bytes end here with len still 1. No Unicode white space needs
    // four bytes.
    return false;
  }
  return rune == 0x85 || rune == 0xA0 || rune == 0x1680 || (rune >= 0x2000 && rune <= 0x200A) || rune == 0x2028 ||
         rune == 0x2029 || rune == 0x202F || rune == 0x205F || rune == 0x3000;
}

// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && spaceAt(s, 0, len)) s.remove_prefix(len);
  // Steps back over at most two continuation bytes, which is enough because the longest white
  // space character has three bytes.
  while (!s.empty()) {
    // Find the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The decoded character must end exactly at the end of s; otherwise the last byte is not part
    // of it and must not be cut off.
    if (!spaceAt(s, start, len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

// The plain JSON reader's message without the library's "[json.exception...] " tag.
std::string jsonMessage(const Json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Error aggArgsError(const Error& cause) {
  return Error::WithCause("error parsing aggregate args - " + cause.message(), cause);
}

// The collation record from its JSON text; member names in any letter case.
// The text is written back from the aggregate options, whose depth was
// already checked.
Result<Collation> readCollation(const std::string& text) {
  Json v;
  try {
    v = Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::New("json: " + jsonMessage(e));
  }
  Collation c;
  // A null collation reads as one with all members at their defaults.
  if (v.is_null()) return c;
  if (!v.is_object()) return Error::New(std::string("json: cannot unmarshal ") + JsonKindName(v) + " into a collation");
  auto mismatch = [](const Json& m, std::string_view field, std::string_view type) {
    std::string kind = JsonKindName(m);
    // Numbers are quoted with their value, as in "json: cannot unmarshal number 5 into collation
    // field locale of type string".
    if (m.is_number()) kind += " " + m.dump();
    return Error::New("json: cannot unmarshal " + kind + " into collation field " + std::string(field) + " of type " +
                      std::string(type));
  };
  auto readText = [&](const Json& m, std::string_view field, std::string& out) -> Error {
    // A null member counts as not given and leaves the default in place.
    if (m.is_null()) return Error();
    if (!m.is_string()) return mismatch(m, field, "string");
    out = m.get<std::string>();
    return Error();
  };
  auto flag = [&](const Json& m, std::string_view field, bool& out) -> Error {
    if (m.is_null()) return Error();
    if (!m.is_boolean()) return mismatch(m, field, "bool");
    out = m.get<bool>();
    return Error();
  };
  // Unknown members are skipped. Keys that differ only in letter case are applied in turn, so the
  // later one wins.
  for (const auto& [key, m] : v.items()) {
    Error err;
    if (EqualFoldAscii(key, "locale")) {
      err = readText(m, "locale", c.Locale);
    } else if (EqualFoldAscii(key, "caseLevel")) {
      err = flag(m, "caseLevel", c.CaseLevel);
    } else if (EqualFoldAscii(key, "caseFirst")) {
      err = readText(m, "caseFirst", c.CaseFirst);
    } else if (EqualFoldAscii(key, "strength")) {
      // A whole number may also be written as a float: 2.0 is taken as 2, while 2.5 is a mismatch.
      // The bound on the size keeps the cast within int64.
      if (m.is_number_integer()) {
        c.Strength = m.get<int64_t>();
      } else if (m.is_number_float() && std::trunc(m.get<double>()) == m.get<double>() &&
                 std::fabs(m.get<double>()) < 9.2e18) {
        c.Strength = static_cast<int64_t>(m.get<double>());
      } else if (!m.is_null()) {
        err = mismatch(m, "strength", "int");
      }
    } else if (EqualFoldAscii(key, "numericOrdering")) {
      err = flag(m, "numericOrdering", c.NumericOrdering);
    } else if (EqualFoldAscii(key, "alternate")) {
      err = readText(m, "alternate", c.Alternate);
    } else if (EqualFoldAscii(key, "maxVariable")) {
      err = readText(m, "maxVariable", c.MaxVariable);
    } else if (EqualFoldAscii(key, "normalization")) {
      err = flag(m, "normalization", c.Normalization);
    } else if (EqualFoldAscii(key, "backwards")) {
      err = flag(m, "backwards", c.Backwards);
    }
    OMBREL_RETURN_IF_ERROR(err);
  }
  return c;
}

// Reads the members of the options object into opts.
Error readOptions(const Json& o, AggregateOptions& opts) {
  if (!o.is_object()) return Error::New(std::string("options must be an object, not ") + JsonKindName(o));
  // For this and the other options, null means the same as leaving the member out.
  if (auto it = o.find("cursor"); it != o.end() && !it->is_null()) {
    // find may only run on an object. The end iterator used otherwise is never dereferenced,
    // because the next test checks for an object first.
    auto batch = it->is_object() ? it->find("batchSize") : it->end();
    if (!it->is_object() || batch == it->end() || !batch->is_number()) {
      return Error::New("cursor must be an object with a numeric batchSize");
    }
    double n = batch->get<double>();
    // The bounds lie one outside the int32 range because the cast drops the fraction: 2147483647.5
    // passes and becomes 2147483647, whereas 2147483648 is refused.
    if (!(n > -2147483649.0 && n < 2147483648.0)) return Error::New("cursor.batchSize " + batch->dump() + " out of range");
    opts.BatchSize = static_cast<int32_t>(n);
  }
  if (auto it = o.find("allowDiskUse"); it != o.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::New("allowDiskUse must be a boolean");
    opts.AllowDiskUse = it->get<bool>();
  }
  if (auto it = o.find("hint"); it != o.end() && !it->is_null()) {
    // Copied before the conversion, so that the parsed options stay as read: {"ts": 1} is kept in
    // opts as {"ts": 1.0}.
    opts.Hint = *it;
    NumbersToDouble(*opts.Hint);
  }
  if (auto it = o.find("collation"); it != o.end() && !it->is_null()) {
    Result<Collation> c = readCollation(it->dump());
    if (!c.ok()) return Error::New("Failed to get collation settings - " + c.error().message());
    opts.Collation = std::move(c).value();
  }
  if (auto it = o.find("maxTimeMS"); it != o.end() && !it->is_null()) {
    if (!it->is_number()) return Error::New("maxTimeMS must be a number");
    // A fraction of a millisecond is dropped, so 1500.9 becomes 1500. The limit of 9.2e12 ms
    // equals 9.2e18 ns, just inside an int64.
    double ms = std::trunc(it->get<double>());
    // The maximum time is kept in nanoseconds by the driver's callers.
    if (!(std::fabs(ms) < 9.2e12)) return Error::New("maxTimeMS " + it->dump() + " out of range");
    opts.MaxTime = std::chrono::milliseconds(static_cast<int64_t>(ms));
  }
  return Error();
}

}  // namespace

std::string_view commandPrefix(std::string_view text) {
  for (std::string_view c : kCommands) {
    // The view refers to the constant table and not to text, so it stays valid after text is gone.
    if (startsWith(text, c)) return c;
  }
  return {};
}

std::string normalizeJSON(std::string_view text) {
  std::string out(text);
  // Groups 2 and 4 are left out and double quotes written instead: {a: 1, 'b': 2} becomes {"a": 1,
  // "b": 2}.
  RE2::GlobalReplace(&out, keyNormaliser(), "\\1\"\\3\":");
  return out;
}

Result<std::string> handleGetCollectionSyntax(std::string_view text) {
  re2::StringPiece whole, inner;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), collectionCall(), &inner)) return badQuery(text);
  // The whole match: the parentheses around the captured name.
  whole = re2::StringPiece(inner.data() - 1, inner.size() + 2);
  std::string name = replace(replace(std::string_view(inner.data(), inner.size()), "\"", "", -1), "'", "", -1);
  std::string call = "getCollection" + std::string(whole.data(), whole.size());
  // The call is replaced only where the parentheses directly follow "getCollection". So
  // db.getCollection("a.b").find({}) becomes db.a___b.find({}), while a text without that exact
  // sequence comes back unchanged.
  return replace(text, call, replace(name, ".", "___", 1), 1);
}

std::optional<std::pair<std::string, std::string>> handleBracketSyntax(std::string_view text, std::string_view head) {
  // For the head db["a.b"] this leaves db[a.b, which the cuts below turn into "db", then "a" and
  // "b". The pieces are views into h, so h has to live as long as they do.
  std::string h = replace(replace(head, "]", "", 1), "\"", "", 2);
  std::vector<std::string_view> parts = split(h, "[");
  if (parts.size() < 2) return std::nullopt;
  std::vector<std::string_view> content = split(parts[1], ".");
  if (content.size() < 2) return std::nullopt;
  std::string prefix(parts[0]);
  std::string c0(content[0]), c1(content[1]);
  // Rebuilds the double-quoted spelling to search for, so that text and head get the same
  // replacement: db["a.b"] becomes db.a___b in both.
  std::string bracketed = prefix + "[\"" + c0 + "." + c1 + "\"]";
  std::string plain = prefix + "." + c0 + "___" + c1;
  return std::make_pair(replace(text, bracketed, plain, 1), replace(head, bracketed, plain, 1));
}

// Traced on db.getCollection("a.b").find({"x.y":1}).limit(5): the rewrite gives
// db.a___b.find({"x.y":1}).limit(5), the head is db.a___b.find, and the result is database "db",
// collection "a.b", action find({"x.y":1}) and limit limit(5).
Result<ParsedCommand> parseCommand(std::string_view input) {
  ParsedCommand out;
  out.detect = contains(input, ".detect()");
  // Removed before any cutting, or detect() would become a piece of the action.
  std::string text = replace(input, ".detect()", "", -1);
  // Has to run before the head is taken, because the head ends at the first "(", which here would
  // be the one of getCollection.
  if (contains(text, "getCollection")) {
    OMBREL_ASSIGN_OR_RETURN(text, handleGetCollectionSyntax(text));
  }
  std::string head = text.substr(0, text.find('('));
  if (contains(head, "[")) {
    auto rewritten = handleBracketSyntax(text, head);
    if (!rewritten) return badQuery(text);
    text = std::move(rewritten->first);
    head = std::move(rewritten->second);
  }
  std::vector<std::string_view> headPieces = split(head, ".");
  bool collectionForm = headPieces.size() >= 3;
  // Two pieces are accepted only for a database command such as db.serverStatus(); db.find() has
  // no collection and is refused.
  if (headPieces.size() < 2 || (headPieces.size() == 2 && commandPrefix(headPieces[1]).empty())) {
    return badQuery(text);
  }
  out.database = std::string(headPieces[0]);
  if (collectionForm) out.collection = replace(headPieces[1], "___", ".", 1);
  size_t firstActionPiece = collectionForm ? 2 : 1;
  std::string action;
  bool first = true;
  // Cuts the whole text, dots inside the arguments included. The action is joined again with the
  // same dots, so find({"a.b":1}) comes out as it was written.
  std::vector<std::string_view> pieces = split(text, ".");
  for (size_t pieceIdx = 0; pieceIdx < pieces.size(); ++pieceIdx) {
    std::string_view piece = pieces[pieceIdx];
    // Tested before the position is looked at, and a later limit or sort piece replaces an earlier
    // one.
    if (startsWith(piece, "limit")) {
      out.limit = std::string(piece);
    } else if (startsWith(piece, "sort")) {
      out.sort = std::string(piece);
    } else if (pieceIdx >= firstActionPiece) {
      if (!first) action += '.';
      action.append(piece);
      first = false;
    }
  }
  out.action = std::move(action);
  return out;
}

Result<ParsedAction> parseAction(std::string_view text) {
  size_t open = text.find('(');
  // Searching from the end keeps parentheses inside the arguments; the order check below refuses a
  // text such as ")x(".
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Error::New("bad find args - " + std::string(text));
  }
  ParsedAction out;
  out.name = std::string(text.substr(0, open));
  std::string args = normalizeJSON(text.substr(open + 1, close - open - 1));
  // Leaves args unset, which differs from an empty list: name( ) with a blank between the
  // parentheses goes on and yields a list with no documents.
  if (args.empty() || args == "\"\"") return out;
  // The brackets turn comma-separated documents into one array, so a filter and a projection
  // arrive as two elements.
  Result<std::vector<BsonDoc>> docs = ReadExtJsonDocumentList("[" + args + "]", DocOrder::kUnordered);
  if (!docs.ok()) return Error::WithCause("error parsing find args - " + docs.error().message(), docs.error());
  out.args = std::move(docs).value();
  return out;
}

Result<ParsedAggregate> parseAggregate(std::string_view text) {
  std::vector<std::string_view> pieces = split(text, "aggregate(");
  if (pieces.size() < 2) return Error::New("bad agg args - " + std::string(text));
  std::string args;
  args.reserve(pieces[1].size());
  for (char c : pieces[1]) {
    if (c != '\n' && c != '\r') args += c;
  }
  // Drops one ")" and only at the very end, so text after the call keeps its parenthesis and goes
  // to the JSON readers with it.
  if (!args.empty() && args.back() == ')') args.pop_back();
  OMBREL_ASSIGN_OR_RETURN(Pipeline p, getPipeline(args));
  return ParsedAggregate{"aggregate", std::move(p.pipeline), std::move(p.options)};
}

Result<Pipeline> getPipeline(std::string_view text) {
  std::string normalised = normalizeJSON(text);
  // A view into normalised, which must stay alive until both reads are done.
  std::string_view trimmed = trimSpace(normalised);
  Pipeline out;
  // Runs before the pipeline is read, so text that is not plain JSON fails here with the aggregate
  // args message and does not reach the Extended JSON reader.
  OMBREL_ASSIGN_OR_RETURN(out.options, getAggregateOptions(trimmed));
  if (startsWith(trimmed, "[")) {
    // The reader stops after the first value, so the options behind the pipeline need not be cut
    // off.
    OMBREL_ASSIGN_OR_RETURN(out.pipeline, ReadExtJsonDocumentList(trimmed, DocOrder::kOrdered));
  } else {
    OMBREL_ASSIGN_OR_RETURN(BsonDoc stage, ReadExtJsonDocument(trimmed, DocOrder::kOrdered));
    out.pipeline.push_back(std::move(stage));
  }
  return out;
}

Result<AggregateOptions> getAggregateOptions(std::string_view text) {
  // One level more for the brackets put around the arguments.
  if (Error err = json::CheckJSONDepth(text, json::kMaxJSONDepth - 1); !err.ok()) {
    return aggArgsError(Error::Wrap("json", err));
  }
  Json list;
  try {
    // With the brackets, a pipeline followed by options parses as a list: element 0 is the
    // pipeline, element 1 the options. Further elements are not looked at.
    list = Json::parse("[" + std::string(text) + "]");
  } catch (const Json::exception& e) {
    return aggArgsError(Error::New("json: " + jsonMessage(e)));
  }
  AggregateOptions opts;
  if (list.size() < 2) return opts;
  Error err = readOptions(list[1], opts);
  if (!err.ok()) {
    // Collation errors keep their own text; other option errors get the aggregate args prefix.
    if (startsWith(err.message(), "Failed to get collation settings - ")) return err;
    return aggArgsError(err);
  }
  return opts;
}

Result<int64_t> parseInt(std::string_view text) {
  std::vector<std::string_view> pieces = split(text, "(");
  auto bad = [&] { return Error::New("bad args for - " + std::string(text)); };
  if (pieces.size() < 2) return bad();
  // limit(10) leaves "10)" after the cut and "10" here. Only the first ")" goes, so a second one
  // makes the number invalid.
  std::string number = replace(pieces[1], ")", "", 1);
  const char* begin = number.data();
  const char* end = begin + number.size();
  // from_chars takes no "+"; a sign must be followed by a digit.
  bool negative = false;
  if (begin != end && (*begin == '+' || *begin == '-')) {
    negative = *begin == '-';
    ++begin;
  }
  if (begin == end || *begin < '0' || *begin > '9') return bad();
  // Read without its sign, because the magnitude of the smallest int64, 2^63, does not fit in an
  // int64.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(begin, end, magnitude);
  // ptr must have reached the end, which refuses trailing text such as "10x"; ec catches values
  // beyond 64 bits.
  if (ec != std::errc() || ptr != end) return bad();
  if (negative) {
    if (magnitude > uint64_t{1} << 63) return bad();
    // Unsigned subtraction wraps by definition: for 2^63 it gives 2^63 again, which casts to the
    // smallest int64, where negating a signed value would overflow.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return bad();
  return static_cast<int64_t>(magnitude);
}

BsonDoc Collation::ToBson() const {
  bson_t b = BSON_INITIALIZER;
  if (!Locale.empty()) BSON_APPEND_UTF8(&b, "locale", Locale.c_str());
  if (CaseLevel) BSON_APPEND_BOOL(&b, "caseLevel", true);
  if (!CaseFirst.empty()) BSON_APPEND_UTF8(&b, "caseFirst", CaseFirst.c_str());
  if (Strength != 0) BSON_APPEND_INT32(&b, "strength", static_cast<int32_t>(Strength));
  if (NumericOrdering) BSON_APPEND_BOOL(&b, "numericOrdering", true);
  if (!Alternate.empty()) BSON_APPEND_UTF8(&b, "alternate", Alternate.c_str());
  if (!MaxVariable.empty()) BSON_APPEND_UTF8(&b, "maxVariable", MaxVariable.c_str());
  if (Normalization) BSON_APPEND_BOOL(&b, "normalization", true);
  if (Backwards) BSON_APPEND_BOOL(&b, "backwards", true);
  BsonDoc out(&b);
  bson_destroy(&b);
  return out;
}

Result<BsonDoc> AggregateOptions::ToBson() const {
  bson_t b = BSON_INITIALIZER;
  // Tests whether the option was given, not its value: an allowDiskUse of false or a batchSize of
  // 0 is still written, unlike the zero values of a collation.
  if (BatchSize) BSON_APPEND_INT32(&b, "batchSize", *BatchSize);
  if (AllowDiskUse) BSON_APPEND_BOOL(&b, "allowDiskUse", *AllowDiskUse);
  if (Hint) {
    Error err = AppendJsonValue(&b, "hint", *Hint);
    if (!err.ok()) {
      // b must be released on this early return too, as the normal path does after building the
      // result.
      bson_destroy(&b);
      return err;
    }
  }
  if (Collation) {
    BsonDoc c = Collation->ToBson();
    bson_t view = c.View();
    BSON_APPEND_DOCUMENT(&b, "collation", &view);
  }
  if (MaxTime) BSON_APPEND_INT64(&b, "maxTimeMS", MaxTime->count());
  BsonDoc out(&b);
  bson_destroy(&b);
  return out;
}

}  // namespace ombrel::mongo
