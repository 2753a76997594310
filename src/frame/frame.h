// Frame: a named table stored column by column, the unit of every query
// result. A frame owns an ordered list of fields of (meant to be) equal
// length, a query reference id and an optional, shareable metadata record.
//
// A frame is built by one task (the data source fills presized fields with
// Set; LongToWide reshapes) and then handed to the encoders read-only. There
// is no locking.
//
// Misuse (a field or row index out of range, a cell of the wrong kind, more
// row values than fields) throws ProgrammingError; data problems (uneven
// fields, unparsable numbers, bad arguments) are returned as Error values and
// leave the frame unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "frame/field.h"
#include "frame/meta.h"

namespace ombrel {

enum TimeSeriesType : int {
  TimeSeriesTypeNot = 0,
  TimeSeriesTypeLong = 1,
  TimeSeriesTypeWide = 2,
};
// "not", "long", "wide"; any other number "not".
std::string_view String(TimeSeriesType t);

// The result of Frame::TimeSeriesSchema.
struct TimeSeriesSchema {
  TimeSeriesType Type = TimeSeriesTypeNot;
  int TimeIndex = 0;
  bool TimeIsNullable = false;
  std::vector<int> ValueIndices;
  std::vector<int> FactorIndices;
};

class Frame {
 public:
  std::string Name;
  std::vector<Field> Fields;
  std::string RefID;
  // May be shared with other frames (LongToWide does so).
  std::shared_ptr<FrameMeta> Meta;

  // Length of the first field; 0 without fields or storage. Constant time.
  size_t Rows() const;
  // The common length of all fields, or "frame's field at index %v is nil" /
  // "frame has different field lengths, field 0 is len %v but field %v is len
  // %v".
  Result<size_t> RowLen() const;

  // Cell operations on field fieldIdx, row rowIdx.
  CellValue At(size_t fieldIdx, size_t rowIdx) const { return field(fieldIdx).At(rowIdx); }
  std::pair<CellValue, bool> ConcreteAt(size_t fieldIdx, size_t rowIdx) const {
    return field(fieldIdx).ConcreteAt(rowIdx);
  }
  CellValue CopyAt(size_t fieldIdx, size_t rowIdx) const { return field(fieldIdx).CopyAt(rowIdx); }
  void Set(size_t fieldIdx, size_t rowIdx, CellValue v) { field(fieldIdx).Set(rowIdx, std::move(v)); }
  void SetConcrete(size_t fieldIdx, size_t rowIdx, CellValue v) {
    field(fieldIdx).SetConcrete(rowIdx, std::move(v));
  }
  Result<double> FloatAt(size_t fieldIdx, size_t rowIdx) const { return field(fieldIdx).FloatAt(rowIdx); }

  // Value k goes to field k; fewer values than fields leave the rest
  // untouched, more is a ProgrammingError.
  void AppendRow(std::vector<CellValue> values);
  void InsertRow(size_t rowIdx, std::vector<CellValue> values);
  void SetRow(size_t rowIdx, std::vector<CellValue> values);
  void DeleteRow(size_t rowIdx);
  void Extend(int64_t n);
  // One CopyAt(rowIdx) per field.
  std::vector<CellValue> RowCopy(size_t rowIdx) const;

  // Same Name and RefID, one empty field per field (same type and name, a
  // copy of the labels; absent labels become an empty set). No Config, no
  // Meta.
  Frame EmptyCopy() const;
  // The rows for which filter(At(fieldIdx, row)) answers true, in a new
  // frame (from EmptyCopy). The RowLen error or the filter's first error is
  // returned as is.
  Result<Frame> FilterRowsByField(size_t fieldIdx,
                                  const std::function<Result<bool>(const CellValue&)>& filter) const;

  // Ascending indices of the fields whose type is one of types.
  std::vector<int> TypeIndices(std::initializer_list<FieldType> types) const;
  // The first field named exactly name and its index; nullptr and -1 if none.
  std::pair<Field*, int> FieldByName(std::string_view name);
  std::pair<const Field*, int> FieldByName(std::string_view name) const;
  // Gives field k names[k]; "can not set field names, number of names %v does
  // not match frame field length %v" (and no change) on a count mismatch.
  Error SetFieldNames(const std::vector<std::string>& names);

  Frame& SetMeta(std::shared_ptr<FrameMeta> meta) {
    Meta = std::move(meta);
    return *this;
  }
  Frame& SetMeta(FrameMeta meta) { return SetMeta(std::make_shared<FrameMeta>(std::move(meta))); }
  // Creates an empty FrameMeta if there is none, then appends.
  void AppendNotices(std::vector<Notice> notices);
  // Meta.Type and Meta.TypeVersion; empty and 0.0 without Meta.
  std::pair<FrameType, FrameTypeVersion> TypeInfo() const;

  // The time-series shape of the frame (first time field, factor fields of
  // text and boolean kinds, all others values).
  ombrel::TimeSeriesSchema TimeSeriesSchema() const;

  // A text dump: "Name: ..\nDimensions: N Fields by M Rows\n" and a table.
  // maxFields: <= 0 unlimited, 1 invalid; maxRows: < 0 all, 0 none.
  Result<std::string> StringTable(int maxFields, int maxRows) const;

 private:
  Field& field(size_t i);
  const Field& field(size_t i) const;
};

using Frames = std::vector<Frame>;

// A frame with that name and those fields; RefID empty, no Meta.
Frame NewFrame(std::string name, std::vector<Field> fields = {});
template <class... F>
Frame NewFrame(std::string name, Field first, F&&... rest) {
  std::vector<Field> fields;
  fields.reserve(1 + sizeof...(rest));
  fields.push_back(std::move(first));
  (fields.push_back(std::forward<F>(rest)), ...);
  return NewFrame(std::move(name), std::move(fields));
}

}  // namespace ombrel
