// Documents to frames: typed columns filled straight from the raw BSON of
// each document as the documents arrive from the cursor (FrameBuilder), then
// the rows sorted, in the wide form for frames with a "time" column, and one
// frame per series for results whose documents carry a "__metric" member.
//
// Each document is walked once along a trie of the columns' key paths, and
// each cell is written by a switch on its column's converter into the typed
// storage. A document with an empty key, a key containing "." or a repeated
// key on the way falls back to resolving each column by name, which gives the
// same cells.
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

// The error of result document index (counted from 0) that is not valid
// BSON: "result document <index + 1> is not valid BSON".
Error UnreadableDocument(size_t index);

// Builds the frames of a result as its documents arrive, one walk per
// document, without keeping the documents.
//
// Each document becomes one row at once: its members are visited along a
// trie of the key paths met so far, filling the columns there; a path that
// holds a value for the first time becomes a new column, null in the earlier
// rows. Only what a later column could need of an earlier row is kept: the
// top-level members that held documents at paths without a column (such a
// path turns into a column when a later document holds a value there, and
// its earlier documents then become its cells), and, whole, the rare
// document with an empty key, a key containing "." or a repeated key, which
// is discovered and filled by name (getDocProps) instead.
//
// A value that does not fit its column is logged when its row is converted;
// a result of one frame per series logs those of rows without a series too.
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
  // About docs more documents come in one batch (what the cursor fetches
  // next): the columns grow by that many rows when they fill up, rather than
  // by a fixed step. A small result then allocates about what it keeps.
  void Expect(size_t docs);
  size_t Rows() const;
  // The bytes the result holds so far: its columns and what is kept of
  // earlier rows.
  size_t HeldBytes() const;

  // The frames of the result, its columns in byNameOrder (or in discovery
  // order when orderByName is false): one frame named frameName holding
  // every row, or, when a column is named "__metric", one frame per series
  // (the distinct texts of that member, in order of first appearance; rows
  // without one are left out). Every frame's Meta carries
  // ExecutedQueryString = query and the conversion notices.
  //
  // sort (may be null) is the parsed argument list of the query's sort call:
  // only its first document counts; each member whose value is an int (1 or
  // -1) gives the direction, and a member whose key is a column's own key
  // (prop) chooses that column (the last matching column in column order
  // wins). Direction 1 sorts ascending, any other descending. A frame with a
  // "time" column then takes the wide form when it allows it. Spends the
  // builder.
  Frames Finish(const Docs* sort, const std::string& frameName, const std::string& query,
                bool orderByName = true);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The frame of a listing (databases, collections): one text column "name"
// with a row per name, in order, or sorted when sort (as for Finish) names
// it; ExecutedQueryString = query.
Frame NamesFrame(const std::vector<std::string>& names, const Docs* sort, const std::string& query);

// The frame of a query of another type than the listings and "query": one
// text column "name" holding each document's "name" member (the first of
// that name; null when absent or null, other kinds in their display form),
// sorted as NamesFrame.
Frame NameMembersFrame(const Docs& docs, const Docs* sort, const std::string& query);

}  // namespace ombrel::mongo
