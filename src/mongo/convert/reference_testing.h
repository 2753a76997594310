// The reference conversion of documents to frames, the oracle the frame
// builder is held to: the columns are discovered in one walk over the whole
// result (findProps) and filled in a second (toFrames), with the rules
// applied plainly where the builder takes its shortcuts. Tests, fuzz targets
// and benchmarks only.
#pragma once

#include <bson/bson.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "frame/frame.h"
#include "model/context.h"
#include "mongo/client.h"
#include "mongo/convert/frames.h"
#include "mongo/convert/props.h"
#include "mongo/documents.h"

namespace ombrel::mongo {

// The columns of docs in discovery order: the members of each document in
// the document's own order, new paths only, documents in result order.
std::vector<PropInfo> findProps(const Docs& docs);

// Date detection: each column in order whose member (its own key, not the
// path) holds a date in at least one document of db.col becomes a date
// column. The first failing query ends detection with its error.
Result<std::vector<PropInfo>> setDateTypes(const Context& ctx, Client& client, const std::string& db,
                                           const std::string& col, std::vector<PropInfo> props);

// Sorts props by norm in ascending byte order (columns with equal keys keep
// their order).
void byName(std::vector<PropInfo>& props);

// The frames of a result: one frame named frameName holding one column per
// prop (in order) and one row per document, or one frame per series when a
// prop is named "__metric"; sorted, in wide form and with notices as
// FrameBuilder::Finish gives them (the sort call's arguments in sort, may be
// null). Every prop must have one of the four converters of discovered
// columns. The error is always OK.
Result<Frames> toFrames(const Docs& docs, const std::vector<PropInfo>& props, const Docs* sort,
                        const std::string& frameName, const std::string& query, const WarnLog& warn);

// The cell of prop's column for value (nullptr: an absent member), by the
// converter's own function. A value that does not fit is logged through
// warn and gives a null cell.
CellValue convertVal(const bson_iter_t* value, const PropInfo& prop, const WarnLog& warn);

// The member at the path name of doc, as a column named name reads it.
std::optional<bson_iter_t> getValue(std::string_view name, const Doc& doc);

}  // namespace ombrel::mongo
