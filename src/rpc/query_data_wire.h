// The wire form of a QueryData response: the bytes of a serialized
// pluginv2.QueryDataResponse, written here straight from the response model
// so that the Arrow files of its frames are never copied into a message.
//
// Message layout (protobuf wire format; every length a varint):
//
//   per entry, in ascending refId order (protobuf's deterministic order):
//     tag QueryDataResponse.responses, length   one map entry
//       tag key (1), length, refId bytes
//       tag value (2), length                   a DataResponse:
//         per frame: tag DataResponse.frames, length, the frame's Arrow file
//         tag DataResponse.error, length, text  when there is an error
//         tag DataResponse.status, varint       when the status is not 0
//
// The field numbers are those of the generated messages; key 1 and value 2
// are how protobuf encodes every map entry.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/model.h"

namespace ombrel::runtime {

// The largest message gRPC and protobuf can carry: protobuf's parsers refuse
// one of 2 GiB or more. The plugin cannot know the host's receive limit, so
// this is the response limit unless the operator sets a lower one.
inline constexpr size_t kMaxWireMessageBytes = 2147483647;

// The error of a result whose frames would take the response past the limit:
// "result too large: <frameBytes> bytes of frames, the response limit is
// <limitBytes> bytes".
std::string ResultTooLargeMessage(size_t frameBytes, size_t limitBytes);

// The rules an entry of a query response follows on the wire, whatever writes
// it: frames without a RefID take the refId of their entry; the error travels
// as valid UTF-8 (a strict reader refuses the whole message for one invalid
// byte, and an error may quote the user's query text); the status is the one
// responseStatus gives (model.h), 0 for none.
void FillFrameRefIDs(Frames& frames, const std::string& refId);
struct WireEntryFields {
  std::string error;  // empty: no error
  int32_t status = 0;
};
WireEntryFields EntryFieldsOf(const DataResponse& dr);

// A QueryDataResponse in wire form, held in pieces: the protobuf framing
// (tags, lengths, map keys, error and status fields) written here, and the
// Arrow file of each frame in pieces (ArrowPieces: most of them the frame's own
// column storage). gRPC gets it as a ByteBuffer of slices that share the
// ownership of those pieces, so neither the message nor its columns are
// copied whole.
// Copies share the pieces; they are freed when the last copy and the last
// slice are gone.
class QueryDataWire {
 public:
  QueryDataWire() = default;

  // The message size in bytes.
  size_t size() const;
  // The message as one string (a copy, for tests and tools).
  std::string ToString() const;
  // The message as slices over the pieces; a valid (possibly empty) buffer.
  grpc::ByteBuffer ToByteBuffer() const;

 private:
  friend Result<QueryDataWire> QueryDataResponseToWire(QueryDataResponse&& resp, size_t maxBytes,
                                                       std::shared_ptr<const void> hold);
  struct Pieces;
  std::shared_ptr<const Pieces> pieces_;
};

// The wire form of resp. resp's frames are consumed: each field's storage is
// released as soon as its column is written, and each frame once its file is
// written. An entry whose frames would take the message past maxBytes gets,
// instead of its frames, the error ResultTooLargeMessage(<bytes of its
// frames>, maxBytes) and the status that error gives (the other entries stay).
// An Arrow encoding error fails the whole conversion with that error.
// hold is kept alive as long as the message's pieces (until the last copy
// and the last slice are gone).
Result<QueryDataWire> QueryDataResponseToWire(QueryDataResponse&& resp, size_t maxBytes = kMaxWireMessageBytes,
                                              std::shared_ptr<const void> hold = nullptr);

}  // namespace ombrel::runtime
