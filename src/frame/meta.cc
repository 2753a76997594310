// JSON writers and readers of the metadata records.
//
// Writers append compact JSON straight into the caller's buffer, keys in
// declaration order and each key written only when its omission rule (see
// meta.h and the per-record comments below) does not apply. Readers parse the
// text into a document first and then walk it record by record.
#include "frame/meta.h"

#include <charconv>
#include <cmath>

#include "base/json_text.h"
#include "base/strings.h"

namespace ombrel {

// ---- Frame types ---------------------------------------------------------

namespace {
// One row per known frame type: its kind text plus one flag for each of the three predicates
// below, so adding a type means adding a single row.
struct KnownType {
  std::string_view type;
  std::string_view kind;
  bool time_series, numeric, logs;
};
// Each row sets exactly one flag. The log-lines row is the only one with an empty kind, so
// IsKnownType is true for it while Kind returns an empty string.
constexpr KnownType kKnownTypes[] = {
    {FrameTypeTimeSeriesWide, KindTimeSeries, true, false, false},
    {FrameTypeTimeSeriesLong, KindTimeSeries, true, false, false},
    {FrameTypeTimeSeriesMany, KindTimeSeries, true, false, false},
    {FrameTypeTimeSeriesMulti, KindTimeSeries, true, false, false},
    {FrameTypeNumericWide, KindNumeric, false, true, false},
    {FrameTypeNumericLong, KindNumeric, false, true, false},
    {FrameTypeNumericMulti, KindNumeric, false, true, false},
    {FrameTypeLogLines, "", false, false, true},
};
// Exact, case-sensitive linear scan. The result points into the constexpr table, so it stays valid
// for the whole run; nullptr means the type is not listed, and the callers below test for it
// before reading a flag.
const KnownType* FindType(std::string_view t) {
  for (const auto& k : kKnownTypes) {
    if (k.type == t) return &k;
  }
  return nullptr;
}
}  // namespace

bool IsKnownType(std::string_view t) { return FindType(t) != nullptr; }
bool IsTimeSeries(std::string_view t) {
  auto* k = FindType(t);
  return k && k->time_series;
}
bool IsNumeric(std::string_view t) {
  auto* k = FindType(t);
  return k && k->numeric;
}
bool IsLogs(std::string_view t) {
  auto* k = FindType(t);
  return k && k->logs;
}
// An empty result has two meanings, an unlisted type or log lines; use IsKnownType to tell them
// apart.
FrameTypeKind Kind(std::string_view t) {
  auto* k = FindType(t);
  return k ? std::string(k->kind) : std::string();
}

std::string FrameTypeVersion::String() const { return std::to_string(major) + "." + std::to_string(minor); }

std::string_view String(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverityInfo: return "info";
    case NoticeSeverityWarning: return "warning";
    case NoticeSeverityError: return "error";
  }
  // Reached only when s holds a number that matches none of the enumerators above.
  return "";
}

// ReadNotice casts an integer from the document straight to InspectType, so values without a case
// can arrive here. They fall through to the final return and give the same empty text as
// InspectTypeNone.
std::string_view String(InspectType t) {
  switch (t) {
    case InspectTypeNone: return "";
    case InspectTypeMeta: return "meta";
    case InspectTypeError: return "error";
    case InspectTypeData: return "data";
    case InspectTypeStats: return "stats";
  }
  return "";
}

// Works from the variant's alternative index, so the cases must stay in step with the order of
// alternatives in ValueMapping. The three words are also the ones ReadValueMappings accepts, so a
// change here needs the same change there.
std::string_view getType(const ValueMapping& m) {
  switch (m.index()) {
    case 0: return "value";
    case 1: return "range";
    default: return "special";
  }
}

// ---- Writers -------------------------------------------------------------

void AppendConfFloat64(std::string& out, std::optional<double> v) {
  // JSON has no token for NaN or infinity, so both are written as null, just like an absent value.
  // AppendPlainFloat, in contrast, reports an error for a value that cannot be written.
  if (!v || std::isnan(*v) || std::isinf(*v)) {
    out += "null";
    return;
  }
  json::AppendFormatFloat(out, *v, 'g');
}

namespace {

// One JSON object being written: Key() writes the separator and the key.
class Obj {
 public:
  // Opens the object at once and keeps references to both arguments, so the buffer and the style
  // must outlive it. No destructor writes the closing brace: each successful path has to call
  // Close().
  Obj(std::string& out, const JsonStyle& style) : out_(out), style_(style) { out_ += '{'; }
  // Returns the shared buffer so that the caller appends the value right behind the colon; exactly
  // one value must follow each call. The first call for "a" writes "a": and the next for "b"
  // writes ,"b": with the leading comma. A nested Obj on the same buffer must be closed before the
  // outer one gets its next key.
  std::string& Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;  // keys are fixed ASCII names
    out_ += "\":";
    return out_;
  }
  void Str(std::string_view key, std::string_view v) { AppendStr(Key(key), v); }
  // Leaving out an empty string loses nothing on the way back, because ReadString leaves a member
  // untouched when its key is absent.
  void StrIfSet(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key, v);
  }
  void AppendStr(std::string& out, std::string_view v) const {
    if (style_.html_safe) {
      json::AppendStringHtmlSafe(out, v);
    } else {
      json::AppendStringMinimal(out, v);
    }
  }
  void Close() { out_ += '}'; }

 private:
  std::string& out_;
  const JsonStyle& style_;
  bool first_ = true;
};

// Counterpart of Obj::AppendStr for text written outside an object helper, such as array elements
// and map keys. Both must choose the escaper by the same html_safe flag, or one document would mix
// two escaping styles.
void AppendStr(std::string& out, std::string_view v, const JsonStyle& style) {
  if (style.html_safe) {
    json::AppendStringHtmlSafe(out, v);
  } else {
    json::AppendStringMinimal(out, v);
  }
}

// A value that the JSON float writer refuses becomes an error carrying the formatted number, and
// the callers pass it up, so one such number fails the whole record.
Error AppendPlainFloat(std::string& out, double f, const JsonStyle& style) {
  if (!json::AppendJsonFloat(out, f, style.trim_exponent)) {
    return Error::New("json: unsupported value: " + json::FormatFloatV(f));
  }
  return Error();
}

void AppendStrings(std::string& out, const std::vector<std::string>& list, const JsonStyle& style) {
  out += '[';
  for (size_t k = 0; k < list.size(); ++k) {
    if (k) out += ',';
    AppendStr(out, list[k], style);
  }
  out += ']';
}

// std::map iterates in ascending key order, so equal maps give identical text. If a value fails,
// the function returns at once and out keeps the unfinished object.
Error AppendAnyMap(std::string& out, const std::map<std::string, AnyJSON>& m, const JsonStyle& style) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    AppendStr(out, k, style);
    out += ':';
    OMBREL_RETURN_IF_ERROR(AppendAnyJSON(out, v, style));
  }
  out += '}';
  return Error();
}

// A result with default members comes out as {}. Index 0 is dropped, which is why
// ReadMappingResult must not insist on the key.
void AppendMappingResult(std::string& out, const ValueMappingResult& r, const JsonStyle& style) {
  Obj o(out, style);
  o.StrIfSet("text", r.Text);
  o.StrIfSet("color", r.Color);
  if (r.Index != 0) o.Key("index") += std::to_string(r.Index);
  o.Close();
}

void AppendThresholds(std::string& out, const ThresholdsConfig& t, const JsonStyle& style) {
  Obj o(out, style);
  o.Str("mode", t.Mode);
  std::string& s = o.Key("steps");
  // An unset step list and an empty one are different states: the first is written as null, the
  // second as []. The reader keeps them apart, since null leaves Steps unset and [] creates an
  // empty list.
  if (!t.Steps) {
    s += "null";
  } else {
    s += '[';
    bool first = true;
    for (const Threshold& step : *t.Steps) {
      if (!first) s += ',';
      first = false;
      // s is the same buffer as out, so each step object lands directly inside the open array, and
      // it must be closed before the next comma is written.
      Obj so(s, style);
      // A step at exactly 0 has no "value" key (it reads back as 0).
      if (step.Value != 0 || std::isnan(step.Value)) AppendConfFloat64(so.Key("value"), step.Value);
      so.StrIfSet("color", step.Color);
      so.StrIfSet("state", step.State);
      so.Close();
    }
    s += ']';
  }
  o.Close();
}

Error AppendDataLink(std::string& out, const DataLink& l, const JsonStyle& style) {
  Obj o(out, style);
  o.StrIfSet("title", l.Title);
  if (l.TargetBlank) o.Key("targetBlank") += "true";
  o.StrIfSet("url", l.URL);
  // The internal part is written only when set. Both io and the objects nested in it append to the
  // one buffer, so the Close calls have to run from the innermost object outwards.
  if (l.Internal) {
    const InternalDataLink& in = *l.Internal;
    std::string& s = o.Key("internal");
    Obj io(s, style);
    if (!in.Query.is_null()) OMBREL_RETURN_IF_ERROR(AppendAnyJSON(io.Key("query"), in.Query, style));
    io.StrIfSet("datasourceUid", in.DatasourceUID);
    io.StrIfSet("datasourceName", in.DatasourceName);
    if (!in.ExplorePanelsState.is_null()) {
      OMBREL_RETURN_IF_ERROR(AppendAnyJSON(io.Key("panelsState"), in.ExplorePanelsState, style));
    }
    // Tests whether the list is set, not whether it has entries: a set but empty list is written
    // as [], and ReadDataLink restores it as set and empty.
    if (in.Transformations) {
      std::string& ts = io.Key("transformations");
      ts += '[';
      bool first = true;
      for (const auto& t : *in.Transformations) {
        if (!first) ts += ',';
        first = false;
        Obj to(ts, style);
        to.StrIfSet("type", t.Type);
        to.StrIfSet("field", t.Field);
        to.StrIfSet("expression", t.Expression);
        to.StrIfSet("mapValue", t.MapValue);
        to.Close();
      }
      ts += ']';
    }
    if (in.Range) {
      Obj ro(io.Key("timeRange"), style);
      ro.Str("from", in.Range->From.Rfc3339Nano());
      ro.Str("to", in.Range->To.Rfc3339Nano());
      ro.Close();
    }
    io.Close();
  }
  o.Close();
  return Error();
}

// The FieldConfig members into an open object (shared with QueryStat).
Error AppendFieldConfigMembers(Obj& o, const FieldConfig& c, const JsonStyle& style) {
  o.StrIfSet("displayName", c.DisplayName);
  o.StrIfSet("displayNameFromDS", c.DisplayNameFromDS);
  o.StrIfSet("path", c.Path);
  o.StrIfSet("description", c.Description);
  // These are three-state flags: unset writes no key, while a set false is written as false. That
  // differs from targetBlank, where false and absent are the same.
  if (c.Filterable) o.Key("filterable") += *c.Filterable ? "true" : "false";
  if (c.Writeable) o.Key("writeable") += *c.Writeable ? "true" : "false";
  o.StrIfSet("unit", c.Unit);
  // Decimals is optional, so a set 0 is written as "decimals":0 and stays distinct from unset.
  if (c.Decimals) o.Key("decimals") += std::to_string(*c.Decimals);
  // The key depends only on Min being set. A set Min of NaN therefore gives "min":null, and
  // ReadConfFloat takes that null as unset. Max behaves the same way.
  if (c.Min) AppendConfFloat64(o.Key("min"), c.Min);
  if (c.Max) AppendConfFloat64(o.Key("max"), c.Max);
  // Interval is a plain double, so 0 stands for unset and is omitted. Other values go through
  // AppendPlainFloat and can fail the write, unlike min and max, which fall back to null.
  if (c.Interval != 0 || std::isnan(c.Interval)) OMBREL_RETURN_IF_ERROR(AppendPlainFloat(o.Key("interval"), c.Interval, style));
  if (!c.Mappings.empty()) OMBREL_RETURN_IF_ERROR(AppendValueMappingsJSON(o.Key("mappings"), c.Mappings, style));
  if (c.Thresholds) AppendThresholds(o.Key("thresholds"), *c.Thresholds, style);
  if (!c.Color.empty()) OMBREL_RETURN_IF_ERROR(AppendAnyMap(o.Key("color"), c.Color, style));
  if (!c.Links.empty()) {
    std::string& s = o.Key("links");
    s += '[';
    for (size_t k = 0; k < c.Links.size(); ++k) {
      if (k) s += ',';
      OMBREL_RETURN_IF_ERROR(AppendDataLink(s, c.Links[k], style));
    }
    s += ']';
  }
  o.StrIfSet("noValue", c.NoValue);
  // A set TypeConfig without an Enum is written as "type":{}, which the reader turns back into a
  // set but empty TypeConfig.
  if (c.TypeConfig) {
    Obj to(o.Key("type"), style);
    if (c.TypeConfig->Enum) {
      const EnumFieldConfig& e = *c.TypeConfig->Enum;
      Obj eo(to.Key("enum"), style);
      std::string& ts = eo.Key("text");
      // "text" is the one enum key written in every case, as null when the list is unset; color,
      // icon and description disappear when empty.
      if (e.Text) {
        AppendStrings(ts, *e.Text, style);
      } else {
        ts += "null";
      }
      if (!e.Color.empty()) AppendStrings(eo.Key("color"), e.Color, style);
      if (!e.Icon.empty()) AppendStrings(eo.Key("icon"), e.Icon, style);
      if (!e.Description.empty()) AppendStrings(eo.Key("description"), e.Description, style);
      eo.Close();
    }
    to.Close();
  }
  if (!c.Custom.empty()) OMBREL_RETURN_IF_ERROR(AppendAnyMap(o.Key("custom"), c.Custom, style));
  return Error();
}

}  // namespace

// Dispatches on the stored type and recurses into arrays and objects. Stored integers are printed
// digit for digit, but values that came in through ToAny hold floats instead and take the
// number_float branch. That branch is the only source of errors, which travel up through every
// enclosing container.
Error AppendAnyJSON(std::string& out, const AnyJSON& v, const JsonStyle& style) {
  switch (v.type()) {
    case AnyJSON::value_t::null:
    case AnyJSON::value_t::discarded:
      out += "null";
      return Error();
    case AnyJSON::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return Error();
    case AnyJSON::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return Error();
    case AnyJSON::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return Error();
    case AnyJSON::value_t::number_float:
      return AppendPlainFloat(out, v.get<double>(), style);
    case AnyJSON::value_t::string:
      AppendStr(out, v.get_ref<const std::string&>(), style);
      return Error();
    case AnyJSON::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        OMBREL_RETURN_IF_ERROR(AppendAnyJSON(out, e, style));
      }
      out += ']';
      return Error();
    }
    case AnyJSON::value_t::object: {
      // nlohmann's object is a std::map: keys already in ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendStr(out, k, style);
        out += ':';
        OMBREL_RETURN_IF_ERROR(AppendAnyJSON(out, e, style));
      }
      out += '}';
      return Error();
    }
    // Binary data has no JSON form of its own, so it becomes an array of byte numbers: the bytes 1
    // and 255 give [1,255].
    case AnyJSON::value_t::binary: {
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out += ']';
      return Error();
    }
  }
  return Error();
}

// Writes each mapping as a type word plus an options object whose shape depends on the alternative
// held. A ValueMapper that maps "1" to the text "up" gives
// {"type":"value","options":{"1":{"text":"up"}}}; range and special mappings put their outcome
// under "result" instead.
Error AppendValueMappingsJSON(std::string& out, const ValueMappings& mappings, const JsonStyle& style) {
  out += '[';
  bool first = true;
  for (const ValueMapping& m : mappings) {
    if (!first) out += ',';
    first = false;
    Obj o(out, style);
    o.Str("type", getType(m));
    std::string& s = o.Key("options");
    if (auto* vm = std::get_if<ValueMapper>(&m)) {
      Obj oo(s, style);
      for (const auto& [k, r] : *vm) {
        // Mapped value texts are arbitrary: escape them as any string.
        std::string& ks = oo.Key("");
        // Obj::Key writes names unescaped, so it is called with an empty name just for its comma
        // handling. For a second entry the buffer then ends in a comma, two quotes and a colon;
        // cutting three characters leaves the comma, and the escaped key follows. The 3 must match
        // what Key writes for an empty name.
        ks.resize(ks.size() - 3);  // drop the placeholder `"":`
        AppendStr(ks, k, style);
        ks += ':';
        AppendMappingResult(ks, r, style);
      }
      oo.Close();
    } else if (auto* rm = std::get_if<RangeValueMapper>(&m)) {
      Obj oo(s, style);
      // An unset bound is left out and so reads back as unset, while "result" is written even when
      // it is empty.
      if (rm->From) AppendConfFloat64(oo.Key("from"), rm->From);
      if (rm->To) AppendConfFloat64(oo.Key("to"), rm->To);
      AppendMappingResult(oo.Key("result"), rm->Result, style);
      oo.Close();
    } else {
      // The two other alternatives were tested above, so only SpecialValueMapper can remain. A new
      // alternative in the variant would make std::get throw here.
      const auto& sm = std::get<SpecialValueMapper>(m);
      Obj oo(s, style);
      oo.Str("match", sm.Match);
      AppendMappingResult(oo.Key("result"), sm.Result, style);
      oo.Close();
    }
    o.Close();
  }
  out += ']';
  return Error();
}

// On an error the function returns before Close, so out is left holding a truncated object and the
// caller has to discard it.
Error AppendFieldConfigJSON(std::string& out, const FieldConfig& config, const JsonStyle& style) {
  Obj o(out, style);
  OMBREL_RETURN_IF_ERROR(AppendFieldConfigMembers(o, config, style));
  o.Close();
  return Error();
}

// The stat's field settings and its value share one flat object. Unlike the optional settings,
// "value" is written even when it is 0.
Error AppendQueryStatJSON(std::string& out, const QueryStat& stat, const JsonStyle& style) {
  Obj o(out, style);
  OMBREL_RETURN_IF_ERROR(AppendFieldConfigMembers(o, stat, style));
  OMBREL_RETURN_IF_ERROR(AppendPlainFloat(o.Key("value"), stat.Value, style));
  o.Close();
  return Error();
}

Error AppendNoticeJSON(std::string& out, const Notice& n, const JsonStyle& style) {
  Obj o(out, style);
  // Severity is written as a word and omitted for info, whereas inspect is written further down as
  // the enumerator's number. ReadNotice expects exactly these two forms.
  if (n.Severity != NoticeSeverityInfo) o.Str("severity", String(n.Severity));
  o.Str("text", n.Text);
  o.StrIfSet("link", n.Link);
  if (n.Inspect != InspectTypeNone) o.Key("inspect") += std::to_string(static_cast<int>(n.Inspect));
  o.Close();
  return Error();
}

Error AppendFrameMetaJSON(std::string& out, const FrameMeta& m, const JsonStyle& style) {
  Obj o(out, style);
  o.StrIfSet("type", m.Type);
  // The version is written even when it is zero, as the array [major,minor]: version 0.1 gives
  // [0,1].
  std::string& tv = o.Key("typeVersion");
  tv += '[';
  tv += std::to_string(m.TypeVersion.major);
  tv += ',';
  tv += std::to_string(m.TypeVersion.minor);
  tv += ']';
  o.StrIfSet("path", m.Path);
  o.StrIfSet("pathSeparator", m.PathSeparator);
  if (!m.Custom.is_null()) OMBREL_RETURN_IF_ERROR(AppendAnyJSON(o.Key("custom"), m.Custom, style));
  // Empty lists write no key, so a reader cannot tell an empty stats or notices list from a
  // missing one; both come back empty.
  if (!m.Stats.empty()) {
    std::string& s = o.Key("stats");
    s += '[';
    for (size_t k = 0; k < m.Stats.size(); ++k) {
      if (k) s += ',';
      OMBREL_RETURN_IF_ERROR(AppendQueryStatJSON(s, m.Stats[k], style));
    }
    s += ']';
  }
  if (!m.Notices.empty()) {
    std::string& s = o.Key("notices");
    s += '[';
    for (size_t k = 0; k < m.Notices.size(); ++k) {
      if (k) s += ',';
      OMBREL_RETURN_IF_ERROR(AppendNoticeJSON(s, m.Notices[k], style));
    }
    s += ']';
  }
  o.StrIfSet("channel", m.Channel);
  o.StrIfSet("preferredVisualisationType", m.PreferredVisualization);
  o.StrIfSet("executedQueryString", m.ExecutedQueryString);
  o.StrIfSet("dataTopic", m.DataTopic);
  o.Close();
  return Error();
}

// Builds into a local string, so the partial text left by a failed writer is dropped and the
// caller sees only the error.
Result<std::string> FrameMetaJSON(const FrameMeta& meta, const JsonStyle& style) {
  std::string out;
  OMBREL_RETURN_IF_ERROR(AppendFrameMetaJSON(out, meta, style));
  return out;
}

Result<std::string> FieldConfigJSON(const FieldConfig& config, const JsonStyle& style) {
  std::string out;
  OMBREL_RETURN_IF_ERROR(AppendFieldConfigJSON(out, config, style));
  return out;
}

// ---- Readers -------------------------------------------------------------

namespace {

using J = nlohmann::json;

// The depth check comes before the parse, so text it rejects reaches neither the parser nor the
// recursive walk in ToAny. nlohmann reports bad syntax by throwing; the catch turns that into an
// Error, so callers need to handle only Result.
Result<J> ParseDocument(std::string_view text) {
  if (Error err = json::CheckJSONDepth(text); !err.ok()) return Error::Wrap("json", err);
  try {
    return J::parse(text);
  } catch (const J::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

// The member of object o named key: exact match first, else the first whose
// name equals key regardless of ASCII case. nullptr when absent or JSON null
// (a null leaves the record's member as it was).
const J* Member(const J& o, std::string_view key) {
  auto it = o.find(std::string(key));
  // An exact match decides the lookup even when it is null: with {"min":null,"MIN":3} the key
  // "min" counts as absent and the 3 is not considered.
  if (it != o.end()) return it->is_null() ? nullptr : &*it;
  // nlohmann's default object iterates in ascending byte order, not in document order. Looking up
  // "min" in {"Min":2,"MIN":1} therefore finds "MIN", because 'I' sorts before 'i'.
  for (auto i = o.begin(); i != o.end(); ++i) {
    if (EqualFoldAscii(i.key(), key)) return i->is_null() ? nullptr : &*i;
  }
  return nullptr;
}

Error TypeError(const J& v, std::string_view key, std::string_view want) {
  return Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into member \"" + std::string(key) +
                    "\" of type " + std::string(want));
}

// Sets the pattern for the scalar readers: an absent or null member succeeds and leaves out alone,
// so the record's default survives; a wrong type fails before out is touched.
Error ReadString(const J& o, std::string_view key, std::string& out) {
  const J* v = Member(o, key);
  if (!v) return Error();
  if (!v->is_string()) return TypeError(*v, key, "string");
  out = v->get<std::string>();
  return Error();
}

Error ReadBool(const J& o, std::string_view key, bool& out) {
  const J* v = Member(o, key);
  if (!v) return Error();
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  out = v->get<bool>();
  return Error();
}

Error ReadOptBool(const J& o, std::string_view key, std::optional<bool>& out) {
  bool b = false;
  // Checked first because ReadBool also succeeds on an absent member; without this test a missing
  // flag would be stored as a set false.
  if (!Member(o, key)) return Error();
  OMBREL_RETURN_IF_ERROR(ReadBool(o, key, b));
  out = b;
  return Error();
}

Error ReadFloat(const J& o, std::string_view key, double& out) {
  const J* v = Member(o, key);
  if (!v) return Error();
  if (!v->is_number()) return TypeError(*v, key, "float64");
  out = v->get<double>();
  return Error();
}

// Reads an integer that must fit I, without rounding or wrapping. For a uint16_t, 70000 fails
// because it exceeds 65535, and -1 fails the lower bound. An absent or null member leaves out
// unchanged.
template <class I>
Error ReadInt(const J& o, std::string_view key, I& out, std::string_view type_name) {
  const J* v = Member(o, key);
  if (!v) return Error();
  auto fail = [&] {
    return Error::New("json: cannot unmarshal number " + v->dump() + " into member \"" + std::string(key) +
                      "\" of type " + std::string(type_name));
  };
  if (v->is_number_integer() || v->is_number_unsigned()) {
    // is_number_integer is also true for unsigned values, so the unsigned case has to be separated
    // first; reading a value above the int64_t maximum as signed would turn it negative.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return fail();
      out = static_cast<I>(u);
    } else {
      int64_t i = v->get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
        return fail();
      }
      out = static_cast<I>(i);
    }
    return Error();
  }
  // Floating-point tokens end up here, including whole ones: 3.0 is stored as a float and is
  // refused just like 2.5.
  if (v->is_number()) return fail();
  return TypeError(*v, key, type_name);
}

// A ConfFloat64 token: JSON null leaves the value as it was; anything else is
// parsed as a decimal float from its text.
Error ReadConfFloat(const J* v, std::optional<double>& out) {
  if (!v) return Error();
  if (v->is_number()) {
    double d = v->get<double>();
    if (std::isinf(d)) return Error::New("parsing " + v->dump() + ": value out of range");
    out = d;
    return Error();
  }
  // Numbers inside strings are not accepted. The offending token is dumped and then quoted again
  // for the message, so the string "5" is reported with its own quotes escaped.
  std::string raw = v->dump();
  std::string quoted;
  json::AppendStringMinimal(quoted, raw);
  return Error::New("parsing " + quoted + ": invalid syntax");
}

Error ReadStringList(const J* v, std::string_view key, std::vector<std::string>& out) {
  if (!v) return Error();
  if (!v->is_array()) return TypeError(*v, key, "[]string");
  out.clear();
  for (const J& e : *v) {
    // A null element becomes an empty string rather than being skipped, so later entries keep
    // their positions.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(e, key, "string");
    out.push_back(e.get<std::string>());
  }
  return Error();
}

// "Any JSON value": numbers become 64-bit floats.
AnyJSON ToAny(const J& v) {
  switch (v.type()) {
    // Integers beyond 2^53 can lose precision here: 9007199254740993 becomes 9007199254740992.
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
      return AnyJSON(v.get<double>());
    case J::value_t::array: {
      AnyJSON a = AnyJSON::array();
      for (const J& e : v) a.push_back(ToAny(e));
      return a;
    }
    case J::value_t::object: {
      AnyJSON o = AnyJSON::object();
      for (const auto& [k, e] : v.items()) o[k] = ToAny(e);
      return o;
    }
    default:
      return v;
  }
}

Error ReadAnyMap(const J& o, std::string_view key, std::map<std::string, AnyJSON>& out) {
  const J* v = Member(o, key);
  if (!v) return Error();
  if (!v->is_object()) return TypeError(*v, key, "map[string]any");
  // Entries are merged into out: an existing key is overwritten and others stay. A null inside the
  // map is kept as a null value, unlike a null for the whole member, which is ignored.
  for (const auto& [k, e] : v->items()) out[k] = ToAny(e);
  return Error();
}

Error RequireObject(const J& v, std::string_view what) {
  if (!v.is_object()) {
    return Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(what));
  }
  return Error();
}

Error ReadMappingResult(const J& v, ValueMappingResult& r) {
  if (v.is_null()) return Error();
  OMBREL_RETURN_IF_ERROR(RequireObject(v, "ValueMappingResult"));
  OMBREL_RETURN_IF_ERROR(ReadString(v, "text", r.Text));
  OMBREL_RETURN_IF_ERROR(ReadString(v, "color", r.Color));
  return ReadInt(v, "index", r.Index, "int");
}

// A null document gives an empty list, but a null element is an error, unlike in the steps, links,
// stats and notices lists, where it yields a default record.
Result<ValueMappings> ReadValueMappings(const J& v) {
  ValueMappings out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into ValueMappings");
  for (const J& e : v) {
    if (!e.is_object()) {
      return Error::New("json: cannot unmarshal " + std::string(e.type_name()) + " into a value mapping");
    }
    std::string type;
    // "type" and "options" are looked up by exact name, without the case folding of Member. A
    // missing type stays empty and is reported below as unknown.
    if (auto it = e.find("type"); it != e.end()) type = it->dump();
    // The raw text of "type" with every leading and trailing '"' removed.
    size_t b = type.find_first_not_of('"');
    // The dump of "value" includes its quotes: b is 1 and the last other character is at 5, so
    // substr(1, 5) gives value. The npos branch covers text that is empty or made of quotes alone,
    // where find_last_not_of would have nothing to find.
    type = b == std::string::npos ? std::string() : type.substr(b, type.find_last_not_of('"') - b + 1);
    auto opts = e.find("options");
    if (type != "value" && type != "range" && type != "special") {
      return Error::New("unknown mapping type: " + type);
    }
    // Missing options are an error, while null options pass this test and give a default mapping
    // of the named type. The type is checked first, so an unknown type is reported even when
    // options are missing too.
    if (opts == e.end()) return Error::New("json: unexpected end of JSON input");
    const J& o = *opts;
    if (type == "value") {
      ValueMapper m;
      if (!o.is_null()) {
        OMBREL_RETURN_IF_ERROR(RequireObject(o, "ValueMapper"));
        // m[k] creates the entry before its result is read, so a key mapped to null still appears,
        // with a default result.
        for (const auto& [k, r] : o.items()) OMBREL_RETURN_IF_ERROR(ReadMappingResult(r, m[k]));
      }
      out.emplace_back(std::move(m));
    } else if (type == "range") {
      RangeValueMapper m;
      if (!o.is_null()) {
        OMBREL_RETURN_IF_ERROR(RequireObject(o, "RangeValueMapper"));
        OMBREL_RETURN_IF_ERROR(ReadConfFloat(Member(o, "from"), m.From));
        OMBREL_RETURN_IF_ERROR(ReadConfFloat(Member(o, "to"), m.To));
        if (const J* r = Member(o, "result")) OMBREL_RETURN_IF_ERROR(ReadMappingResult(*r, m.Result));
      }
      out.emplace_back(std::move(m));
    } else {
      SpecialValueMapper m;
      if (!o.is_null()) {
        OMBREL_RETURN_IF_ERROR(RequireObject(o, "SpecialValueMapper"));
        OMBREL_RETURN_IF_ERROR(ReadString(o, "match", m.Match));
        if (const J* r = Member(o, "result")) OMBREL_RETURN_IF_ERROR(ReadMappingResult(*r, m.Result));
      }
      out.emplace_back(std::move(m));
    }
  }
  return out;
}

Error ReadDataLink(const J& v, DataLink& l) {
  OMBREL_RETURN_IF_ERROR(RequireObject(v, "DataLink"));
  OMBREL_RETURN_IF_ERROR(ReadString(v, "title", l.Title));
  OMBREL_RETURN_IF_ERROR(ReadBool(v, "targetBlank", l.TargetBlank));
  OMBREL_RETURN_IF_ERROR(ReadString(v, "url", l.URL));
  const J* in = Member(v, "internal");
  if (!in) return Error();
  OMBREL_RETURN_IF_ERROR(RequireObject(*in, "InternalDataLink"));
  // Collected in a local and moved into l only after every part was read, so a failure inside
  // "internal" does not leave a half-filled InternalDataLink behind.
  InternalDataLink il;
  if (const J* q = Member(*in, "query")) il.Query = ToAny(*q);
  OMBREL_RETURN_IF_ERROR(ReadString(*in, "datasourceUid", il.DatasourceUID));
  OMBREL_RETURN_IF_ERROR(ReadString(*in, "datasourceName", il.DatasourceName));
  if (const J* p = Member(*in, "panelsState")) il.ExplorePanelsState = ToAny(*p);
  if (const J* ts = Member(*in, "transformations")) {
    if (!ts->is_array()) return TypeError(*ts, "transformations", "[]LinkTransformationConfig");
    il.Transformations.emplace();
    for (const J& t : *ts) {
      LinkTransformationConfig c;
      if (!t.is_null()) {
        OMBREL_RETURN_IF_ERROR(RequireObject(t, "LinkTransformationConfig"));
        OMBREL_RETURN_IF_ERROR(ReadString(t, "type", c.Type));
        OMBREL_RETURN_IF_ERROR(ReadString(t, "field", c.Field));
        OMBREL_RETURN_IF_ERROR(ReadString(t, "expression", c.Expression));
        OMBREL_RETURN_IF_ERROR(ReadString(t, "mapValue", c.MapValue));
      }
      il.Transformations->push_back(std::move(c));
    }
  }
  if (const J* tr = Member(*in, "timeRange")) {
    OMBREL_RETURN_IF_ERROR(RequireObject(*tr, "TimeRange"));
    TimeRange r;
    // Pairs each key with the bound it fills. A missing or null bound keeps its default Instant,
    // and the range is stored even if both are missing.
    for (auto [key, dst] : {std::pair<std::string_view, Instant*>{"from", &r.From}, {"to", &r.To}}) {
      const J* t = Member(*tr, key);
      if (!t) continue;
      if (!t->is_string()) return TypeError(*t, key, "time");
      OMBREL_ASSIGN_OR_RETURN(*dst, ParseRfc3339(t->get<std::string>()));
    }
    il.Range = r;
  }
  l.Internal = std::move(il);
  return Error();
}

// Shared by FieldConfig and QueryStat; both callers have already checked that v is an object.
// Expects a freshly built record: links are appended and map members merged, not replaced, so
// reusing a filled one would mix old and new entries.
Error ReadFieldConfigMembers(const J& v, FieldConfig& c) {
  OMBREL_RETURN_IF_ERROR(ReadString(v, "displayName", c.DisplayName));
  OMBREL_RETURN_IF_ERROR(ReadString(v, "displayNameFromDS", c.DisplayNameFromDS));
  OMBREL_RETURN_IF_ERROR(ReadString(v, "path", c.Path));
  OMBREL_RETURN_IF_ERROR(ReadString(v, "description", c.Description));
  OMBREL_RETURN_IF_ERROR(ReadOptBool(v, "filterable", c.Filterable));
  OMBREL_RETURN_IF_ERROR(ReadOptBool(v, "writeable", c.Writeable));
  OMBREL_RETURN_IF_ERROR(ReadString(v, "unit", c.Unit));
  // The presence test keeps an absent "decimals" unset; ReadInt alone would succeed and leave d at
  // 0, which would look like an explicit 0.
  if (Member(v, "decimals")) {
    uint16_t d = 0;
    OMBREL_RETURN_IF_ERROR(ReadInt(v, "decimals", d, "uint16"));
    c.Decimals = d;
  }
  OMBREL_RETURN_IF_ERROR(ReadConfFloat(Member(v, "min"), c.Min));
  OMBREL_RETURN_IF_ERROR(ReadConfFloat(Member(v, "max"), c.Max));
  OMBREL_RETURN_IF_ERROR(ReadFloat(v, "interval", c.Interval));
  if (const J* m = Member(v, "mappings")) {
    OMBREL_ASSIGN_OR_RETURN(c.Mappings, ReadValueMappings(*m));
  }
  if (const J* t = Member(v, "thresholds")) {
    OMBREL_RETURN_IF_ERROR(RequireObject(*t, "ThresholdsConfig"));
    ThresholdsConfig tc;
    OMBREL_RETURN_IF_ERROR(ReadString(*t, "mode", tc.Mode));
    if (const J* steps = Member(*t, "steps")) {
      if (!steps->is_array()) return TypeError(*steps, "steps", "[]Threshold");
      tc.Steps.emplace();
      for (const J& s : *steps) {
        Threshold th;
        if (!s.is_null()) {
          OMBREL_RETURN_IF_ERROR(RequireObject(s, "Threshold"));
          std::optional<double> value;
          OMBREL_RETURN_IF_ERROR(ReadConfFloat(Member(s, "value"), value));
          // A missing or null value becomes 0, the counterpart of AppendThresholds leaving out the
          // key for a step at 0.
          th.Value = value.value_or(0);
          OMBREL_RETURN_IF_ERROR(ReadString(s, "color", th.Color));
          OMBREL_RETURN_IF_ERROR(ReadString(s, "state", th.State));
        }
        tc.Steps->push_back(std::move(th));
      }
    }
    c.Thresholds = std::move(tc);
  }
  OMBREL_RETURN_IF_ERROR(ReadAnyMap(v, "color", c.Color));
  if (const J* links = Member(v, "links")) {
    if (!links->is_array()) return TypeError(*links, "links", "[]DataLink");
    for (const J& l : *links) {
      DataLink dl;
      if (!l.is_null()) OMBREL_RETURN_IF_ERROR(ReadDataLink(l, dl));
      c.Links.push_back(std::move(dl));
    }
  }
  OMBREL_RETURN_IF_ERROR(ReadString(v, "noValue", c.NoValue));
  if (const J* t = Member(v, "type")) {
    OMBREL_RETURN_IF_ERROR(RequireObject(*t, "FieldTypeConfig"));
    FieldTypeConfig tc;
    if (const J* e = Member(*t, "enum")) {
      OMBREL_RETURN_IF_ERROR(RequireObject(*e, "EnumFieldConfig"));
      EnumFieldConfig ec;
      if (const J* text = Member(*e, "text")) {
        // Created before the list is read so that "text":[] gives a set, empty list, while null or
        // a missing key leaves Text unset.
        ec.Text.emplace();
        OMBREL_RETURN_IF_ERROR(ReadStringList(text, "text", *ec.Text));
      }
      OMBREL_RETURN_IF_ERROR(ReadStringList(Member(*e, "color"), "color", ec.Color));
      OMBREL_RETURN_IF_ERROR(ReadStringList(Member(*e, "icon"), "icon", ec.Icon));
      OMBREL_RETURN_IF_ERROR(ReadStringList(Member(*e, "description"), "description", ec.Description));
      tc.Enum = std::move(ec);
    }
    c.TypeConfig = std::move(tc);
  }
  return ReadAnyMap(v, "custom", c.Custom);
}

Error ReadNotice(const J& v, Notice& n) {
  OMBREL_RETURN_IF_ERROR(RequireObject(v, "Notice"));
  if (const J* s = Member(v, "severity")) {
    if (!s->is_string()) return TypeError(*s, "severity", "string");
    const auto& text = s->get_ref<const std::string&>();
    // Member names match regardless of case, but the severity word has to match exactly: "Warning"
    // is rejected. A missing severity leaves the notice's default in place.
    if (text == "info") {
      n.Severity = NoticeSeverityInfo;
    } else if (text == "warning") {
      n.Severity = NoticeSeverityWarning;
    } else if (text == "error") {
      n.Severity = NoticeSeverityError;
    } else {
      return Error::New("unrecognized notice severity " + text);
    }
  }
  OMBREL_RETURN_IF_ERROR(ReadString(v, "text", n.Text));
  OMBREL_RETURN_IF_ERROR(ReadString(v, "link", n.Link));
  // Starts at 0 and is stored unconditionally, so a missing or null "inspect" sets the enumerator
  // numbered 0.
  int inspect = 0;
  OMBREL_RETURN_IF_ERROR(ReadInt(v, "inspect", inspect, "int"));
  n.Inspect = static_cast<InspectType>(inspect);
  return Error();
}

}  // namespace

Result<FieldConfig> FieldConfigFromJSON(const nlohmann::json& j) {
  FieldConfig c;
  if (j.is_null()) return c;
  OMBREL_RETURN_IF_ERROR(RequireObject(j, "FieldConfig"));
  OMBREL_RETURN_IF_ERROR(ReadFieldConfigMembers(j, c));
  return c;
}

Result<FrameMeta> FrameMetaFromJSON(const nlohmann::json& j) {
  FrameMeta m;
  if (j.is_null()) return m;
  OMBREL_RETURN_IF_ERROR(RequireObject(j, "FrameMeta"));
  OMBREL_RETURN_IF_ERROR(ReadString(j, "type", m.Type));
  if (const J* tv = Member(j, "typeVersion")) {
    if (!tv->is_array()) return TypeError(*tv, "typeVersion", "[2]uint");
    // Missing parts stay 0 and extra ones are ignored: [1] reads as 1.0 and [1,2,9] as 1.2.
    uint32_t parts[2] = {0, 0};
    for (size_t k = 0; k < tv->size() && k < 2; ++k) {
      const J& p = (*tv)[k];
      // The sign test must come before get<uint64_t>, which would turn -1 into a huge number. The
      // range test then rejects anything above 4294967295, and nulls, strings and floats fail the
      // first half.
      if (!(p.is_number_unsigned() || (p.is_number_integer() && p.get<int64_t>() >= 0)) ||
          p.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        return Error::New("json: cannot unmarshal " + p.dump() + " into member \"typeVersion\" of type uint");
      }
      parts[k] = static_cast<uint32_t>(p.get<uint64_t>());
    }
    m.TypeVersion = {parts[0], parts[1]};
  }
  OMBREL_RETURN_IF_ERROR(ReadString(j, "path", m.Path));
  OMBREL_RETURN_IF_ERROR(ReadString(j, "pathSeparator", m.PathSeparator));
  if (const J* c = Member(j, "custom")) m.Custom = ToAny(*c);
  if (const J* stats = Member(j, "stats")) {
    if (!stats->is_array()) return TypeError(*stats, "stats", "[]QueryStat");
    for (const J& s : *stats) {
      QueryStat qs;
      // A null entry still adds a default QueryStat, so the list keeps the length and order of the
      // JSON array.
      if (!s.is_null()) {
        OMBREL_RETURN_IF_ERROR(RequireObject(s, "QueryStat"));
        OMBREL_RETURN_IF_ERROR(ReadFieldConfigMembers(s, qs));
        OMBREL_RETURN_IF_ERROR(ReadFloat(s, "value", qs.Value));
      }
      m.Stats.push_back(std::move(qs));
    }
  }
  if (const J* notices = Member(j, "notices")) {
    if (!notices->is_array()) return TypeError(*notices, "notices", "[]Notice");
    for (const J& n : *notices) {
      Notice notice;
      if (!n.is_null()) OMBREL_RETURN_IF_ERROR(ReadNotice(n, notice));
      m.Notices.push_back(std::move(notice));
    }
  }
  OMBREL_RETURN_IF_ERROR(ReadString(j, "channel", m.Channel));
  OMBREL_RETURN_IF_ERROR(ReadString(j, "preferredVisualisationType", m.PreferredVisualization));
  OMBREL_RETURN_IF_ERROR(ReadString(j, "executedQueryString", m.ExecutedQueryString));
  OMBREL_RETURN_IF_ERROR(ReadString(j, "dataTopic", m.DataTopic));
  return m;
}

// A failed parse returns here with the parser's error. The record is built from values copied out
// of j, so nothing in it depends on the document after the return.
Result<FrameMeta> ParseFrameMetaJSON(std::string_view text) {
  OMBREL_ASSIGN_OR_RETURN(J j, ParseDocument(text));
  return FrameMetaFromJSON(j);
}

Result<FieldConfig> ParseFieldConfigJSON(std::string_view text) {
  OMBREL_ASSIGN_OR_RETURN(J j, ParseDocument(text));
  return FieldConfigFromJSON(j);
}

// Starts directly at the array reader, so the text has to be the bare mappings array, or null for
// an empty list, not a field config that contains one.
Result<ValueMappings> ParseValueMappingsJSON(std::string_view text) {
  OMBREL_ASSIGN_OR_RETURN(J j, ParseDocument(text));
  return ReadValueMappings(j);
}

}  // namespace ombrel
