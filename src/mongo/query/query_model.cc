/*
 * Decodes the JSON of a data query into a QueryModel and fills the time macros into its query
 * texts. ReadQuery matches the known members without regard to case, then copies the time range
 * and the other request settings from the DataQuery. replaceMacros uses that time range, so it has
 * to run on a model that ReadQuery has filled. The decoding helpers return an Error, and a
 * default-constructed one means success.
 */
#include "mongo/query/query_model.h"

#include <string_view>

#include "base/json_text.h"
#include "base/strings.h"
#include "mongo/query/json_bson.h"

namespace ombrel::mongo {

namespace {

using Json = nlohmann::ordered_json;

Error typeError(const Json& v, std::string_view field, std::string_view type) {
  return Error::New(std::string("json: cannot unmarshal ") + JsonKindName(v) + " into field " + std::string(field) +
                    " of type " + std::string(type));
}

// A string member: null leaves the field as it was.
Error readString(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return typeError(v, field, "string");
  out = v.get<std::string>();
  return Error();
}

// The filter object, merged into an existing filter as a repeated key would be.
Error readFilter(const Json& v, std::optional<QueryFilter>& out) {
  if (v.is_null()) {
    // Unlike a null string, a null filter discards what an earlier member had set.
    out.reset();
    return Error();
  }
  if (!v.is_object()) return typeError(v, "filter", "object");
  // Created only if missing: with both "filter" and "Filter" present, the second adds to the first
  // instead of clearing its Key.
  if (!out) out.emplace();
  for (const auto& [key, member] : v.items()) {
    if (EqualFoldAscii(key, "key")) {
      OMBREL_RETURN_IF_ERROR(readString(member, "filter.key", out->Key));
    } else if (EqualFoldAscii(key, "value")) {
      out->Value = member;
      NumbersToDouble(out->Value);
    }
  }
  return Error();
}

Error decode(const std::string& text, QueryModel& model) {
  // Runs before the parse, so text nested too deeply is refused before a document is built from
  // it.
  if (Error err = json::CheckJSONDepth(text); !err.ok()) return Error::Wrap("json", err);
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Error::New("json: " + std::string(what));
  }
  // A plain null is accepted and leaves the model at its defaults.
  if (doc.is_null()) return Error();
  if (!doc.is_object()) return Error::New(std::string("json: cannot unmarshal ") + JsonKindName(doc) + " into a query object");
  // Unknown members are skipped. An error midway leaves the model partly filled, but ReadQuery
  // then returns the error and not the model.
  for (const auto& [key, member] : doc.items()) {
    if (EqualFoldAscii(key, "query")) {
      OMBREL_RETURN_IF_ERROR(readString(member, "query", model.Query));
    } else if (EqualFoldAscii(key, "parsedQuery")) {
      OMBREL_RETURN_IF_ERROR(readString(member, "parsedQuery", model.ParsedQuery));
    } else if (EqualFoldAscii(key, "database")) {
      OMBREL_RETURN_IF_ERROR(readString(member, "database", model.Database));
    } else if (EqualFoldAscii(key, "filter")) {
      OMBREL_RETURN_IF_ERROR(readFilter(member, model.Filter));
    }
  }
  return Error();
}

// The search resumes behind each match, so inserted text is not scanned again. The from text must
// not be empty, or pos would never advance.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// {"$date": "<t as RFC 3339, whole seconds, in t's zone>"}
std::string dateObject(const Instant& t) {
  Instant whole{t.sec, 0, t.zone};
  return "{\"$date\": \"" + whole.Rfc3339Nano() + "\"}";
}

// Matches plain text with no word boundary: "$__timeFromX" becomes the date object followed by X.
std::string expand(const std::string& text, const std::string& from, const std::string& to) {
  return replaceAll(replaceAll(text, "$__timeFrom", from), "$__timeTo", to);
}

}  // namespace

Error QueryFilter::AppendTo(bson_t* doc) const { return AppendJsonValue(doc, Key, Value); }

Result<QueryModel> ReadQuery(const DataQuery& dataQuery) {
  QueryModel model;
  Error err = decode(dataQuery.JSON, model);
  if (!err.ok()) return Error::WithCause("could not read query: " + err.message(), err);
  model.TimeRange = dataQuery.TimeRange;
  model.MaxDataPoints = dataQuery.MaxDataPoints;
  model.RefID = dataQuery.RefID;
  model.Type = dataQuery.QueryType;
  return model;
}

// Works on its own copy of the model and returns it. Only Query and ParsedQuery are expanded; a
// macro in the filter value stays as written.
QueryModel replaceMacros(QueryModel model) {
  std::string from = dateObject(model.TimeRange.From);
  std::string to = dateObject(model.TimeRange.To);
  model.Query = expand(model.Query, from, to);
  model.ParsedQuery = expand(model.ParsedQuery, from, to);
  return model;
}

}  // namespace ombrel::mongo
