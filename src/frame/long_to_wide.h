// Long-to-wide reshaping of time series.
//
// A long frame has one time field, one or more text/boolean factor fields
// naming the series and one or more value fields. Its wide form has the time
// field first, then one field per (value field, distinct factor values),
// labelled with the factor names and values, ordered by value field name and
// then by factor values in factor-field order; its rows are the distinct
// times, ascending.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "frame/frame.h"

namespace ombrel {

enum FillMode : int {
  FillModePrevious = 0,
  FillModeNull = 1,
  FillModeValue = 2,
};

// How cells that no long row fills are filled. Absent options: not at all
// (plain value fields, cells keep their zero value).
struct FillMissing {
  FillMode Mode = FillModePrevious;
  double Value = 0;
};

// The wide frame, or an error and no frame. The long frame's cells are not
// changed; its Meta record is shared with the result and, on success, gets
// the type "timeseries-wide".
Result<Frame> LongToWide(const Frame& longFrame, const std::optional<FillMissing>& fill);

// Reorders the fields of a wide frame in place: time field first, then by
// name, unlabelled before labelled, then by the values of keys in order (or
// by the labels' text form when no keys are given).
Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys);

// The value for a cell no long row fills: a value, nullopt (store null), or
// an error (store nothing). previousRow < 0 means there is none.
Result<std::optional<CellValue>> GetMissing(const std::optional<FillMissing>& fill, const Field& field,
                                            int64_t previousRow);

// number as an element of type: integers truncated toward zero, float32
// rounded, float64 kept, nullable kinds their optional; "no numeric value"
// for other types.
Result<CellValue> float64ToType(FieldType type, double number);

struct tupleLabel {
  std::string key;
  std::string value;
};
struct tupleLabels : std::vector<tupleLabel> {
  using vector::vector;
  // Sorts the pairs by key, ascending byte order (stable).
  void SortBtKey();
  // Sorts, then writes [["k","v"],...].
  std::string MapKey();
};
// The pairs as a label set; two equal keys fail with "duplicate key '%v' in
// lables: %v".
Result<Labels> tupleLablesToLabels(const tupleLabels& pairs);

}  // namespace ombrel
