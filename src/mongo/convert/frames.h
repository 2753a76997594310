// Documents to frames: typed columns filled straight from the raw BSON of
// each document, sorting the rows, the wide form of frames with a "time"
// column, and one frame per series for results whose documents carry a
// "__metric" member.
//
// FrameBuilder discovers the columns and fills them as the documents arrive
// from the cursor; toFrames fills a given set of columns (the listings, and
// the reference the builder is checked against). Either way each document is
// walked once along a trie of the columns' key paths, and each cell is
// converted by a switch on its column's converter into the typed storage. A
// document with an empty key or a key containing "." on the way falls back to
// resolving each column by name (getValue), which gives the same cells.
//
// A value that does not fit its column's type leaves its cell null and is
// logged (one warning per cell, "Error converting value <value>" with the
// error); the frame also carries one warning notice per such column naming
// the column and the number of cells left empty.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "frame/frame.h"
#include "mongo/convert/props.h"
#include "mongo/documents.h"

namespace ombrel::mongo {

// Receives the warnings of a conversion: a value that does not fit its column
// ("Error converting value <value>", error = why), a frame that stays long
// (the conversion's error text, error OK). The data source passes the plugin
// logger's Warn; the error, when not OK, is its "error" pair.
using WarnLog = std::function<void(std::string_view message, const Error& error)>;

// The frames of a result: one frame named frameName holding one column per
// prop (in order) and one row per document, sorted when sort names a column,
// in wide form when it has a "time" column that allows it; or, when a prop is
// named "__metric", one frame per series (getTimeSeriesFrames). Every frame's
// Meta carries ExecutedQueryString = query (and the conversion notices).
//
// sort (may be null) is the parsed argument list of the query's sort call:
// only its first document counts; each member whose value is an int (1 or -1)
// gives the direction, and a member whose key is a column's own key (prop)
// chooses that column (the last matching column in column order wins).
// Direction 1 sorts ascending, any other descending. A member whose value is
// not an int is ignored. The error is always OK.
Result<Frames> toFrames(const Docs& docs, const std::vector<PropInfo>& props, const Docs* sort,
                        const std::string& frameName, const std::string& query, const WarnLog& warn);

// Builds the frames of a result as its documents arrive, one walk per
// document: what toFrames gives with the columns findProps discovers (in
// byName order, or in discovery order), without keeping the documents.
//
// Each document becomes one row at once: its members are visited along a
// trie of the key paths met so far, filling the columns there; a path that
// holds a value for the first time becomes a new column, null in the earlier
// rows. Only what a later column could need of an earlier row is kept: the
// top-level members that held documents at paths without a column (such a
// path turns into a column when a later document holds a value there, and
// its earlier documents then become its cells), and, whole, the rare
// document with an empty key, a key containing "." or a repeated key, which
// is discovered and filled by name (getDocProps, getValue) instead.
//
// A value that does not fit its column is logged when its row is converted;
// a result of one frame per series logs those of rows without a series too.
// The error of result document index (counted from 0) that is not valid
// BSON: "result document <index + 1> is not valid BSON".
Error UnreadableDocument(size_t index);

class FrameBuilder {
 public:
  // Asked once for each new column, in discovery order, before its first
  // cell: true makes it a date column. Its error ends the conversion.
  using DateProbe = std::function<Result<bool>(const PropInfo& column)>;

  explicit FrameBuilder(WarnLog warn, DateProbe probe = nullptr);
  ~FrameBuilder();
  FrameBuilder(FrameBuilder&&) noexcept;
  FrameBuilder& operator=(FrameBuilder&&) noexcept;

  // Converts the next document (the bytes are not kept). Fails with the date
  // probe's error, or "result document <n> is not valid BSON" for a document
  // it cannot read (never a row left out silently), and then for good.
  Error Add(const bson_t& doc);
  Error Add(const Doc& doc);
  size_t Rows() const;
  // The bytes the result holds so far: its columns and what is kept of
  // earlier rows.
  size_t HeldBytes() const;

  // The frames, as toFrames gives them for the columns in byName order (or
  // in discovery order when orderByName is false). Spends the builder.
  Frames Finish(const Docs* sort, const std::string& frameName, const std::string& query,
                bool orderByName = true);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// toFrames(docs, props, sort, frameName, query, warn) with the columns
// props = findProps(docs) in byName order, through a FrameBuilder.
Result<Frames> documentsToFrames(const Docs& docs, const Docs* sort, const std::string& frameName,
                                 const std::string& query, const WarnLog& warn);

// Fills fields (one per prop, each of docs.size() null cells, of the prop's
// converter's output type; a mismatch is a ProgrammingError) from docs, sorts
// the rows by fields[sortField] when sortField >= 0 (ascending when direction
// is 1), and returns the frame, in wide form when a field is named "time" and
// the conversion accepts it (else the long frame, after a warning).
Frame doFrame(const std::string& frameName, std::span<const Doc> docs, std::vector<Field> fields, int sortField,
              const std::vector<PropInfo>& props, int32_t direction, const WarnLog& warn);

// One frame per distinct text of the documents' top-level "__metric" member,
// in order of first appearance; documents without it (or with a non-text
// value) are left out. fields are prototypes (type and name) in column order;
// every field except "time" and "__metric" gets the label metric=<series>.
// Each frame goes through doFrame and gets ExecutedQueryString = query.
Frames getTimeSeriesFrames(const Docs& docs, const std::vector<PropInfo>& props, const std::vector<Field>& fields,
                           int sortField, int32_t direction, const std::string& query, const WarnLog& warn);

// The cell of prop's column for value (nullptr: an absent member). A value
// that does not fit is logged through warn and gives a null cell.
CellValue convertVal(const bson_iter_t* value, const PropInfo& prop, const WarnLog& warn);

// The member at the path name of doc: pieces split at "."; with one piece
// the member of that name; else the first prefix of the pieces (from none up
// to all but the last, joined by ".") naming a member with a non-null value,
// and in it, when it is a document, the rest of the path. nullopt when there
// is none (or the value found is not a document).
std::optional<bson_iter_t> getValue(std::string_view name, const Doc& doc);

// The sort adapter of one frame by one of its fields.
//
// Less orders text by bytes and everything else by FloatAt. Empty cells
// (null text, and the NaN that a null number or time reads as) come after
// every value, and cells whose FloatAt fails after those, so the order is
// total and a null never splits the sorted values.
class frameSorter {
 public:
  frameSorter(Frame& frame, int sortField);
  size_t Len() const { return frame_.Rows(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);

  // Sorts every field's rows by the sort field (stable: rows with equal keys
  // keep their order); descending is the reverse of Less.
  void Sort(bool ascending);

 private:
  struct Key {
    uint8_t cls;  // 0 value, 1 empty, 2 FloatAt failed
    double number;
  };
  Key KeyAt(size_t i) const;
  Frame& frame_;
  int sortField_;
};

}  // namespace ombrel::mongo
