/*
 * Implements a table stored as columns, plus a text dump of it. Row operations fan out over the
 * columns: after a count check, value k goes to column k, so a short row leaves the columns
 * uneven. RowLen detects that state, and both filtering and the text dump call it before they read
 * rows. Filtering is built from EmptyCopy, RowCopy and AppendRow, while the time-series schema is
 * derived from column types alone through TypeIndices. The dump first collects header and body
 * strings, then hands them to a file-local renderer that measures every cell before drawing.
 */
#include "frame/frame.h"

#include <algorithm>

namespace ombrel {

std::string_view String(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesTypeLong: return "long";
    case TimeSeriesTypeWide: return "wide";
    // Breaks out to the shared return below, which also catches numbers outside the enum.
    case TimeSeriesTypeNot: break;
  }
  return "not";
}

Frame NewFrame(std::string name, std::vector<Field> fields) {
  Frame f;
  f.Name = std::move(name);
  f.Fields = std::move(fields);
  return f;
}

Field& Frame::field(size_t i) {
  // The check throws ProgrammingError first; indexing the vector directly with a bad i would be
  // undefined behavior.
  vector_internal::CheckIndex(i, Fields.size());
  return Fields[i];
}
const Field& Frame::field(size_t i) const {
  vector_internal::CheckIndex(i, Fields.size());
  return Fields[i];
}

// Looks at field 0 only, so an uneven frame still reports a length here. Use RowLen where the
// other fields matter.
size_t Frame::Rows() const { return Fields.empty() ? 0 : Fields[0].Len(); }

// Walks the fields in index order and stops at the first problem. A length mismatch at field 1 is
// therefore reported before a field without storage at index 2.
Result<size_t> Frame::RowLen() const {
  if (Fields.empty()) return size_t{0};
  size_t len = 0;
  for (size_t k = 0; k < Fields.size(); ++k) {
    // Tested before Len() is used on this field, so the comparison below deals only with fields
    // that have storage.
    if (!Fields[k].has_storage()) return Error::New("frame's field at index " + std::to_string(k) + " is nil");
    if (k == 0) {
      len = Fields[0].Len();
    } else if (Fields[k].Len() != len) {
      return Error::New("frame has different field lengths, field 0 is len " + std::to_string(len) + " but field " +
                        std::to_string(k) + " is len " + std::to_string(Fields[k].Len()));
    }
  }
  return len;
}

namespace {
// Throws when a row has more values than there are fields. The index reported is the first one
// with no field: 4 values for 3 fields gives index 3 with length 3.
void CheckRowValues(size_t values, size_t fields) {
  if (values > fields) vector_internal::PanicIndex(fields, fields);
}
}  // namespace

void Frame::AppendRow(std::vector<CellValue> values) {
  // Runs before the loop, so a row that is too long is refused before any field has grown.
  CheckRowValues(values.size(), Fields.size());
  for (size_t k = 0; k < values.size(); ++k) Fields[k].Append(std::move(values[k]));
}

void Frame::InsertRow(size_t rowIdx, std::vector<CellValue> values) {
  CheckRowValues(values.size(), Fields.size());
  // A short row shifts only the fields it covers: one value inserted into a three-field frame
  // makes field 0 one row longer than the others.
  for (size_t k = 0; k < values.size(); ++k) Fields[k].Insert(rowIdx, std::move(values[k]));
}

void Frame::SetRow(size_t rowIdx, std::vector<CellValue> values) {
  CheckRowValues(values.size(), Fields.size());
  for (size_t k = 0; k < values.size(); ++k) Fields[k].Set(rowIdx, std::move(values[k]));
}

void Frame::DeleteRow(size_t rowIdx) {
  for (Field& f : Fields) f.Delete(rowIdx);
}

void Frame::Extend(int64_t n) {
  for (Field& f : Fields) f.Extend(n);
}

std::vector<CellValue> Frame::RowCopy(size_t rowIdx) const {
  std::vector<CellValue> row;
  row.reserve(Fields.size());
  for (const Field& f : Fields) row.push_back(f.CopyAt(rowIdx));
  return row;
}

Frame Frame::EmptyCopy() const {
  Frame out;
  out.Name = Name;
  out.RefID = RefID;
  out.Fields.reserve(Fields.size());
  for (const Field& f : Fields) {
    // A field without storage stays that way in the copy; it has no column type to build an empty
    // vector from.
    Field nf = f.has_storage() ? NewFieldFromFieldType(f.Type(), 0) : Field();
    nf.Name = f.Name;
    nf.Labels = f.Labels ? f.Labels->Copy() : ombrel::Labels();
    out.Fields.push_back(std::move(nf));
  }
  return out;
}

Result<Frame> Frame::FilterRowsByField(size_t fieldIdx,
                                       const std::function<Result<bool>(const CellValue&)>& filter) const {
  Frame out = EmptyCopy();
  // Guarantees that every field has storage and the same length, so At and RowCopy below are in
  // range for each r.
  OMBREL_ASSIGN_OR_RETURN(size_t rows, RowLen());
  // Checked even when there are no rows, so a bad fieldIdx throws on an empty frame too.
  const Field& f = field(fieldIdx);
  for (size_t r = 0; r < rows; ++r) {
    OMBREL_ASSIGN_OR_RETURN(bool keep, filter(f.At(r)));
    // The row holds exactly one cell per field and out has the same field types in the same order,
    // so each cell fits its column.
    if (keep) out.AppendRow(RowCopy(r));
  }
  return out;
}

std::vector<int> Frame::TypeIndices(std::initializer_list<FieldType> types) const {
  std::vector<int> out;
  for (size_t k = 0; k < Fields.size(); ++k) {
    if (std::find(types.begin(), types.end(), Fields[k].Type()) != types.end()) out.push_back(static_cast<int>(k));
  }
  return out;
}

std::pair<Field*, int> Frame::FieldByName(std::string_view name) {
  for (size_t k = 0; k < Fields.size(); ++k) {
    if (Fields[k].Name == name) return {&Fields[k], static_cast<int>(k)};
  }
  return {nullptr, -1};
}

std::pair<const Field*, int> Frame::FieldByName(std::string_view name) const {
  // Dropping const is sound because the other overload only reads; the pointer becomes const again
  // in the returned pair.
  auto [f, i] = const_cast<Frame*>(this)->FieldByName(name);
  return {f, i};
}

Error Frame::SetFieldNames(const std::vector<std::string>& names) {
  // Compared before any name is assigned, so a mismatch leaves the old names in place.
  if (names.size() != Fields.size()) {
    return Error::New("can not set field names, number of names " + std::to_string(names.size()) +
                      " does not match frame field length " + std::to_string(Fields.size()));
  }
  for (size_t k = 0; k < names.size(); ++k) Fields[k].Name = names[k];
  return Error();
}

void Frame::AppendNotices(std::vector<Notice> notices) {
  // An existing record is appended to in place. Frames that share it through the pointer see the
  // new notices as well.
  if (!Meta) Meta = std::make_shared<FrameMeta>();
  for (Notice& n : notices) Meta->Notices.push_back(std::move(n));
}

std::pair<FrameType, FrameTypeVersion> Frame::TypeInfo() const {
  if (!Meta) return {FrameType(), FrameTypeVersion{}};
  return {Meta->Type, Meta->TypeVersion};
}

// Fills the schema in stages and returns early with Type still "not". TimeIndex is 0 both for "no
// time field" and for "time is field 0", so look at Type before relying on it. Types {time,
// string, float64} give TimeIndex 0, factors [1], values [2] and hence long.
ombrel::TimeSeriesSchema Frame::TimeSeriesSchema() const {
  ombrel::TimeSeriesSchema s;
  if (Fields.empty()) return s;
  std::vector<int> times = TypeIndices({FieldTypeTime, FieldTypeNullableTime});
  if (times.empty()) return s;
  s.TimeIndex = times[0];
  s.TimeIsNullable = Fields[static_cast<size_t>(s.TimeIndex)].Nullable();
  s.FactorIndices = TypeIndices({FieldTypeString, FieldTypeNullableString, FieldTypeBool, FieldTypeNullableBool});
  for (size_t k = 0; k < Fields.size(); ++k) {
    int i = static_cast<int>(k);
    // Only the first time field is skipped; a second one is counted as a value.
    if (i == s.TimeIndex) continue;
    if (std::find(s.FactorIndices.begin(), s.FactorIndices.end(), i) != s.FactorIndices.end()) continue;
    s.ValueIndices.push_back(i);
  }
  // Time and factors without a value are not a series, yet the indices found so far are still
  // returned.
  if (s.ValueIndices.empty()) return s;
  s.Type = s.FactorIndices.empty() ? TimeSeriesTypeWide : TimeSeriesTypeLong;
  return s;
}

// ---- StringTable -----------------------------------------------------------

namespace {

// Returns views into s, so the text must outlive the result. There is at least one line: "" gives
// one empty line, and "a\n" gives "a" and an empty line.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Display width in code points (UTF-8 continuation bytes do not count).
size_t Width(std::string_view s) {
  size_t w = 0;
  // The comparison adds 0 or 1 per byte. A two-byte character such as C3 A9 counts once, for its
  // lead byte.
  for (unsigned char c : s) w += (c & 0xC0) != 0x80;
  return w;
}

// A plain box-drawn table: every cell left-aligned, multi-line cells kept as
// their lines, no wrapping, headers as given.
std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  // Two passes: widths over the header and all rows first, then drawing. Each row must hold at
  // least as many cells as the header, since cells are indexed by header column.
  size_t cols = header.size();
  std::vector<size_t> width(cols, 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t c = 0; c < cols; ++c) {
      for (auto line : SplitLines(row[c])) width[c] = std::max(width[c], Width(line));
    }
  };
  measure(header);
  for (const auto& r : rows) measure(r);

  std::string out;
  auto rule = [&] {
    out += '+';
    for (size_t c = 0; c < cols; ++c) {
      // The extra 2 covers the space on each side of the text: a widest line of 14 gives 16
      // dashes.
      out.append(width[c] + 2, '-');
      out += '+';
    }
    out += '\n';
  };
  auto line = [&](const std::vector<std::string>& row) {
    std::vector<std::vector<std::string_view>> cells;
    size_t height = 1;
    for (size_t c = 0; c < cols; ++c) {
      cells.push_back(SplitLines(row[c]));
      height = std::max(height, cells.back().size());
    }
    for (size_t h = 0; h < height; ++h) {
      out += '|';
      for (size_t c = 0; c < cols; ++c) {
        // Cells with fewer lines than the tallest one are padded with blank lines.
        std::string_view text = h < cells[c].size() ? cells[c][h] : std::string_view();
        out += ' ';
        out += text;
        // Cannot wrap below zero, because width[c] is the maximum over these same lines. For "x"
        // in a column 14 wide this appends 14 spaces, the last being the right margin.
        out.append(width[c] - Width(text) + 1, ' ');
        out += '|';
      }
      out += '\n';
    }
  };
  if (cols == 0) return out;
  rule();
  line(header);
  rule();
  for (const auto& r : rows) line(r);
  // Without rows, the rule under the header already closes the table.
  if (!rows.empty()) rule();
  return out;
}

std::string CellDisplay(const Field& f, size_t row) {
  CellValue v = f.At(row);
  // Must come before the JSON branches, since the optional one is dereferenced without a further
  // test.
  if (IsNull(v)) return "null";
  // CellText would print JSON as a list of byte numbers, so the raw text is returned instead.
  if (auto* j = std::get_if<JsonRaw>(&v)) return j->bytes;
  if (auto* j = std::get_if<std::optional<JsonRaw>>(&v)) return (*j)->bytes;
  return CellText(v);
}

}  // namespace

Result<std::string> Frame::StringTable(int maxFields, int maxRows) const {
  // With a limit of 1 the sole column drawn would be the "..." placeholder.
  if (maxFields == 1) {
    return Error::New("maxFields must be less than 0 (unlimited) or greather than 2, got " + std::to_string(maxFields));
  }
  OMBREL_ASSIGN_OR_RETURN(size_t rows, RowLen());
  std::string out = "Name: " + Name + "\n";
  out += "Dimensions: " + std::to_string(Fields.size()) + " Fields by " + std::to_string(rows) + " Rows\n";

  size_t nfields = Fields.size();
  bool truncCols = maxFields > 0 && static_cast<size_t>(maxFields) < nfields;
  size_t shown = truncCols ? static_cast<size_t>(maxFields) : nfields;  // columns drawn

  std::vector<std::string> header;
  for (size_t c = 0; c < shown; ++c) {
    if (truncCols && c == shown - 1) {
      // The placeholder takes one of the allowed columns, so it also stands for the field it
      // displaces: 3 fields with maxFields 2 shows 1 field and "...+2 field...".
      header.push_back("...+" + std::to_string(nfields - shown + 1) + " field...");
      break;
    }
    const Field& f = Fields[c];
    header.push_back("Name: " + f.Name + "\nLabels: " + (f.Labels ? f.Labels->String() : std::string()) +
                     "\nType: " + String(f.Type()));
  }

  std::vector<std::vector<std::string>> body;
  bool truncRows = maxRows >= 0 && static_cast<size_t>(maxRows) < rows;
  // The "..." row counts toward maxRows: 3 rows with maxRows 2 draws 1 data row plus "...", and
  // maxRows 1 draws only "...". The zero case is separate because subtracting 1 would go negative.
  size_t drawRows = truncRows ? (maxRows == 0 ? 0 : static_cast<size_t>(maxRows) - 1) : rows;
  for (size_t r = 0; r < drawRows; ++r) {
    std::vector<std::string> row;
    for (size_t c = 0; c < shown; ++c) {
      row.push_back(truncCols && c == shown - 1 ? "..." : CellDisplay(Fields[c], r));
    }
    body.push_back(std::move(row));
  }
  if (truncRows && maxRows > 0) body.emplace_back(shown, "...");
  out += RenderTable(header, body);
  return out;
}

}  // namespace ombrel
