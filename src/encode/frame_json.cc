// Frame to JSON and back (the form is laid out in frame_json.h).
//
// Writing streams into one growing buffer: one typed loop per column,
// switching on the kind once; the side tables ("entities", "nanos") are
// gathered during that loop and written after "values" only when some cell
// needed them. Reading pulls tokens from the text and fills typed storage
// directly; every column after the first is sized in advance from the first
// column's length.
#include "encode/frame_json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/json_text.h"
#include "base/strings.h"
#include "encode/arrow.h"
#include "frame/labels.h"
#include "frame/meta.h"

namespace ombrel {
namespace {

// "meta" and "config" are written HTML-safe, with the cells' float form.
constexpr JsonStyle kFrameJsonStyle{.html_safe = true, .trim_exponent = false};

// ---- Writing ---------------------------------------------------------------

// The side tables gathered while the values are written.
struct SideTables {
  struct Entities {
    std::vector<size_t> nan;
    std::vector<size_t> inf;
    std::vector<size_t> negInf;
  };

  SideTables(size_t fields, size_t rows) : rows(rows), entities(fields), nanos(fields) {}

  size_t rows;
  // Per field: created at the field's first NaN or infinity.
  std::vector<std::optional<Entities>> entities;
  // Per field: one remainder per row, allocated at the first non-zero one.
  std::vector<std::vector<int32_t>> nanos;
  bool anyEntities = false;
  bool anyNanos = false;
};

char* PutLiteral(char* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());  // an empty view may have no data
  return p + s.size();
}

// Appends to a string through a raw pointer. The column loops write a
// million cells each, and std::string's bookkeeping on every small append
// would cost as much as the formatting: the string is grown in large steps
// ahead of the writes and cut back to what was written when the sink goes.
// The loops keep a cursor (a char*) and call Ensure before each cell.
// Nothing else may append to the string while a sink is alive.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), used_(out.size()) {}
  ~Sink() { out_.resize(used_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Where the next byte goes.
  char* Cursor() { return out_.data() + used_; }
  // Marks everything before end written.
  void Done(char* end) { used_ = static_cast<size_t>(end - out_.data()); }
  // A cursor at the same place with room for n bytes (the buffer may move).
  char* Ensure(char* p, size_t n) {
    if (static_cast<size_t>(out_.data() + out_.size() - p) < n) [[unlikely]]
      return Grow(p, n);
    return p;
  }

  void Put(std::string_view s) { Done(PutLiteral(Ensure(Cursor(), s.size()), s)); }
  void Put(char c) { Put(std::string_view(&c, 1)); }
  template <class I>
  void PutInt(I v) {
    char* p = Ensure(Cursor(), 24);
    Done(std::to_chars(p, p + 24, v).ptr);
  }
  // Text with the HTML-safe escaping, through a scratch string (the escaper
  // appends to strings); the cell loops take this way only for text that
  // needs escaping.
  void PutEscaped(std::string_view s) {
    scratch_.clear();
    json::AppendStringHtmlSafe(scratch_, s);
    Put(scratch_);
  }

 private:
  static constexpr size_t kStep = size_t{1} << 16;
  [[gnu::noinline]] char* Grow(char* p, size_t n) {
    Done(p);
    out_.resize(used_ + std::max(n, kStep));
    return Cursor();
  }

  std::string& out_;
  size_t used_;
  std::string scratch_;
};

// The most a number cell takes: a separator and a float, an integer or a
// time's milliseconds.
constexpr size_t kMaxNumberCell = 1 + json::kMaxJsonFloatLength;

// f's shortest single-precision text in the cells' float form. The shortest
// decimal that reads back to f has at most 9 digits, and such a decimal is
// also the shortest text of the double nearest to it (doubles tell apart
// decimals 1e-16 apart), so the double writer gives the float's text.
char* WriteFloat32(char* p, float f) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return json::WriteJsonFloat(p, d, /*trim_exponent=*/false);
}

// Notes a NaN or infinite cell in the field's entities; false for a finite one.
bool NoteEntity(double d, size_t fieldIdx, size_t row, SideTables& side) {
  if (std::isfinite(d)) [[likely]]
    return false;
  auto& e = side.entities[fieldIdx];
  if (!e) e.emplace();
  side.anyEntities = true;
  if (std::isnan(d)) {
    e->nan.push_back(row);
  } else if (d > 0) {
    e->inf.push_back(row);
  } else {
    e->negInf.push_back(row);
  }
  return true;
}

// Writes one cell (after a comma unless it is the row 0) at cursor p and
// returns the new cursor.
template <class T>
char* writeCell(Sink& out, char* p, const T& v, size_t fieldIdx, size_t row, SideTables& side) {
  if constexpr (std::is_same_v<T, JsonRaw>) {
    const bool valid = !v.bytes.empty() && json::StartsWithValue(v.bytes);
    const std::string_view text = valid ? std::string_view(v.bytes) : std::string_view("null");
    p = out.Ensure(p, 1 + text.size());
    *p = ',';
    p += row != 0;
    return PutLiteral(p, text);
  } else if constexpr (kIsText<T> || std::is_same_v<T, std::string_view>) {
    const std::string_view s = v;
    if (json::HtmlSafePlainPrefix(s) == s.size()) {
      p = out.Ensure(p, 3 + s.size());
      *p = ',';
      p += row != 0;
      *p++ = '"';
      p = PutLiteral(p, s);
      *p++ = '"';
      return p;
    }
    out.Done(p);
    if (row != 0) out.Put(',');
    out.PutEscaped(s);
    return out.Cursor();
  } else {
    p = out.Ensure(p, kMaxNumberCell);
    *p = ',';
    p += row != 0;
    if constexpr (std::is_same_v<T, bool>) {
      return PutLiteral(p, v ? std::string_view("true") : std::string_view("false"));
    } else if constexpr (std::is_integral_v<T>) {
      return std::to_chars(p, p + 24, v).ptr;
    } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
      return std::to_chars(p, p + 24, v.value).ptr;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (NoteEntity(static_cast<double>(v), fieldIdx, row, side)) return PutLiteral(p, "null");
      if constexpr (std::is_same_v<T, float>) {
        return WriteFloat32(p, v);
      } else {
        return json::WriteJsonFloat(p, v, /*trim_exponent=*/false);
      }
    } else {
      static_assert(std::is_same_v<T, Instant>);
      // Whole milliseconds rounded down (nsec is never negative); wrapping
      // arithmetic for instants beyond the 64-bit millisecond range.
      const int64_t ms =
          static_cast<int64_t>(static_cast<uint64_t>(v.sec) * 1000u + static_cast<uint64_t>(v.nsec / 1000000));
      if (const int32_t rem = v.nsec % 1000000; rem != 0) {
        auto& nanos = side.nanos[fieldIdx];
        if (nanos.empty()) nanos.resize(side.rows);
        nanos[row] = rem;
        side.anyNanos = true;
      }
      return std::to_chars(p, p + 24, ms).ptr;
    }
  }
}

template <class V>
void writeValues(Sink& out, const V& v, size_t fieldIdx, SideTables& side) {
  const size_t n = v.Len();
  out.Put('[');
  char* p = out.Cursor();
  for (size_t i = 0; i < n; ++i) {
    if constexpr (V::kNullable) {
      if (!v.IsValid(i)) {
        p = out.Ensure(p, 5);
        *p = ',';
        p += i != 0;
        p = PutLiteral(p, "null");
        continue;
      }
      p = writeCell(out, p, v.ValueUnchecked(i), fieldIdx, i, side);
    } else {
      p = writeCell(out, p, v[i], fieldIdx, i, side);
    }
  }
  out.Done(p);
  out.Put(']');
}

void writeRows(Sink& out, const std::vector<size_t>& rows) {
  out.Put('[');
  for (size_t k = 0; k < rows.size(); ++k) {
    if (k != 0) out.Put(',');
    out.PutInt(rows[k]);
  }
  out.Put(']');
}

// ,"<member>":[...] with one entry per field: write(k) for a field that has
// one, null for the others.
template <class Has, class Write>
void writeSideTable(Sink& out, std::string_view member, size_t fields, Has&& has, Write&& write) {
  out.Put(member);
  out.Put('[');
  for (size_t k = 0; k < fields; ++k) {
    if (k != 0) out.Put(',');
    if (has(k)) {
      write(k);
    } else {
      out.Put("null");
    }
  }
  out.Put(']');
}

void writeEntities(Sink& out, const SideTables& side) {
  writeSideTable(
      out, ",\"entities\":", side.entities.size(), [&](size_t k) { return side.entities[k].has_value(); },
      [&](size_t k) {
        const auto& e = *side.entities[k];
        out.Put('{');
        bool first = true;
        auto list = [&](std::string_view key, const std::vector<size_t>& rows) {
          if (rows.empty()) return;
          if (!first) out.Put(',');
          first = false;
          out.Put(key);
          writeRows(out, rows);
        };
        list("\"NaN\":", e.nan);
        list("\"Inf\":", e.inf);
        list("\"NegInf\":", e.negInf);
        out.Put('}');
      });
}

void writeNanos(Sink& out, const SideTables& side) {
  writeSideTable(
      out, ",\"nanos\":", side.nanos.size(), [&](size_t k) { return !side.nanos[k].empty(); },
      [&](size_t k) {
        const auto& nanos = side.nanos[k];
        out.Put('[');
        for (size_t i = 0; i < nanos.size(); ++i) {
          if (i != 0) out.Put(',');
          out.PutInt(nanos[i]);
        }
        out.Put(']');
      });
}

// A rough size of a frame's data text, so the buffer grows once or twice
// instead of twenty times.
size_t EstimateDataSize(const Frame& frame, size_t rows) {
  size_t total = 64;
  for (const Field& f : frame.Fields) {
    f.vector().Visit([&](const auto& v) {
      using T = typename std::decay_t<decltype(v)>::Element;
      if constexpr (kIsText<T>) {
        total += v.text().text_bytes() + 3 * rows;
      } else if constexpr (std::is_same_v<T, Instant>) {
        total += 15 * rows;
      } else if constexpr (std::is_floating_point_v<T>) {
        total += 19 * rows;
      } else {
        total += 8 * rows;
      }
    });
  }
  return total;
}

// ---- Reading ---------------------------------------------------------------

constexpr std::string_view kOpFrame = "readDataFrameJSON";
constexpr std::string_view kOpData = "readFrameData";
constexpr std::string_view kOpFirstColumn = "jsonValuesToVector";

// The operation name of the typed column reader of each kind (index: the
// FieldType); time and JSON have one reader for both members of the pair.
constexpr std::array<std::string_view, kFieldTypeCount + 1> kVectorReaderNames = {
    "readVector",
    "readInt8VectorJSON",    "readNullableInt8VectorJSON",
    "readInt16VectorJSON",   "readNullableInt16VectorJSON",
    "readInt32VectorJSON",   "readNullableInt32VectorJSON",
    "readInt64VectorJSON",   "readNullableInt64VectorJSON",
    "readUint8VectorJSON",   "readNullableUint8VectorJSON",
    "readUint16VectorJSON",  "readNullableUint16VectorJSON",
    "readUint32VectorJSON",  "readNullableUint32VectorJSON",
    "readUint64VectorJSON",  "readNullableUint64VectorJSON",
    "readFloat32VectorJSON", "readNullableFloat32VectorJSON",
    "readFloat64VectorJSON", "readNullableFloat64VectorJSON",
    "readStringVectorJSON",  "readNullableStringVectorJSON",
    "readBoolVectorJSON",    "readNullableBoolVectorJSON",
    "readTimeVectorJSON",    "readTimeVectorJSON",
    "readJSONVectorJSON",    "readJSONVectorJSON",
    "readEnumVectorJSON",    "readNullableEnumVectorJSON",
};

std::string Quote(std::string_view s) {
  std::string out;
  json::AppendStringMinimal(out, s);
  return out;
}

// ---- The typed column readers ----

template <FieldType K>
Vector readTypedVector(json::Reader& r, size_t n) {
  using V = VectorOf<K>;
  using T = typename V::Element;
  constexpr std::string_view op = kVectorReaderNames[K];
  const Zone* const zone = Zone::Local();
  V v(n);
  if (!r.Consume('[')) {
    r.ReportError(op, "expected array");
    return Vector();
  }
  for (size_t i = 0; i < n; ++i) {
    if (i == 0 ? r.NextKind() == json::ValueKind::kInvalid && r.ok() : !r.Consume(',')) {
      r.ReportError(op, "expected array");
      return Vector();
    }
    if (r.ReadNull()) continue;  // the cell stays zero (plain) or null
    auto put = [&](auto x) {
      if constexpr (V::kNullable) {
        v.SetValueUnchecked(i, std::move(x));
      } else {
        v.SetUnchecked(i, std::move(x));
      }
    };
    if constexpr (std::is_same_v<T, bool>) {
      bool b = false;
      if (r.ReadBool(op, b)) put(b);
    } else if constexpr (std::is_integral_v<T>) {
      T x{};
      if (r.ReadInt(op, x)) put(x);
    } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
      uint16_t x = 0;
      if (r.ReadInt(op, x)) put(EnumItemIndex{x});
    } else if constexpr (std::is_same_v<T, float>) {
      float x = 0;
      if (r.ReadFloat(op, x)) put(x);
    } else if constexpr (std::is_same_v<T, double>) {
      double x = 0;
      if (r.ReadDouble(op, x)) put(x);
    } else if constexpr (kIsText<T>) {
      std::string_view s;
      if (r.ReadString(op, s)) put(s);
    } else if constexpr (std::is_same_v<T, Instant>) {
      int64_t ms = 0;
      if (r.ReadInt(op, ms)) put(Instant::FromUnixMillis(ms, zone));
    } else {
      static_assert(std::is_same_v<T, JsonRaw>);
      std::string_view raw;
      if (r.SkipValue(op, raw)) put(JsonRaw{std::string(raw)});
    }
    if (!r.ok()) return Vector();
  }
  if (!r.Consume(']')) {
    r.ReportError(op, "expected close array");
    return Vector();
  }
  return Vector::Of<K>(std::move(v));
}

// ---- The first column: lenient conversions ----

Error unableToConvert(std::string_view target, json::ValueKind kind) {
  return Error::New("unable to convert " + std::string(target) + " in json [" + json::KindName(kind) + "]");
}

// A string parsed as a signed 64-bit integer; a 0x, 0o or 0b prefix (or a
// leading 0) selects base 16, 8 or 2 (8).
Result<int64_t> int64TextFromJSON(std::string_view s) {
  auto fail = [&](const char* why) { return Error::New("parsing " + Quote(s) + ": " + why); };
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '0') {
    const char c = i + 2 < s.size() ? static_cast<char>(s[i + 1] | 0x20) : '\0';
    if (c == 'x' || c == 'o' || c == 'b') {
      base = c == 'x' ? 16 : c == 'o' ? 8 : 2;
      i += 2;
    } else {
      base = 8;
      i += 1;
      if (i == s.size()) return int64_t{0};
    }
  }
  if (i == s.size()) return fail("invalid syntax");
  uint64_t magnitude = 0;
  const auto res = std::from_chars(s.data() + i, s.data() + s.size(), magnitude, base);
  if (res.ptr != s.data() + s.size()) {
    return fail(res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  if (res.ec == std::errc::result_out_of_range) return fail("value out of range");
  if (magnitude > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return fail("value out of range");
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// A string parsed as a 64-bit float (also "NaN", "Inf", "+Inf", "-Inf",
// "infinity" in any case).
Result<double> float64FromJSON(std::string_view s) {
  std::string_view body = s;
  if (body.size() > 1 && body[0] == '+' && body[1] != '-' && body[1] != '+') body.remove_prefix(1);
  double d = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), d);
  if (res.ptr != body.data() + body.size() || body.empty()) {
    return Error::New("parsing " + Quote(s) + ": invalid syntax");
  }
  if (res.ec == std::errc::result_out_of_range) return Error::New("parsing " + Quote(s) + ": value out of range");
  return d;
}

// A JSON number truncated toward zero to a 64-bit integer: integer literals
// exactly (to the signed range, or the unsigned one when wantUnsigned),
// fractions and exponents through a 64-bit float. The result is the two's
// complement bits, for cutting to the column's width.
Result<uint64_t> int64FromJSON(std::string_view token, bool integral, bool wantUnsigned) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (integral && json::ParseIntLiteral(token, negative, magnitude)) {
    if (negative && magnitude <= uint64_t{1} << 63) return 0 - magnitude;
    if (!negative && (wantUnsigned || magnitude <= INT64_MAX)) return magnitude;
  }
  double d = 0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), d);
  if (res.ec != std::errc()) return Error::New("number " + std::string(token) + " out of range for int64");
  d = std::trunc(d);
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return static_cast<uint64_t>(static_cast<int64_t>(d));
  }
  if (wantUnsigned && d >= 0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
  return Error::New("number " + std::string(token) + " out of range for int64");
}

// The cell of the first column for one non-null element, read from r.
template <class T>
std::optional<T> convertFirstCell(json::Reader& r, const Zone* zone) {
  const json::ValueKind kind = r.NextKind();
  std::string_view token;
  bool integral = false;
  if constexpr (std::is_same_v<T, bool>) {
    bool b = false;
    if (kind != json::ValueKind::kBool) {
      r.SetError(unableToConvert("bool", kind));
    } else if (r.ReadBool(kOpFirstColumn, b)) {
      return b;
    }
  } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, EnumItemIndex>) {
    constexpr bool kUnsigned = std::is_same_v<T, uint64_t>;
    Result<uint64_t> bits = uint64_t{0};
    if (kind == json::ValueKind::kNumber) {
      if (!r.ReadNumberToken(kOpFirstColumn, token, integral)) return std::nullopt;
      bits = int64FromJSON(token, integral, kUnsigned);
    } else if (kind == json::ValueKind::kString) {
      if (!r.ReadString(kOpFirstColumn, token)) return std::nullopt;
      Result<int64_t> parsed = int64TextFromJSON(token);
      if (parsed.ok()) {
        bits = static_cast<uint64_t>(*parsed);
      } else {
        bits = parsed.error();
      }
    } else {
      r.SetError(unableToConvert("int64", kind));
      return std::nullopt;
    }
    if (!bits.ok()) {
      r.SetError(bits.error());
      return std::nullopt;
    }
    // Cut to the column's width.
    if constexpr (std::is_same_v<T, EnumItemIndex>) {
      return EnumItemIndex{static_cast<uint16_t>(*bits)};
    } else {
      return static_cast<T>(*bits);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (kind == json::ValueKind::kNumber) {
      T x = 0;
      bool read = false;
      if constexpr (std::is_same_v<T, float>) {
        read = r.ReadFloat(kOpFirstColumn, x);
      } else {
        read = r.ReadDouble(kOpFirstColumn, x);
      }
      if (read) return x;
    } else if (kind == json::ValueKind::kString) {
      if (!r.ReadString(kOpFirstColumn, token)) return std::nullopt;
      Result<double> d = float64FromJSON(token);
      if (d.ok()) return static_cast<T>(*d);
      r.SetError(d.error());
    } else {
      r.SetError(unableToConvert("float64", kind));
    }
  } else if constexpr (std::is_same_v<T, Instant>) {
    if (kind != json::ValueKind::kNumber) {
      r.SetError(Error::New("error reading time"));
      return std::nullopt;
    }
    if (!r.ReadNumberToken(kOpFirstColumn, token, integral)) return std::nullopt;
    Result<uint64_t> bits = int64FromJSON(token, integral, false);
    if (!bits.ok()) {
      r.SetError(Error::New("error reading time"));
      return std::nullopt;
    }
    return Instant::FromUnixMillis(static_cast<int64_t>(*bits), zone);
  } else if constexpr (std::is_same_v<T, JsonRaw>) {
    std::string_view raw;
    if (r.SkipValue(kOpFirstColumn, raw)) return JsonRaw{std::string(raw)};
  } else {
    static_assert(kIsText<T>);
    // Text: strings as they are, booleans as true/false, numbers in the
    // shortest general form of their 64-bit float, objects and arrays as
    // their JSON text.
    switch (kind) {
      case json::ValueKind::kString:
        if (r.ReadString(kOpFirstColumn, token)) return std::string(token);
        break;
      case json::ValueKind::kBool: {
        bool b = false;
        if (r.ReadBool(kOpFirstColumn, b)) return std::string(b ? "true" : "false");
        break;
      }
      case json::ValueKind::kNumber: {
        double d = 0;
        if (r.ReadDouble(kOpFirstColumn, d)) return json::FormatFloat(d, 'g');
        break;
      }
      default:
        if (r.SkipValue(kOpFirstColumn, token)) return std::string(token);
    }
  }
  return std::nullopt;
}

template <FieldType K>
Vector readFirstColumn(json::Reader& r) {
  using V = VectorOf<K>;
  using T = typename V::Element;
  const Zone* const zone = Zone::Local();
  V v;
  r.ReadArray(kOpFirstColumn, [&] {
    if (r.ReadNull()) {
      v.Extend(1);
      return;
    }
    std::optional<T> x = convertFirstCell<T>(r, zone);
    if (!x) return;
    if constexpr (V::kNullable && kIsText<T>) {
      v.Extend(1);
      v.SetValueUnchecked(v.Len() - 1, *x);
    } else if constexpr (V::kNullable) {
      v.Append(std::move(x));
    } else {
      v.Append(std::move(*x));
    }
  });
  if (!r.ok()) return Vector();
  return Vector::Of<K>(std::move(v));
}

// ---- Schema ----

std::optional<Labels> readLabels(json::Reader& r, std::string_view op) {
  if (r.ReadNull()) return std::nullopt;
  Labels labels;
  r.ReadObject(op, [&](std::string_view key) {
    std::string k(key);
    std::string_view value;
    if (r.ReadNull()) {
      labels[k] = "";
    } else if (r.ReadString(op, value)) {
      labels[k] = std::string(value);
    }
  });
  return labels;
}

// Reads a value as its raw text and hands it to parse; null gives nullopt.
template <class P>
auto readRaw(json::Reader& r, std::string_view op, P&& parse)
    -> std::optional<std::decay_t<decltype(*parse(std::string_view()))>> {
  std::string_view raw;
  if (r.ReadNull() || !r.SkipValue(op, raw)) return std::nullopt;
  auto parsed = parse(raw);
  if (!parsed.ok()) {
    r.SetError(parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

void readSchemaField(json::Reader& r, std::vector<Field>& fields) {
  constexpr std::string_view op = "schemaField";
  std::string name;
  std::optional<Labels> labels;
  std::shared_ptr<FieldConfig> config;
  std::optional<FieldType> type;
  bool nullable = false;
  r.ReadObject(op, [&](std::string_view key) {
    std::string_view s;
    if (EqualFoldAscii(key, "name")) {
      if (!r.ReadNull() && r.ReadString(op, s)) name = s;
    } else if (EqualFoldAscii(key, "labels")) {
      labels = readLabels(r, op);
    } else if (EqualFoldAscii(key, "config")) {
      auto c = readRaw(r, op, ParseFieldConfigJSON);
      config = c ? std::make_shared<FieldConfig>(std::move(*c)) : nullptr;
    } else if (EqualFoldAscii(key, "typeInfo")) {
      r.ReadObject(op, [&](std::string_view member) {
        if (EqualFoldAscii(member, "frame")) {
          type = readRaw(r, op, ParseFieldTypeJSON);
        } else if (EqualFoldAscii(member, "nullable")) {
          bool b = false;
          if (!r.ReadNull() && r.ReadBool(op, b)) nullable = b;
        } else {
          r.SkipValue(op);
        }
      });
    } else {
      r.SkipValue(op);  // "type" and anything else
    }
  });
  if (!r.ok()) return;
  if (!type) {
    r.SetError(Error::New("schema field " + std::to_string(fields.size()) +
                          " has no type: \"typeInfo\" with a \"frame\" member is required"));
    return;
  }
  Field field = NewFieldFromFieldType(nullable ? NullableType(*type) : *type, 0);
  field.Name = std::move(name);
  field.Labels = std::move(labels);
  field.Config = std::move(config);
  fields.push_back(std::move(field));
}

void readSchema(json::Reader& r, Frame& frame) {
  constexpr std::string_view op = "frameSchema";
  std::string name;
  std::string refId;
  std::shared_ptr<FrameMeta> meta;
  std::vector<Field> fields;
  r.ReadObject(op, [&](std::string_view key) {
    std::string_view s;
    if (EqualFoldAscii(key, "name")) {
      if (!r.ReadNull() && r.ReadString(op, s)) name = s;
    } else if (EqualFoldAscii(key, "refId")) {
      if (!r.ReadNull() && r.ReadString(op, s)) refId = s;
    } else if (EqualFoldAscii(key, "meta")) {
      auto m = readRaw(r, op, ParseFrameMetaJSON);
      meta = m ? std::make_shared<FrameMeta>(std::move(*m)) : nullptr;
    } else if (EqualFoldAscii(key, "fields")) {
      fields.clear();
      r.ReadArray(op, [&] { readSchemaField(r, fields); });
    } else {
      r.SkipValue(op);
    }
  });
  if (!r.ok()) return;
  frame.Name = std::move(name);
  frame.RefID = std::move(refId);
  frame.Meta = std::move(meta);
  for (Field& f : fields) frame.Fields.push_back(std::move(f));
}

// ---- Data ----

// The float columns take entity replacements.
bool FloatKind(FieldType t) {
  return t == FieldTypeFloat32 || t == FieldTypeNullableFloat32 || t == FieldTypeFloat64 ||
         t == FieldTypeNullableFloat64;
}

void setReplacement(Field& field, size_t row, double value) {
  switch (field.Type()) {
    case FieldTypeFloat32: field.vector().As<FieldTypeFloat32>().SetConcrete(row, static_cast<float>(value)); break;
    case FieldTypeNullableFloat32:
      field.vector().As<FieldTypeNullableFloat32>().SetConcrete(row, static_cast<float>(value));
      break;
    case FieldTypeFloat64: field.vector().As<FieldTypeFloat64>().SetConcrete(row, value); break;
    case FieldTypeNullableFloat64: field.vector().As<FieldTypeNullableFloat64>().SetConcrete(row, value); break;
    default: break;  // checked by the caller
  }
}

std::string FieldRef(size_t idx, const Frame& frame) {
  return "field " + std::to_string(idx) + " of " + std::to_string(frame.Fields.size());
}

void readEntities(json::Reader& r, Frame& frame) {
  size_t idx = 0;
  r.ReadArray(kOpData, [&] {
    const size_t fieldIdx = idx++;
    if (r.NextKind() != json::ValueKind::kObject) {
      r.SkipValue(kOpData);
      return;
    }
    if (fieldIdx >= frame.Fields.size()) {
      r.ReportError(kOpData, "entities for " + FieldRef(fieldIdx, frame) + ": no such field");
      return;
    }
    Field& field = frame.Fields[fieldIdx];
    if (!FloatKind(field.Type())) {
      r.ReportError(kOpData, "entities for " + FieldRef(fieldIdx, frame) + ": " + String(field.Type()) +
                                 " is not a float kind");
      return;
    }
    r.ReadObject(kOpData, [&](std::string_view name) {
      const double value = getReplacementValue(name);
      r.ReadArray(kOpData, [&] {
        int64_t row = 0;
        if (!r.ReadInt(kOpData, row)) return;
        if (row < 0 || static_cast<uint64_t>(row) >= field.Len()) {
          r.ReportError(kOpData, "entities for " + FieldRef(fieldIdx, frame) + ": row " + std::to_string(row) +
                                     " outside the column of " + std::to_string(field.Len()) + " rows");
          return;
        }
        setReplacement(field, static_cast<size_t>(row), value);
      });
    });
  });
}

// One "nanos" entry: null when the entry is not an array.
using NanosEntry = std::optional<std::vector<int64_t>>;

std::vector<NanosEntry> readNanos(json::Reader& r) {
  std::vector<NanosEntry> entries;
  r.ReadArray(kOpData, [&] {
    NanosEntry& e = entries.emplace_back();
    if (r.NextKind() != json::ValueKind::kArray) {
      r.SkipValue(kOpData);
      return;
    }
    e.emplace();
    r.ReadArray(kOpData, [&] {
      int64_t n = 0;
      if (r.ReadInt(kOpData, n)) e->push_back(n);
    });
  });
  return entries;
}

void applyNanos(json::Reader& r, Frame& frame, const std::vector<NanosEntry>& entries) {
  for (size_t idx = 0; idx < entries.size() && r.ok(); ++idx) {
    if (!entries[idx]) continue;
    const std::vector<int64_t>& nanos = *entries[idx];
    if (idx >= frame.Fields.size()) {
      if (nanos.empty()) continue;
      r.SetError(Error::New("nanos for " + FieldRef(idx, frame) + ": no such field"));
      return;
    }
    Field& field = frame.Fields[idx];
    if (nanos.empty()) continue;
    if (!Time(field.Type())) {
      r.SetError(Error::New("nanos for " + FieldRef(idx, frame) + ": " + String(field.Type()) + " is not a time kind"));
      return;
    }
    if (nanos.size() > field.Len()) {
      r.SetError(Error::New("nanos for " + FieldRef(idx, frame) + ": " + std::to_string(nanos.size()) +
                            " numbers for a column of " + std::to_string(field.Len()) + " rows"));
      return;
    }
    if (field.Type() == FieldTypeTime) {
      auto& v = field.vector().As<FieldTypeTime>();
      for (size_t k = 0; k < nanos.size(); ++k) v[k] = v[k].AddNanos(nanos[k]);
    } else {
      auto& v = field.vector().As<FieldTypeNullableTime>();
      for (size_t k = 0; k < nanos.size(); ++k) {
        if (v.IsValid(k)) v.SetValueUnchecked(k, v.ValueUnchecked(k).AddNanos(nanos[k]));
      }
    }
  }
}

void readValues(json::Reader& r, Frame& frame) {
  if (r.ReadNull()) return;
  if (!r.Consume('[')) {
    r.ReportError(kOpData, "expected array");
    return;
  }
  if (r.Consume(']')) return;
  if (frame.Fields.empty()) {
    r.SetError(Error::New("fields is nil, malformed key order or frame without schema"));
    return;
  }
  size_t rows = 0;
  size_t idx = 0;
  do {
    if (idx >= frame.Fields.size()) {
      r.ReportError(kOpData, "values holds more arrays than the frame's " + std::to_string(frame.Fields.size()) +
                                 " fields");
      return;
    }
    Field& field = frame.Fields[idx];
    if (!field.has_storage()) {
      r.SetError(Error::New("frame's field at index " + std::to_string(idx) + " is nil"));
      return;
    }
    Vector v = idx == 0 ? jsonValuesToVector(r, field.Type()) : readVector(r, field.Type(), rows);
    if (!r.ok()) return;
    if (idx == 0) rows = v.Len();
    field.vector() = std::move(v);
    ++idx;
  } while (r.Consume(','));
  if (!r.Consume(']')) r.ReportError(kOpData, "expected ',' or ']'");
}

}  // namespace

// ---- Writing -----------------------------------------------------------------

void writeLabelsJSON(std::string& out, const Labels* labels) { AppendLabelsJSON(out, labels, /*html_safe=*/false); }

Error writeDataFrameSchema(std::string& out, const Frame& frame) {
  out += '{';
  if (!frame.Name.empty()) {
    out += "\"name\":";
    json::AppendStringMinimal(out, frame.Name);
    out += ',';
  }
  if (!frame.RefID.empty()) {
    out += "\"refId\":";
    json::AppendStringMinimal(out, frame.RefID);
    out += ',';
  }
  if (frame.Meta) {
    out += "\"meta\":";
    OMBREL_RETURN_IF_ERROR(AppendFrameMetaJSON(out, *frame.Meta, kFrameJsonStyle));
    out += ',';
  }
  out += "\"fields\":[";
  for (size_t k = 0; k < frame.Fields.size(); ++k) {
    const Field& field = frame.Fields[k];
    if (!field.has_storage()) return Error::New("frame's field at index " + std::to_string(k) + " is nil");
    if (k != 0) out += ',';
    out += '{';
    if (!field.Name.empty()) {
      out += "\"name\":";
      json::AppendStringMinimal(out, field.Name);
      out += ',';
    }
    const FieldType type = field.Type();
    out += "\"type\":";
    json::AppendStringMinimal(out, getTypeScriptTypeString(type));
    out += ",\"typeInfo\":{\"frame\":";
    AppendFieldTypeJSON(out, NonNullableType(type));
    if (Nullable(type)) out += ",\"nullable\":true";
    out += '}';
    if (field.Labels) {
      out += ",\"labels\":";
      writeLabelsJSON(out, &*field.Labels);
    }
    if (field.Config) {
      out += ",\"config\":";
      OMBREL_RETURN_IF_ERROR(AppendFieldConfigJSON(out, *field.Config, kFrameJsonStyle));
    }
    out += '}';
  }
  out += "]}";
  return Error();
}

Error writeDataFrameData(std::string& out, const Frame& frame) {
  OMBREL_ASSIGN_OR_RETURN(const size_t rows, frame.RowLen());
  out.reserve(out.size() + EstimateDataSize(frame, rows));
  SideTables side(frame.Fields.size(), rows);
  Sink sink(out);
  sink.Put("{\"values\":[");
  for (size_t k = 0; k < frame.Fields.size(); ++k) {
    if (k != 0) sink.Put(',');
    frame.Fields[k].vector().Visit([&](const auto& v) { writeValues(sink, v, k, side); });
  }
  sink.Put(']');
  if (side.anyEntities) writeEntities(sink, side);
  if (side.anyNanos) writeNanos(sink, side);
  sink.Put('}');
  return Error();
}

Error writeDataFrame(std::string& out, const Frame& frame, bool includeSchema, bool includeData) {
  out += '{';
  if (includeSchema) {
    out += "\"schema\":";
    OMBREL_RETURN_IF_ERROR(writeDataFrameSchema(out, frame));
  }
  if (includeData) {
    if (includeSchema) out += ',';
    out += "\"data\":";
    OMBREL_RETURN_IF_ERROR(writeDataFrameData(out, frame));
  }
  out += '}';
  return Error();
}

Error writeDataFrames(std::string& out, const Frames& frames) {
  out += '[';
  for (size_t k = 0; k < frames.size(); ++k) {
    if (k != 0) out += ',';
    OMBREL_RETURN_IF_ERROR(writeDataFrame(out, frames[k], true, true));
  }
  out += ']';
  return Error();
}

Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include) {
  std::string out;
  Error err;
  switch (include) {
    case FrameIncludeAll: err = writeDataFrame(out, frame, true, true); break;
    case FrameIncludeDataOnly: err = writeDataFrame(out, frame, false, true); break;
    case FrameIncludeSchemaOnly: err = writeDataFrame(out, frame, true, false); break;
    default: out = "{}";
  }
  if (!err.ok()) return err;
  return Result<std::string>(std::move(out));  // the text, not a copy of it
}

Result<std::string> MarshalJSON(const Frame& frame) { return FrameToJSON(frame, FrameIncludeAll); }

Result<std::string> MarshalJSON(const Frames& frames) {
  std::string out;
  OMBREL_RETURN_IF_ERROR(writeDataFrames(out, frames));
  return Result<std::string>(std::move(out));
}

// ---- Reading -----------------------------------------------------------------

double getReplacementValue(std::string_view name) {
  if (name == "Inf") return std::numeric_limits<double>::infinity();
  if (name == "NegInf") return -std::numeric_limits<double>::infinity();
  return std::bit_cast<double>(uint64_t{0x7FF8000000000001});
}

Vector readVector(json::Reader& r, FieldType type, size_t size) {
  if (!ValidFieldType(type)) {
    r.SetError(Error::New("unsupported FieldType"));
    return Vector();
  }
  return VisitFieldType(type, [&](auto k) { return readTypedVector<decltype(k)::value>(r, size); });
}

Vector jsonValuesToVector(json::Reader& r, FieldType type) {
  if (!ValidFieldType(type)) {
    r.SetError(Error::New("unsupported FieldType"));
    return Vector();
  }
  return VisitFieldType(type, [&](auto k) { return readFirstColumn<decltype(k)::value>(r); });
}

void readFrameData(json::Reader& r, Frame& frame) {
  bool valuesRead = false;
  // "nanos" met before "values" waits for them.
  std::vector<NanosEntry> pendingNanos;
  r.ReadObject(kOpData, [&](std::string_view key) {
    if (key == "values") {
      readValues(r, frame);
      valuesRead = true;
      applyNanos(r, frame, pendingNanos);
      pendingNanos.clear();
    } else if (key == "entities") {
      if (!valuesRead) {
        r.ReportError(kOpData, "entities before values");
        return;
      }
      readEntities(r, frame);
    } else if (key == "nanos") {
      std::vector<NanosEntry> entries = readNanos(r);
      if (valuesRead) {
        applyNanos(r, frame, entries);
      } else {
        pendingNanos = std::move(entries);
      }
    } else {
      r.ReportError(kOpData, "unexpected field: " + std::string(key));
    }
  });
  // Without values the columns are empty: any remainder is one too many.
  if (r.ok()) applyNanos(r, frame, pendingNanos);
}

void readDataFrameJSON(Frame& frame, json::Reader& r) {
  r.ReadObject(kOpFrame, [&](std::string_view key) {
    if (key == "schema") {
      readSchema(r, frame);
    } else if (key == "data") {
      readFrameData(r, frame);
    } else {
      r.ReportError("bind l1", "unexpected field: " + std::string(key));
    }
  });
}

void readDataFramesJSON(Frames& frames, json::Reader& r) {
  r.ReadArray("readDataFramesJSON", [&] {
    Frame frame;
    readDataFrameJSON(frame, r);
    if (r.ok()) frames.push_back(std::move(frame));
  });
}

Error UnmarshalJSON(std::string_view text, Frame& frame) {
  return json::ReadDocument(text, kOpFrame, [&](json::Reader& r) { readDataFrameJSON(frame, r); });
}

Error UnmarshalJSON(std::string_view text, Frames& frames) {
  return json::ReadDocument(text, "readDataFramesJSON", [&](json::Reader& r) { readDataFramesJSON(frames, r); });
}

}  // namespace ombrel
