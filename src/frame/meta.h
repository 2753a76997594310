// Metadata records of frames and fields, and their JSON forms.
//
// The host reads these records from the encoded frames, so the JSON forms are
// part of the wire contract: compact, keys in the order the records declare
// their members, empty members left out as each writer documents, strings
// escaped in the style of the embedding encoder (JsonStyle), "any JSON value"
// members written back with object keys in ascending byte order.
//
// FrameMeta object keys, in order (omitted when empty unless noted):
//   "type", "typeVersion" ([major,minor], always), "path", "pathSeparator",
//   "custom", "stats", "notices", "channel", "preferredVisualisationType",
//   "executedQueryString", "dataTopic".
// FieldConfig object keys, in order (omitted when empty/absent):
//   "displayName", "displayNameFromDS", "path", "description", "filterable",
//   "writeable", "unit", "decimals", "min", "max", "interval", "mappings",
//   "thresholds", "color", "links", "noValue", "type", "custom".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace ombrel {

// How a record's JSON text is written.
struct JsonStyle {
  // HTML-safe string escaping ('<' '>' '&' U+2028 U+2029 escaped, invalid
  // UTF-8 replaced), as both frame encoders write "meta" and "config".
  bool html_safe = true;
  // Format of plain floats (those without a form of their own, such as
  // "interval" or a stat's "value"): true writes a negative exponent without
  // a leading zero (1e-7, the Arrow schema metadata), false with at least two
  // digits (1e-07, the frame JSON form).
  bool trim_exponent = true;
};

// A JSON value of any shape (the in-memory form of "any JSON value"
// members). Objects are kept in ascending key order.
using AnyJSON = nlohmann::json;

// A float whose JSON form turns NaN and the infinities into null.
// Written as the shortest text that reads back to the same value, plain when
// the leading digit's decimal exponent is -4 to 5, else d[.ddd]e±XX:
// 80, 0.25, 100000, 1e+06, 1.234567e+06, 1e-05.
using ConfFloat64 = double;
void AppendConfFloat64(std::string& out, std::optional<double> v);

// ---- Frame types -------------------------------------------------------

using FrameType = std::string;
using FrameTypeKind = std::string;

inline constexpr std::string_view FrameTypeTimeSeriesWide = "timeseries-wide";
inline constexpr std::string_view FrameTypeTimeSeriesLong = "timeseries-long";
inline constexpr std::string_view FrameTypeTimeSeriesMany = "timeseries-many";
inline constexpr std::string_view FrameTypeTimeSeriesMulti = "timeseries-multi";
inline constexpr std::string_view FrameTypeNumericWide = "numeric-wide";
inline constexpr std::string_view FrameTypeNumericLong = "numeric-long";
inline constexpr std::string_view FrameTypeNumericMulti = "numeric-multi";
inline constexpr std::string_view FrameTypeLogLines = "log-lines";
inline constexpr std::string_view KindTimeSeries = "timeseries";
inline constexpr std::string_view KindNumeric = "numeric";

// Exact, case-sensitive tests of the eight known types.
bool IsKnownType(std::string_view t);
bool IsTimeSeries(std::string_view t);
bool IsNumeric(std::string_view t);
bool IsLogs(std::string_view t);
// "timeseries", "numeric" or empty.
FrameTypeKind Kind(std::string_view t);

struct FrameTypeVersion {
  uint32_t major = 0;
  uint32_t minor = 0;

  // "major.minor".
  std::string String() const;
  bool IsZero() const { return major == 0 && minor == 0; }
  // Component-wise, not lexicographic: [1,5] is both Less and Greater than
  // [2,0].
  bool Less(const FrameTypeVersion& o) const { return major < o.major || minor < o.minor; }
  bool Greater(const FrameTypeVersion& o) const { return major > o.major || minor > o.minor; }
  friend bool operator==(const FrameTypeVersion&, const FrameTypeVersion&) = default;
};

// ---- Notices -----------------------------------------------------------

enum NoticeSeverity : int {
  NoticeSeverityInfo = 0,
  NoticeSeverityWarning = 1,
  NoticeSeverityError = 2,
};
// "info", "warning", "error"; empty for any other number.
std::string_view String(NoticeSeverity s);

enum InspectType : int {
  InspectTypeNone = 0,
  InspectTypeMeta = 1,
  InspectTypeError = 2,
  InspectTypeData = 3,
  InspectTypeStats = 4,
};
// "", "meta", "error", "data", "stats"; empty for any other number.
std::string_view String(InspectType t);

struct Notice {
  NoticeSeverity Severity = NoticeSeverityInfo;
  std::string Text;
  std::string Link;
  InspectType Inspect = InspectTypeNone;
};

// ---- Field configuration -----------------------------------------------

struct ValueMappingResult {
  std::string Text;
  std::string Color;
  int64_t Index = 0;
};

// Type "value": value text -> result.
struct ValueMapper : std::map<std::string, ValueMappingResult> {
  using map::map;
};
// Type "range".
struct RangeValueMapper {
  std::optional<double> From;
  std::optional<double> To;
  ValueMappingResult Result;
};
// Type "special".
struct SpecialValueMapper {
  std::string Match;
  ValueMappingResult Result;
};
using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;
// "value", "range" or "special".
std::string_view getType(const ValueMapping& m);
using ValueMappings = std::vector<ValueMapping>;

struct Threshold {
  double Value = 0;  // ConfFloat64
  std::string Color;
  std::string State;
};

struct ThresholdsConfig {
  std::string Mode;
  // nullopt: never set (written as null).
  std::optional<std::vector<Threshold>> Steps;
};

struct EnumFieldConfig {
  std::optional<std::vector<std::string>> Text;  // nullopt: never set (null)
  std::vector<std::string> Color;
  std::vector<std::string> Icon;
  std::vector<std::string> Description;
};

struct FieldTypeConfig {
  std::optional<EnumFieldConfig> Enum;
};

struct LinkTransformationConfig {
  std::string Type;
  std::string Field;
  std::string Expression;
  std::string MapValue;
};

// Also the time range of a data query: Duration() is To minus From.
struct TimeRange {
  Instant From;
  Instant To;
  // To - From; a span that 64-bit nanoseconds cannot hold (over about 292
  // years) saturates.
  std::chrono::nanoseconds Duration() const {
    int64_t secs = 0;
    int64_t ns = 0;
    if (__builtin_sub_overflow(To.sec, From.sec, &secs) || __builtin_mul_overflow(secs, int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, int64_t{To.nsec} - From.nsec, &ns)) {
      return To.sec > From.sec ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
    }
    return std::chrono::nanoseconds(ns);
  }
};

struct InternalDataLink {
  AnyJSON Query;  // null: absent
  std::string DatasourceUID;
  std::string DatasourceName;
  AnyJSON ExplorePanelsState;  // null: absent
  std::optional<std::vector<LinkTransformationConfig>> Transformations;
  std::optional<TimeRange> Range;
};

struct DataLink {
  std::string Title;
  bool TargetBlank = false;
  std::string URL;
  std::optional<InternalDataLink> Internal;
};

struct FieldConfig {
  std::string DisplayName;
  std::string DisplayNameFromDS;
  std::string Path;
  std::string Description;
  std::optional<bool> Filterable;
  std::optional<bool> Writeable;
  std::string Unit;
  std::optional<uint16_t> Decimals;
  std::optional<double> Min;  // ConfFloat64
  std::optional<double> Max;  // ConfFloat64
  double Interval = 0;
  ValueMappings Mappings;
  std::optional<ThresholdsConfig> Thresholds;
  std::map<std::string, AnyJSON> Color;
  std::vector<DataLink> Links;
  std::string NoValue;
  std::optional<FieldTypeConfig> TypeConfig;
  std::map<std::string, AnyJSON> Custom;

  // Set the optional member and return this record, for chaining.
  FieldConfig& SetDecimals(uint16_t n) {
    Decimals = n;
    return *this;
  }
  FieldConfig& SetMin(double x) {
    Min = x;
    return *this;
  }
  FieldConfig& SetMax(double x) {
    Max = x;
    return *this;
  }
  FieldConfig& SetFilterable(bool b) {
    Filterable = b;
    return *this;
  }
};

// A statistic of a query: the FieldConfig members (embedded; the setters
// return that FieldConfig) plus Value, written after them and always.
struct QueryStat : FieldConfig {
  double Value = 0;
};

// ---- Frame metadata ----------------------------------------------------

struct FrameMeta {
  FrameType Type;
  FrameTypeVersion TypeVersion;
  std::string Path;
  std::string PathSeparator;
  AnyJSON Custom;  // null: absent
  std::vector<QueryStat> Stats;
  std::vector<Notice> Notices;
  std::string Channel;
  std::string PreferredVisualization;  // VisType
  std::string ExecutedQueryString;
  std::string DataTopic;
};

// ---- JSON writers (append to out; fail only for a NaN or infinite plain
// float: "json: unsupported value: NaN" / "+Inf" / "-Inf") -----------------

Error AppendFrameMetaJSON(std::string& out, const FrameMeta& meta, const JsonStyle& style = {});
Error AppendFieldConfigJSON(std::string& out, const FieldConfig& config, const JsonStyle& style = {});
Error AppendNoticeJSON(std::string& out, const Notice& notice, const JsonStyle& style = {});
Error AppendQueryStatJSON(std::string& out, const QueryStat& stat, const JsonStyle& style = {});
Error AppendValueMappingsJSON(std::string& out, const ValueMappings& mappings, const JsonStyle& style = {});
// Any JSON value; object keys in ascending byte order. Fails for NaN or
// infinite numbers.
Error AppendAnyJSON(std::string& out, const AnyJSON& v, const JsonStyle& style = {});

// Convenience forms returning the text.
Result<std::string> FrameMetaJSON(const FrameMeta& meta, const JsonStyle& style = {});
Result<std::string> FieldConfigJSON(const FieldConfig& config, const JsonStyle& style = {});

// ---- JSON readers --------------------------------------------------------
// Record members are matched by key regardless of case; unknown members are
// ignored; numbers read into "any JSON value" members become 64-bit floats.
// Errors: "unrecognized notice severity <v>", "unknown mapping type: <t>", a
// ConfFloat64 token that does not parse as a float, and the JSON reader's own
// errors. Reading stops at the first error.

Result<FrameMeta> ParseFrameMetaJSON(std::string_view text);
Result<FieldConfig> ParseFieldConfigJSON(std::string_view text);
Result<ValueMappings> ParseValueMappingsJSON(std::string_view text);
// The same from an already parsed document.
Result<FrameMeta> FrameMetaFromJSON(const nlohmann::json& j);
Result<FieldConfig> FieldConfigFromJSON(const nlohmann::json& j);

}  // namespace ombrel
