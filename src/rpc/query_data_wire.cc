#include "rpc/query_data_wire.h"

#include <vector>

#include "base/utf8.h"
#include "encode/arrow.h"
#include "proto/backend.pb.h"

namespace ombrel::runtime {

std::string ResultTooLargeMessage(size_t frameBytes, size_t limitBytes) {
  return "result too large: " + std::to_string(frameBytes) + " bytes of frames, the response limit is " +
         std::to_string(limitBytes) + " bytes";
}

void FillFrameRefIDs(Frames& frames, const std::string& refId) {
  for (Frame& f : frames) {
    if (f.RefID.empty()) f.RefID = refId;
  }
}

WireEntryFields EntryFieldsOf(const DataResponse& dr) {
  WireEntryFields fields;
  if (!dr.Error.ok()) fields.error = ToValidUTF8(dr.Error.message());
  if (std::optional<Status> status = responseStatus(dr)) fields.status = status->value;
  return fields;
}

// The pieces of a wire message, in order: spans of the framing text or
// pieces of Arrow files.
struct QueryDataWire::Pieces {
  struct Piece {
    size_t file;    // index into files, or kFraming
    size_t offset;  // in framing, or the index of the file's piece
    size_t length;
  };
  static constexpr size_t kFraming = ~size_t{0};

  std::string framing;
  std::vector<ArrowPieces> files;
  std::shared_ptr<const void> hold;
  std::vector<Piece> list;
  size_t size = 0;

  std::string_view view(const Piece& p) const {
    if (p.file == kFraming) return std::string_view(framing).substr(p.offset, p.length);
    return files[p.file].pieces()[p.offset];
  }
};

namespace {

// Arrow files up to this size are copied into the framing text: a slice of
// their own would cost more than the copy.
constexpr size_t kInlineFileBytes = 16 * 1024;
// Likewise the small pieces of a larger file (its metadata, padding, short
// columns).
constexpr size_t kInlinePieceBytes = 4 * 1024;

// Protobuf's wire types and the tags of the fields written here (every field
// number below 16, so each tag is one byte).
constexpr uint8_t kVarint = 0;
constexpr uint8_t kLengthDelimited = 2;
constexpr uint8_t Tag(int field, uint8_t wireType) {
  return static_cast<uint8_t>(field << 3 | wireType);
}
// A map field is a repeated message of key (field 1) and value (field 2).
constexpr int kMapKeyFieldNumber = 1;
constexpr int kMapValueFieldNumber = 2;
constexpr uint8_t kResponsesTag = Tag(pluginv2::QueryDataResponse::kResponsesFieldNumber, kLengthDelimited);
constexpr uint8_t kMapKeyTag = Tag(kMapKeyFieldNumber, kLengthDelimited);
constexpr uint8_t kMapValueTag = Tag(kMapValueFieldNumber, kLengthDelimited);
constexpr uint8_t kFramesTag = Tag(pluginv2::DataResponse::kFramesFieldNumber, kLengthDelimited);
constexpr uint8_t kErrorTag = Tag(pluginv2::DataResponse::kErrorFieldNumber, kLengthDelimited);
constexpr uint8_t kStatusTag = Tag(pluginv2::DataResponse::kStatusFieldNumber, kVarint);
static_assert(pluginv2::QueryDataResponse::kResponsesFieldNumber < 16 &&
                  pluginv2::DataResponse::kFramesFieldNumber < 16 && pluginv2::DataResponse::kErrorFieldNumber < 16 &&
                  pluginv2::DataResponse::kStatusFieldNumber < 16,
              "one-byte tags");

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// An int32 is sign-extended to 64 bits on the wire.
uint64_t Int32Varint(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Size of a length-delimited field holding n bytes.
size_t FieldSize(size_t n) { return 1 + VarintSize(n) + n; }

// One entry of the map, its frames already encoded.
struct Entry {
  std::vector<ArrowPieces> files;
  WireEntryFields fields;

  size_t framesBytes() const {
    size_t n = 0;
    for (const ArrowPieces& f : files) n += FieldSize(f.size());
    return n;
  }
  size_t valueBytes() const {
    size_t n = framesBytes();
    if (!fields.error.empty()) n += FieldSize(fields.error.size());
    if (fields.status != 0) n += 1 + VarintSize(Int32Varint(fields.status));
    return n;
  }
};

}  // namespace

size_t QueryDataWire::size() const { return pieces_ ? pieces_->size : 0; }

std::string QueryDataWire::ToString() const {
  std::string out;
  if (!pieces_) return out;
  out.reserve(pieces_->size);
  for (const Pieces::Piece& p : pieces_->list) out.append(pieces_->view(p));
  return out;
}

grpc::ByteBuffer QueryDataWire::ToByteBuffer() const {
  // An empty message is still a (valid, empty) buffer: gRPC sends nothing
  // for an invalid one.
  std::vector<grpc::Slice> slices;
  if (!pieces_) return grpc::ByteBuffer(slices.data(), 0);
  slices.reserve(pieces_->list.size());
  for (const Pieces::Piece& p : pieces_->list) {
    const std::string_view bytes = pieces_->view(p);
    if (bytes.empty()) continue;
    // Each slice holds a share of the pieces, dropped when gRPC is done with it.
    auto* owner = new std::shared_ptr<const Pieces>(pieces_);
    slices.emplace_back(const_cast<char*>(bytes.data()), bytes.size(),
                        [](void* o) { delete static_cast<std::shared_ptr<const Pieces>*>(o); }, owner);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

Result<QueryDataWire> QueryDataResponseToWire(QueryDataResponse&& resp, size_t maxBytes,
                                              std::shared_ptr<const void> hold) {
  auto pieces = std::make_shared<QueryDataWire::Pieces>();
  pieces->hold = std::move(hold);
  std::string& framing = pieces->framing;
  size_t framingStart = 0;  // where the framing not yet listed as a piece begins
  auto flushFraming = [&] {
    if (framing.size() > framingStart) {
      pieces->list.push_back({QueryDataWire::Pieces::kFraming, framingStart, framing.size() - framingStart});
    }
    framingStart = framing.size();
  };

  for (auto& [refId, dr] : resp.Responses) {
    FillFrameRefIDs(dr.Frames, refId);
    Entry entry;
    entry.files.reserve(dr.Frames.size());
    for (Frame& f : dr.Frames) {
      OMBREL_ASSIGN_OR_RETURN(ArrowPieces file, MarshalArrowPieces(std::move(f)));
      f = Frame();
      entry.files.push_back(std::move(file));
    }
    dr.Frames.clear();
    entry.fields = EntryFieldsOf(dr);

    const size_t keyBytes = FieldSize(refId.size());
    auto entryBytes = [&] { return FieldSize(keyBytes + FieldSize(entry.valueBytes())); };
    if (pieces->size + entryBytes() > maxBytes) {
      DataResponse tooLarge;
      tooLarge.Error = Error::New(ResultTooLargeMessage(entry.framesBytes(), maxBytes));
      entry = Entry{{}, EntryFieldsOf(tooLarge)};
    }

    const size_t valueBytes = entry.valueBytes();
    framing.push_back(static_cast<char>(kResponsesTag));
    AppendVarint(framing, keyBytes + FieldSize(valueBytes));
    framing.push_back(static_cast<char>(kMapKeyTag));
    AppendVarint(framing, refId.size());
    framing.append(refId);
    framing.push_back(static_cast<char>(kMapValueTag));
    AppendVarint(framing, valueBytes);
    for (ArrowPieces& file : entry.files) {
      framing.push_back(static_cast<char>(kFramesTag));
      AppendVarint(framing, file.size());
      if (file.size() <= kInlineFileBytes) {
        for (std::string_view piece : file.pieces()) framing.append(piece);
        continue;
      }
      for (size_t k = 0; k < file.pieces().size(); ++k) {
        const std::string_view piece = file.pieces()[k];
        if (piece.size() <= kInlinePieceBytes) {
          framing.append(piece);
          continue;
        }
        flushFraming();
        pieces->list.push_back({pieces->files.size(), k, piece.size()});
      }
      pieces->files.push_back(std::move(file));
    }
    if (!entry.fields.error.empty()) {
      framing.push_back(static_cast<char>(kErrorTag));
      AppendVarint(framing, entry.fields.error.size());
      framing.append(entry.fields.error);
    }
    if (entry.fields.status != 0) {
      framing.push_back(static_cast<char>(kStatusTag));
      AppendVarint(framing, Int32Varint(entry.fields.status));
    }
    pieces->size += FieldSize(keyBytes + FieldSize(valueBytes));
  }
  flushFraming();

  QueryDataWire wire;
  wire.pieces_ = std::move(pieces);
  return wire;
}

}  // namespace ombrel::runtime
