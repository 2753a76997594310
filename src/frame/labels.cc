/*
 * Turns label sets into text and JSON, compares them, and reads them back from JSON. Both writers
 * walk the ordered map, so equal sets give identical output. Reading checks the nesting depth
 * before the JSON library parses the text, and turns parse exceptions into Error results.
 */
#include "frame/labels.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"

namespace ombrel {

std::string Labels::String() const {
  std::string out;
  for (const auto& [k, v] : *this) {
    if (!out.empty()) out += ", ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// Equal sizes plus containment are enough: keys are unique, so this set can hold no extra key.
bool Labels::Equals(const Labels& other) const { return size() == other.size() && Contains(other); }

bool Labels::Contains(const Labels& other) const {
  for (const auto& [k, v] : other) {
    auto it = find(k);
    if (it == end() || it->second != v) return false;
  }
  return true;
}

void AppendLabelsJSON(std::string& out, const Labels* labels, bool html_safe) {
  auto str = html_safe ? json::AppendStringHtmlSafe : json::AppendStringMinimal;
  out += '{';
  if (labels) {
    bool first = true;
    for (const auto& [k, v] : *labels) {
      if (!first) out += ',';
      first = false;
      str(out, k);
      out += ':';
      str(out, v);
    }
  }
  out += '}';
}

std::string LabelsJSON(const Labels* labels, bool html_safe) {
  std::string out;
  AppendLabelsJSON(out, labels, html_safe);
  return out;
}

Result<Labels> ParseLabelsJSON(std::string_view text) {
  if (Error err = json::CheckJSONDepth(text); !err.ok()) return Error::Wrap("read labels", err);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(std::string("read labels: ") + e.what());
  }
  Labels out;
  // A JSON null reads as an empty set, the same result as {}.
  if (j.is_null()) return out;
  if (!j.is_object()) return Error::New("read labels: expected a JSON object, got " + std::string(j.type_name()));
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) {
      // One value that is not a string fails the whole read, so the caller gets no partial set.
      return Error::New("read labels: value of key \"" + k + "\" is " + std::string(v.type_name()) + ", not a string");
    }
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace ombrel
