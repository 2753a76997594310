/*
 * Builds a query response through protobuf's message types and serializes it, so tests can compare
 * those bytes with a hand-written encoding. QueryDataResponseToProto() makes the message and
 * QueryDataResponseProtoBytes() writes it out; Int64TestFrame() makes input of a chosen size.
 */
#include "rpc/query_data_proto_testing.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "encode/arrow.h"
#include "frame/field.h"
#include "rpc/query_data_wire.h"

namespace ombrel::runtime {

Result<pluginv2::QueryDataResponse> QueryDataResponseToProto(QueryDataResponse& resp) {
  pluginv2::QueryDataResponse out;
  auto& responses = *out.mutable_responses();
  for (auto& [refId, dr] : resp.Responses) {
    // Must come before MarshalArrow(), so the frames are encoded with their ref IDs filled in.
    FillFrameRefIDs(dr.Frames, refId);
    OMBREL_ASSIGN_OR_RETURN(std::vector<std::string> encoded, MarshalArrow(dr.Frames));

    pluginv2::DataResponse wire;
    wire.mutable_frames()->Reserve(static_cast<int>(encoded.size()));
    for (std::string& bytes : encoded) wire.add_frames(std::move(bytes));
    WireEntryFields fields = EntryFieldsOf(dr);
    // An empty error and a zero status stay unset, so they take no bytes, as in the wire form.
    if (!fields.error.empty()) wire.set_error(std::move(fields.error));
    if (fields.status != 0) wire.set_status(fields.status);
    responses[refId] = std::move(wire);
  }
  return out;
}

std::string QueryDataResponseProtoBytes(QueryDataResponse resp) {
  Result<pluginv2::QueryDataResponse> proto = QueryDataResponseToProto(resp);
  std::string bytes;
  if (!proto.ok()) {
    ADD_FAILURE() << proto.error().message();
    return bytes;
  }
  {
    // The streams live in an inner block because their destructors flush and trim bytes; returning
    // it earlier could leave unused space at the end.
    google::protobuf::io::StringOutputStream out(&bytes);
    google::protobuf::io::CodedOutputStream coded(&out);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(proto->SerializeToCodedStream(&coded));
  }
  return bytes;
}

Frame Int64TestFrame(std::string name, size_t rows) {
  std::vector<int64_t> cells(rows);
  // Cells run 0, 7919, 15838 and so on.
  for (size_t i = 0; i < rows; ++i) cells[i] = static_cast<int64_t>(i * 7919);
  return NewFrame(std::move(name), NewField("v", std::nullopt, std::move(cells)));
}

}  // namespace ombrel::runtime
