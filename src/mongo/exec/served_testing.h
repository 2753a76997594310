// Test support: the path a query's result is served through, in process and
// checked against an independent oracle.
//
// A ServedCase is a result as the server would return it (its documents) and
// the query text that asked for it. CheckServed runs the query through the
// production path: the data source's QueryData with a client that hands the
// documents to the cursor sink one by one (applying the query's limit as the
// server would), the frame builder, sorting, wide and per-series frames, the
// Arrow files in pieces and the QueryData wire form exactly as gRPC gets it
// (the byte buffer's slices). The bytes are parsed back as a protobuf message
// and each Arrow file is read back; the oracle is the reference conversion
// (the two walks over the whole result) encoded by the plain Arrow writer.
//
// CaseFromBytes turns arbitrary bytes into a case (for the fuzz target and
// for seeded random tests): the bytes choose the members of the documents
// (kinds, nesting, arrays, kind drift, presence in every row, some rows, only
// a prefix or a suffix), the row count (up to several hundred thousand), the
// sort, the limit, and whether the result is a find, an aggregate or facets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mongo/documents.h"
#include "rpc/query_data_wire.h"
#include "observe/logger.h"

namespace ombrel::mongo::testing {

struct ServedCase {
  Docs docs;              // in the server's order
  std::string query;      // the query text, e.g. db.c.find({}).sort({"n": 1}).limit(5)
  bool facets = false;    // docs is the facets' single result document
  std::string sortJson;   // the sort document of the query, empty for none
  int64_t limit = 0;      // the query's limit, 0 for none
  std::string describe;   // the case in a line, for failure messages
};

// A logger that formats its records into /dev/null (logging runs, silently).
std::shared_ptr<log::Logger> NullLogger();

// The bytes gRPC sends for wire: its byte buffer's slices, joined.
std::string ServedBytes(const runtime::QueryDataWire& wire);

// Empty when the served response agrees with the oracle byte for byte and
// cell for cell; otherwise what differs first.
std::string CheckServed(const ServedCase& c);

// A case chosen by data. maxRows caps the row count (the fuzz target's
// smoke runs keep it small).
ServedCase CaseFromBytes(const uint8_t* data, size_t size, size_t maxRows = 400000);

}  // namespace ombrel::mongo::testing
