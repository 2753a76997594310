/*
 * Turns the filled columns of a query result into finished frames. FinishResult picks the sort
 * column once, then either wraps all fields in one frame or regroups their rows by the series that
 * SeriesRows recorded. Both ways end in finishFrame, which attaches notices, sorts, tries the wide
 * form and sets the query, in that order. Sorting and regrouping share takeRows, which copies
 * cells by a list of row numbers. NamesFrame and NameMembersFrame send a single text column down
 * the same path.
 */
#include "mongo/convert/finish_internal.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/check.h"
#include "frame/long_to_wide.h"

namespace ombrel::mongo::convert_internal {

// The first call fills in -1 for all rows up to this one; from then on StartRow adds one entry per
// row, so row must be the row last started. If the first member turns up at row 3, rows_ becomes
// four entries of -1 and entry 3 is set below when the value is text.
void SeriesRows::Note(size_t row, const bson_iter_t& iter) {
  if (!seen_) {
    seen_ = true;
    rows_.assign(row + 1, -1);
  }
  if (bson_iter_type(&iter) != BSON_TYPE_UTF8) return;
  uint32_t n = 0;
  const char* s = bson_iter_utf8(&iter, &n);
  std::string metric(s, n);
  // The id is the position the text is about to get in names_, which keeps the two in step. A
  // known text keeps its first id: cpu, mem, cpu gives 0, 1, 0.
  auto [pos, added] = index_.emplace(metric, static_cast<int32_t>(names_.size()));
  if (added) names_.push_back(std::move(metric));
  rows_[row] = pos->second;
}

namespace {

// Meta = a new record with ExecutedQueryString = query, keeping the notices
// the frame already carries.
void setExecutedQuery(Frame& frame, const std::string& query) {
  auto meta = std::make_shared<FrameMeta>();
  meta->ExecutedQueryString = query;
  if (frame.Meta) meta->Notices = frame.Meta->Notices;
  frame.Meta = std::move(meta);
}

// The sort column and direction chosen by the first document of the sort
// call's arguments (see FinishResult); sortField stays -1 when none matches.
void sortColumn(const Docs* sort, const std::vector<const Column*>& columns, int& sortField, int32_t& direction) {
  sortField = -1;
  direction = 0;
  if (!sort || sort->empty()) return;
  bson_t b = (*sort)[0].View();
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) return;
  // Later members override earlier ones, so there is at most one sort key: with columns a and b,
  // {a: 1, b: -1} sorts by b alone, descending.
  while (bson_iter_next(&it)) {
    if (bson_iter_type(&it) != BSON_TYPE_INT32) continue;
    direction = bson_iter_int32(&it);
    std::string_view key = KeyOf(it);
    for (size_t j = 0; j < columns.size(); ++j) {
      if (columns[j]->prop->prop == key) sortField = static_cast<int>(j);
    }
  }
}

// The frame with its notices, sorted, in wide form when it has a "time"
// field and the conversion accepts it (else the long frame, after a
// warning), with ExecutedQueryString = query.
Frame finishFrame(Frame frame, std::vector<Notice> notices, int sortField, int32_t direction,
                  const std::string& query, const WarnLog& warn) {
  if (!notices.empty()) frame.AppendNotices(std::move(notices));
  // sortField is an index into the long frame's fields, so the sort has to come before LongToWide
  // replaces the frame.
  if (sortField >= 0) SortFrame(frame, sortField, direction == 1);
  if (frame.FieldByName("time").second >= 0) {
    Result<Frame> wide = LongToWide(frame, FillMissing{FillModeNull, 0});
    if (wide.ok()) {
      frame = std::move(wide).value();
    } else if (warn) {
      warn(wide.error().message(), Error());
    }
  }
  setExecutedQuery(frame, query);
  return frame;
}

// The cells rows[0], rows[1], ... of v, in that order.
template <class V>
V takeRows(const V& v, const std::vector<uint32_t>& rows) {
  V out(rows.size());
  if constexpr (V::kNullable) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (v.IsValid(rows[i])) out.SetValueUnchecked(i, v.ValueUnchecked(rows[i]));
    }
  } else if constexpr (kIsText<typename V::Element>) {
    for (size_t i = 0; i < rows.size(); ++i) out.SetUnchecked(i, v[rows[i]]);
  } else {
    for (size_t i = 0; i < rows.size(); ++i) out[i] = v[rows[i]];
  }
  return out;
}

// A field with the cells rows of src (its name, no labels).
Field gatherRows(const Field& src, const std::vector<uint32_t>& rows) {
  Field out = NewFieldFromFieldType(src.Type(), 0);
  out.Name = src.Name;
  VisitFieldType(src.Type(), [&](auto k) {
    constexpr FieldType K = decltype(k)::value;
    out.vector() = Vector::Of<K>(takeRows(src.vector().As<K>(), rows));
  });
  return out;
}

// Reorders the cells of f: cell i becomes old cell perm[i].
void permute(Field& f, const std::vector<uint32_t>& perm) {
  if (!f.has_storage()) return;
  // takeRows fills a second vector, since writing in place would overwrite cells that are still to
  // be read.
  f.vector().Visit([&](auto& v) { v = takeRows(v, perm); });
}

}  // namespace

Frames FinishResult(std::vector<Field> fields, const std::vector<const Column*>& columns, size_t rows,
                    const SeriesRows& series, const Docs* sort, const std::string& frameName,
                    const std::string& query, const WarnLog& warn) {
  OMBREL_CHECK(fields.size() == columns.size(), "FinishResult: the fields must match the columns one to one");
  int sortField = -1;
  int32_t direction = 0;
  sortColumn(sort, columns, sortField, direction);
  bool metric = false;
  for (const Column* c : columns) metric = metric || c->prop->name == "__metric";

  Frames frames;
  if (!metric) {
    std::vector<Notice> notices;
    for (const Column* c : columns) {
      if (!c->misfitRows.empty()) notices.push_back(MisfitNotice(*c, c->misfitRows.size()));
    }
    frames.push_back(
        finishFrame(NewFrame(frameName, std::move(fields)), std::move(notices), sortField, direction, query, warn));
    return frames;
  }

  // Row numbers are gathered in ascending order, which keeps result order inside a series: metrics
  // cpu, mem, none, cpu give {0, 3} and {1}. If no row has a text metric, count is 0 and no frame
  // is returned.
  const size_t count = series.Count();
  std::vector<std::vector<uint32_t>> seriesRows(count);
  for (size_t row = 0; row < rows; ++row) {
    if (int32_t s = series.Of(row); s >= 0) seriesRows[static_cast<size_t>(s)].push_back(static_cast<uint32_t>(row));
  }
  std::vector<std::vector<Field>> seriesFields(count);
  std::vector<std::vector<Notice>> seriesNotices(count);
  // Columns are the outer loop so that a source field can be dropped as soon as its cells are
  // copied, instead of holding the whole result twice.
  for (size_t j = 0; j < fields.size(); ++j) {
    std::vector<size_t> misfits(count, 0);
    // Misfits are recounted per series, so a notice gives the number within its own frame; those
    // in rows without a series are not counted.
    for (uint32_t row : columns[j]->misfitRows) {
      if (int32_t s = series.Of(row); s >= 0) ++misfits[static_cast<size_t>(s)];
    }
    for (size_t s = 0; s < count; ++s) {
      Field f = gatherRows(fields[j], seriesRows[s]);
      if (f.Name != "time" && f.Name != "__metric") f.Labels = Labels{{"metric", series.Name(s)}};
      seriesFields[s].push_back(std::move(f));
      if (misfits[s] > 0) seriesNotices[s].push_back(MisfitNotice(*columns[j], misfits[s]));
    }
    fields[j] = Field();  // its cells now live in the series frames
  }
  for (size_t s = 0; s < count; ++s) {
    frames.push_back(finishFrame(NewFrame(std::string(), std::move(seriesFields[s])), std::move(seriesNotices[s]),
                                 sortField, direction, query, warn));
  }
  return frames;
}

namespace {

// cls is compared first, and number only decides between two keys of class 0. NaN needs its own
// class because it compares false with every number, which would break the strict weak ordering
// std::stable_sort requires.
struct SortKey {
  uint8_t cls;  // 0 value, 1 empty, 2 FloatAt failed
  double number;
};

SortKey sortKeyAt(const Field& f, size_t i) {
  Result<double> r = f.FloatAt(i);
  if (!r.ok()) return {2, 0};
  if (std::isnan(*r)) return {1, 0};
  return {0, *r};
}

}  // namespace

void SortFrame(Frame& frame, int sortField, bool ascending) {
  OMBREL_CHECK(sortField >= 0 && static_cast<size_t>(sortField) < frame.Fields.size(),
               "SortFrame: sort field index out of range");
  const size_t n = frame.Rows();
  for (const Field& f : frame.Fields) OMBREL_CHECK(f.Len() == n, "SortFrame: uneven fields");
  // perm[i] is the old row that ends up at i. For cells 3, null, 1, ascending gives 2, 0, 1 and
  // descending gives 1, 0, 2, so a descending sort starts with the null.
  std::vector<uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0u);
  const Field& f = frame.Fields[static_cast<size_t>(sortField)];
  auto sortBy = [&](auto less) {
    if (ascending) {
      std::stable_sort(perm.begin(), perm.end(), less);
    } else {
      // Swapping the arguments, rather than reversing the sorted list, keeps rows with equal keys
      // in their original order.
      std::stable_sort(perm.begin(), perm.end(), [&](uint32_t a, uint32_t b) { return less(b, a); });
    }
  };
  if (f.Type() == FieldTypeString) {
    const auto& v = f.vector().As<FieldTypeString>();
    sortBy([&](uint32_t a, uint32_t b) { return v[a] < v[b]; });
  } else if (f.Type() == FieldTypeNullableString) {
    const auto& v = f.vector().As<FieldTypeNullableString>();
    sortBy([&](uint32_t a, uint32_t b) {
      // a is tested first so that two nulls compare as equal. With the tests swapped, a null would
      // count as less than another null, which is not a valid ordering.
      if (!v.IsValid(a)) return false;
      if (!v.IsValid(b)) return true;
      return v.ValueUnchecked(a) < v.ValueUnchecked(b);
    });
  } else {
    std::vector<SortKey> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = sortKeyAt(f, i);
    sortBy([&](uint32_t a, uint32_t b) {
      const SortKey& x = keys[a];
      const SortKey& y = keys[b];
      if (x.cls != y.cls) return x.cls < y.cls;
      return x.cls == 0 && x.number < y.number;
    });
  }
  // Waits until the sort is done, because the text comparisons above read the sort field's cells
  // in place.
  for (Field& field : frame.Fields) permute(field, perm);
}

}  // namespace ombrel::mongo::convert_internal

namespace ombrel::mongo {

namespace {

// The frame of one text column "name" of rows rows, its cells written by
// fill(column, cells), sorted when sort names it.
template <class Fill>
Frame nameFrame(size_t rows, Fill fill, const Docs* sort, const std::string& query) {
  static const PropInfo kName{"name", "name", &NullableStringOfAny, ""};
  std::vector<Field> fields;
  fields.push_back(NewFieldFromFieldType(FieldTypeNullableString, static_cast<int64_t>(rows)));
  fields[0].Name = kName.name;
  convert_internal::Column column;
  convert_internal::BindColumn(column, kName, fields[0]);
  // Writes through column.storage into fields[0], so it has to happen before fields is moved into
  // FinishResult. The only column is called name, so no split by series applies and exactly one
  // frame comes back.
  fill(column, static_cast<NullableVector<std::string>&>(*static_cast<NullableVector<std::string>*>(column.storage)));
  Frames frames = convert_internal::FinishResult(std::move(fields), {&column}, rows, convert_internal::SeriesRows(),
                                                 sort, "", query, nullptr);
  return std::move(frames.front());
}

}  // namespace

Frame NamesFrame(const std::vector<std::string>& names, const Docs* sort, const std::string& query) {
  return nameFrame(
      names.size(),
      [&](const convert_internal::Column&, NullableVector<std::string>& cells) {
        for (size_t i = 0; i < names.size(); ++i) cells.SetValueUnchecked(i, names[i]);
      },
      sort, query);
}

Frame NameMembersFrame(const Docs& docs, const Docs* sort, const std::string& query) {
  return nameFrame(
      docs.size(),
      [&](const convert_internal::Column& column, NullableVector<std::string>& cells) {
        // A document that cannot be iterated or has no "name" member still takes up its row, with
        // nullptr passed to StoreKnown, so cell i belongs to document i.
        for (size_t i = 0; i < docs.size(); ++i) {
          bson_t b = docs[i].View();
          bson_iter_t start;
          std::optional<bson_iter_t> v;
          if (bson_iter_init(&start, &b)) v = convert_internal::FindMember(start, "name");
          convert_internal::StoreKnown(column.conv, &cells, v ? &*v : nullptr, i);
        }
      },
      sort, query);
}

}  // namespace ombrel::mongo
