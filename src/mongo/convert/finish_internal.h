// The frames of a result from its filled columns: the sort of the query's
// sort call, one frame per series when the documents carry "__metric", and
// the wide form of frames with a "time" column. Shared by the frame builder
// and the reference conversion the tests hold it to.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/frame.h"
#include "mongo/convert/cells_internal.h"
#include "mongo/convert/frames.h"
#include "mongo/documents.h"

namespace ombrel::mongo::convert_internal {

// The series of each row: the distinct texts of the rows' top-level
// "__metric" members, in order of first appearance.
class SeriesRows {
 public:
  // Called once per row before its members are noted.
  void StartRow() {
    if (seen_) rows_.push_back(-1);
  }
  // Row's "__metric" member is the element at iter (a series when text).
  void Note(size_t row, const bson_iter_t& iter);
  // The series of row (-1: none).
  int32_t Of(size_t row) const { return row < rows_.size() ? rows_[row] : -1; }
  size_t Count() const { return names_.size(); }
  const std::string& Name(size_t s) const { return names_[s]; }
  size_t HeldBytes() const { return rows_.capacity() * sizeof(int32_t); }

 private:
  bool seen_ = false;
  std::vector<int32_t> rows_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, int32_t> index_;
};

// The frames of a result of rows rows: fields hold the cells of the columns
// (in the frame's column order), columns their misfits in the same order.
//
// The sort call's arguments (sort, may be null) choose the sort column: only
// their first document counts; each member whose value is an int (1 or -1)
// gives the direction, and a member whose key is a column's own key (prop)
// chooses that column (the last matching column in column order wins).
// Direction 1 sorts ascending, any other descending; a member whose value is
// not an int is ignored.
//
// Without a column named "__metric": one frame named frameName. With one:
// one frame per series, in order of first appearance, each with the rows of
// that series in result order (rows without a series are left out), every
// field except "time" and "__metric" labelled metric=<series>. Each frame
// carries one warning notice per column with misfits in its rows, is sorted,
// goes to the wide form when it has a "time" field and the conversion
// accepts it (else stays long, after a warning), and gets
// ExecutedQueryString = query.
Frames FinishResult(std::vector<Field> fields, const std::vector<const Column*>& columns, size_t rows,
                    const SeriesRows& series, const Docs* sort, const std::string& frameName,
                    const std::string& query, const WarnLog& warn);

// Sorts every field's rows by field sortField (stable: rows with equal keys
// keep their order); descending is the reverse of ascending. Text orders by
// bytes and everything else by FloatAt; empty cells (null text, and the NaN
// that a null number or time reads as) come after every value, and cells
// whose FloatAt fails after those, so the order is total and a null never
// splits the sorted values.
void SortFrame(Frame& frame, int sortField, bool ascending);

}  // namespace ombrel::mongo::convert_internal
