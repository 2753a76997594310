// The protobuf form of a query response, for tests: what the wire form
// (query_data_wire.h) must serialize to, built through protobuf's own message
// types instead of written by hand.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "model/model.h"
#include "proto/backend.pb.h"

namespace ombrel::runtime {

// The protobuf message of resp, with the entry rules of the wire form
// (FillFrameRefIDs, EntryFieldsOf; the frames of resp are updated), each frame
// one Arrow IPC file. An Arrow encoding error fails the whole conversion with
// that error.
Result<pluginv2::QueryDataResponse> QueryDataResponseToProto(QueryDataResponse& resp);

// The bytes protobuf writes for QueryDataResponseToProto(resp), map entries in
// ascending key order (deterministic serialization); empty, with a test
// failure recorded, when the conversion fails.
std::string QueryDataResponseProtoBytes(QueryDataResponse resp);

// A frame named name of one int64 field "v" with rows cells.
Frame Int64TestFrame(std::string name, size_t rows);

}  // namespace ombrel::runtime
