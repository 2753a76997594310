#include "queries.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ombrel::querytool {
namespace {

using nlohmann::json;

std::string RefIdAt(size_t n) {
  std::string id;
  for (size_t k = n + 1; k > 0; k = (k - 1) / 26) id.insert(id.begin(), static_cast<char>('A' + (k - 1) % 26));
  return id;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string NextRefId(const std::vector<std::string>& used) {
  for (size_t n = 0;; ++n) {
    std::string id = RefIdAt(n);
    if (std::find(used.begin(), used.end(), id) == used.end()) return id;
  }
}

QuerySpec TextQuery(std::string refId, std::string text) {
  QuerySpec q;
  q.json = json{{"refId", refId}, {"query", text}}.dump();
  q.ref_id = std::move(refId);
  q.text = std::move(text);
  return q;
}

Result<std::vector<QuerySpec>> ParseQueryFile(std::string_view contents) {
  std::vector<QuerySpec> out;
  const std::string_view body = Trim(contents.substr(std::min(contents.size(), contents.find_first_not_of(" \t\r\n"))));
  if (body.starts_with("[")) {
    json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_array()) return Error::New("the query list is not valid JSON");
    // The named refIds first, so that the generated ones avoid them.
    std::vector<std::string> used;
    for (const json& element : doc) {
      if (element.is_object() && element.contains("refId") && element["refId"].is_string()) {
        used.push_back(element["refId"].get<std::string>());
      }
    }
    for (size_t k = 0; k < doc.size(); ++k) {
      json element = doc[k];
      const std::string where = "query list element " + std::to_string(k + 1);
      if (element.is_string()) {
        std::string id = NextRefId(used);
        used.push_back(id);
        out.push_back(TextQuery(id, element.get<std::string>()));
        continue;
      }
      if (!element.is_object()) return Error::New(where + ": want a query text or a query object");
      QuerySpec q;
      if (auto it = element.find("refId"); it != element.end()) {
        if (!it->is_string() || it->get<std::string>().empty()) return Error::New(where + ": refId must be a text");
        q.ref_id = it->get<std::string>();
      } else {
        q.ref_id = NextRefId(used);
        used.push_back(q.ref_id);
        element["refId"] = q.ref_id;
      }
      if (auto it = element.find("queryType"); it != element.end()) {
        if (!it->is_string()) return Error::New(where + ": queryType must be a text");
        q.query_type = it->get<std::string>();
      }
      if (auto it = element.find("query"); it != element.end() && it->is_string()) q.text = it->get<std::string>();
      q.json = element.dump();
      out.push_back(std::move(q));
    }
  } else {
    std::vector<std::string> used;
    size_t start = 0;
    while (start <= contents.size()) {
      size_t nl = contents.find('\n', start);
      if (nl == std::string_view::npos) nl = contents.size();
      const std::string_view line = Trim(contents.substr(start, nl - start));
      start = nl + 1;
      if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
      std::string id = NextRefId(used);
      used.push_back(id);
      out.push_back(TextQuery(id, std::string(line)));
    }
  }
  if (out.empty()) return Error::New("no queries");
  return out;
}

}  // namespace ombrel::querytool
