// Long-to-wide conversion.
//
// One pass over the long rows. For each row the factor values are turned into
// a key text (the lookup pairs, sorted, as a JSON array of [index, value]
// pairs) that is equal exactly when the factor values are equal position by
// position; the key is built in one reused buffer, and one hash lookup per row
// finds the wide fields of that series. A new key creates one wide field per
// long value field, presized to the current row count.
#include "frame/long_to_wide.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/json_text.h"

namespace ombrel {

// ---- tuple labels ---------------------------------------------------------

void tupleLabels::SortBtKey() {
  std::stable_sort(begin(), end(), [](const tupleLabel& a, const tupleLabel& b) { return a.key < b.key; });
}

namespace {
// Minimal escaping keeps the key injective (HTML-safe escaping would fold
// distinct invalid UTF-8 byte strings into one replacement character).
void AppendPair(std::string& out, std::string_view k, std::string_view v) {
  out += '[';
  json::AppendStringMinimal(out, k);
  out += ',';
  json::AppendStringMinimal(out, v);
  out += ']';
}
}  // namespace

std::string tupleLabels::MapKey() {
  SortBtKey();
  std::string out = "[";
  for (size_t k = 0; k < size(); ++k) {
    if (k) out += ',';
    AppendPair(out, (*this)[k].key, (*this)[k].value);
  }
  out += ']';
  return out;
}

Result<Labels> tupleLablesToLabels(const tupleLabels& pairs) {
  Labels out;
  for (const tupleLabel& p : pairs) {
    if (!out.emplace(p.key, p.value).second) {
      std::string all = "[";
      for (size_t k = 0; k < pairs.size(); ++k) {
        if (k) all += ' ';
        all += "[" + pairs[k].key + " " + pairs[k].value + "]";
      }
      all += "]";
      return Error::New("duplicate key '" + p.key + "' in lables: " + all);
    }
  }
  return out;
}

// ---- fill values ----------------------------------------------------------

namespace {

// number converted to the integer type I, truncated toward zero and clamped
// to I's range (NaN gives 0), so that no fill value is undefined behaviour.
template <class I>
I ClampToInt(double number) {
  if (std::isnan(number)) return 0;
  double t = std::trunc(number);
  if (t <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // max() as a double may round up (2^63, 2^64): compare with >=.
  if (t >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}

}  // namespace

Result<CellValue> float64ToType(FieldType type, double number) {
  if (!ValidFieldType(type) || !Numeric(type)) return Error::New("no numeric value");
  return VisitFieldType(type, [&](auto k) -> CellValue {
    constexpr FieldType K = decltype(k)::value;
    using T = typename KindTraits<K>::Element;
    if constexpr (std::is_same_v<T, float>) {
      float f;
      if (std::isnan(number) || std::fabs(number) <= std::numeric_limits<float>::max()) {
        f = static_cast<float>(number);
      } else {
        // Beyond the float range: the nearest float is max() unless the value
        // rounds past it, as the IEEE conversion would give.
        f = number > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        if (std::fabs(number) < 3.4028235677973366e38) f = number > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
      }
      return MakeCell<K>(f);
    } else if constexpr (std::is_same_v<T, double>) {
      return MakeCell<K>(number);
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      return MakeCell<K>(ClampToInt<T>(number));
    } else {
      return CellValue();  // unreachable: Numeric(type) holds
    }
  });
}

Result<std::optional<CellValue>> GetMissing(const std::optional<FillMissing>& fill, const Field& field,
                                            int64_t previousRow) {
  if (!fill) return Error::New("fill missing is disabled");
  switch (fill->Mode) {
    case FillModePrevious:
      if (previousRow >= 0) return std::optional<CellValue>(field.At(static_cast<size_t>(previousRow)));
      return std::optional<CellValue>();
    case FillModeValue: {
      OMBREL_ASSIGN_OR_RETURN(CellValue v, float64ToType(field.Type(), fill->Value));
      return std::optional<CellValue>(std::move(v));
    }
    case FillModeNull:
      break;
  }
  return std::optional<CellValue>();
}

// ---- sorting ----------------------------------------------------------------

Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys) {
  ombrel::TimeSeriesSchema schema = frame.TimeSeriesSchema();
  if (schema.Type != TimeSeriesTypeWide) {
    return Error::New("field sorting for a wide time series frame called on a series that is not a wide frame");
  }
  auto& fields = frame.Fields;
  size_t ti = static_cast<size_t>(schema.TimeIndex);
  std::swap(fields[ti], fields.back());
  Field time = std::move(fields.back());
  fields.pop_back();

  std::stable_sort(fields.begin(), fields.end(), [&](const Field& a, const Field& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    if (!a.Labels || !b.Labels) return !a.Labels && b.Labels;
    if (keys.empty()) return a.Labels->String() < b.Labels->String();
    static const std::string kEmpty;
    for (const std::string& key : keys) {
      auto ia = a.Labels->find(key);
      auto ib = b.Labels->find(key);
      const std::string& va = ia == a.Labels->end() ? kEmpty : ia->second;
      const std::string& vb = ib == b.Labels->end() ? kEmpty : ib->second;
      if (va != vb) return va < vb;
    }
    return false;
  });
  fields.insert(fields.begin(), std::move(time));
  return Error();
}

// ---- conversion -------------------------------------------------------------

namespace {

class longRowProcessor {
 public:
  longRowProcessor(const Frame& longFrame, const ombrel::TimeSeriesSchema& schema, Frame& wide,
                   const std::optional<FillMissing>& fill, Instant first)
      : long_(longFrame), schema_(schema), wide_(wide), fill_(fill), lastTime_(first) {
    // The lookup pairs are sorted by the decimal text of the field index.
    keyOrder_.assign(schema.FactorIndices.begin(), schema.FactorIndices.end());
    std::stable_sort(keyOrder_.begin(), keyOrder_.end(),
                     [](int a, int b) { return std::to_string(a) < std::to_string(b); });
    factorValues_.resize(long_.Fields.size());
    valueNullableWide_ = fill_ && fill_->Mode != FillModeValue;
  }

  Result<Instant> TimeOfRow(size_t r) const {
    auto [v, ok] = long_.ConcreteAt(static_cast<size_t>(schema_.TimeIndex), r);
    if (!ok) return Error::New("can not convert to wide series, input has null time values");
    return std::get<Instant>(v);
  }

  Error Row(size_t r) {
    // Labels with a value per row (an id, a message) would make the wide
    // frame a column per row: its rows times its columns grow with the
    // square of the input, past any memory. Such a series stays long.
    if ((counter_ + 1) * wide_.Fields.size() > cellLimit_) [[unlikely]] {
      return Error::New("can not convert to wide series, the wide frame would hold more than " +
                        std::to_string(cellLimit_) + " cells (" + std::to_string(wide_.Fields.size()) +
                        " fields): its labels take too many values");
    }
    OMBREL_ASSIGN_OR_RETURN(Instant t, TimeOfRow(r));
    if (t.After(lastTime_)) {
      ++counter_;
      lastTime_ = t;
      for (size_t i = 0; i < wide_.Fields.size(); ++i) {
        Field& f = wide_.Fields[i];
        f.Extend(1);
        if (i == 0) {
          f.vector().As<FieldTypeTime>().Set(counter_, t);
          continue;
        }
        auto v = GetMissing(fill_, f, static_cast<int64_t>(counter_) - 1);
        if (v.ok()) f.Set(counter_, v->has_value() ? std::move(**v) : CellValue());
      }
    } else if (t.Before(lastTime_)) {
      return Error::New("long series must be sorted ascending by time to be converted");
    }

    for (int fi : schema_.FactorIndices) {
      auto [v, ok] = long_.ConcreteAt(static_cast<size_t>(fi), r);
      std::string& s = factorValues_[static_cast<size_t>(fi)];
      if (auto* str = std::get_if<std::string>(&v)) {
        s = std::move(*str);
      } else if (auto* b = std::get_if<bool>(&v)) {
        s = *b ? "true" : "false";
      } else {
        return Error::New("unexpected type, want a string or bool but got type " + CellTypeName(v) + " for '" +
                          CellText(v) + "'");
      }
    }
    key_.clear();
    key_ += '[';
    for (size_t k = 0; k < keyOrder_.size(); ++k) {
      if (k) key_ += ',';
      int fi = keyOrder_[k];
      AppendPair(key_, std::to_string(fi), factorValues_[static_cast<size_t>(fi)]);
    }
    key_ += ']';

    auto it = series_.find(key_);
    if (it == series_.end()) {
      OMBREL_ASSIGN_OR_RETURN(size_t base, NewSeries());
      it = series_.emplace(key_, base).first;
    }
    size_t base = it->second;
    for (size_t j = 0; j < schema_.ValueIndices.size(); ++j) {
      size_t x = static_cast<size_t>(schema_.ValueIndices[j]);
      Field& w = wide_.Fields[base + j];
      if (w.Nullable() && !long_.Fields[x].Nullable()) {
        w.SetConcrete(counter_, long_.CopyAt(x, r));
      } else {
        w.Set(counter_, long_.CopyAt(x, r));
      }
    }
    return Error();
  }

 private:
  // Creates the wide fields of a new series; returns the index of the first.
  Result<size_t> NewSeries() {
    tupleLabels named;
    for (int fi : schema_.FactorIndices) {
      named.push_back({long_.Fields[static_cast<size_t>(fi)].Name, factorValues_[static_cast<size_t>(fi)]});
    }
    size_t base = wide_.Fields.size();
    for (int x : schema_.ValueIndices) {
      const Field& lf = long_.Fields[static_cast<size_t>(x)];
      OMBREL_ASSIGN_OR_RETURN(Labels labels, tupleLablesToLabels(named));
      FieldType type = valueNullableWide_ ? NullableType(lf.Type()) : lf.Type();
      Field f = NewFieldFromFieldType(type, static_cast<int64_t>(counter_) + 1);
      f.Name = lf.Name;
      f.Labels = std::move(labels);
      auto v = GetMissing(fill_, f, static_cast<int64_t>(counter_) - 1);
      if (v.ok()) {
        CellValue cell = v->has_value() ? std::move(**v) : CellValue();
        for (size_t k = 0; k < counter_; ++k) f.Set(k, cell);
      }
      wide_.Fields.push_back(std::move(f));
    }
    return base;
  }

  const Frame& long_;
  const ombrel::TimeSeriesSchema& schema_;
  Frame& wide_;
  const std::optional<FillMissing>& fill_;
  Instant lastTime_;
  size_t counter_ = 0;
  // At most this many wide cells: 16 times the long frame's, and never
  // less than 2^22.
  const size_t cellLimit_ = std::max<size_t>(size_t{16} * long_.Rows() * long_.Fields.size(), size_t{1} << 22);
  bool valueNullableWide_ = false;
  std::vector<int> keyOrder_;
  std::vector<std::string> factorValues_;  // by long field index
  std::string key_;
  std::unordered_map<std::string, size_t> series_;  // key -> first wide field
};

}  // namespace

Result<Frame> LongToWide(const Frame& longFrame, const std::optional<FillMissing>& fill) {
  ombrel::TimeSeriesSchema schema = longFrame.TimeSeriesSchema();
  if (schema.Type != TimeSeriesTypeLong) {
    return Error::New("can not convert to wide series, expected long format series input but got " +
                      std::string(String(schema.Type)) + " series");
  }
  OMBREL_ASSIGN_OR_RETURN(size_t rows, longFrame.RowLen());
  if (rows == 0) return Error::New("can not convert to wide series, input fields have no rows");

  Field time = NewFieldFromFieldType(FieldTypeTime, 0);
  time.Name = longFrame.Fields[static_cast<size_t>(schema.TimeIndex)].Name;
  Frame wide = NewFrame(longFrame.Name, std::move(time));
  wide.Meta = longFrame.Meta;

  std::vector<std::string> labelKeys;
  for (int fi : schema.FactorIndices) labelKeys.push_back(longFrame.Fields[static_cast<size_t>(fi)].Name);

  longRowProcessor proc(longFrame, schema, wide, fill, Instant{});
  OMBREL_ASSIGN_OR_RETURN(Instant first, proc.TimeOfRow(0));
  wide.Fields[0].vector().As<FieldTypeTime>().Append(first);
  longRowProcessor p(longFrame, schema, wide, fill, first);
  for (size_t r = 0; r < rows; ++r) OMBREL_RETURN_IF_ERROR(p.Row(r));

  OMBREL_RETURN_IF_ERROR(SortWideFrameFields(wide, labelKeys));
  if (!wide.Meta) wide.Meta = std::make_shared<FrameMeta>();
  wide.Meta->Type = std::string(FrameTypeTimeSeriesWide);
  return wide;
}

}  // namespace ombrel
