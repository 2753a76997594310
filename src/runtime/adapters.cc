/*
 * Answers the plugin's gRPC calls by converting each request to the SDK's types, running the
 * matching handler and converting its result or error back. The method bodies run inside
 * GuardHandler, and those that reach a handler first build its context with prologue. QueryData
 * takes a path of its own: it uses the callback API, runs on a thread per call, and replies with a
 * QueryDataWire that shares the Arrow buffers instead of a protobuf message. A shared count of
 * those threads lets the adapter's destructor wait for them.
 */
#include "runtime/adapters.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/check.h"
#include "base/utf8.h"
#include "runtime/call_context.h"
#include "runtime/convert.h"
#include "runtime/grpc_tracing.h"
#include "encode/arrow.h"
#include "runtime/handler_boundary.h"
#include "runtime/logger.h"

namespace ombrel::runtime {
namespace {

const char* const kNotImplemented = "not implemented";

grpc::Status notImplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNotImplemented); }

// The call's context (of the sync or the callback API): cancellation,
// deadline, tenant and, while tracing is on, the call's server span.
Context prologue(grpc::ServerContextBase* server) {
  // The tenant comes from the call's metadata and is added before the span, so both are in the one
  // context the handler sees.
  Context ctx = WithTenantFromMetadata(CallContext(server), *server);
  if (std::shared_ptr<tracing::Span> span = ServerSpan(server)) ctx = ctx.WithSpan(std::move(span));
  return ctx;
}

pluginv2::CheckHealthResponse::HealthStatus healthStatusToProto(HealthStatus s) {
  switch (s) {
    case HealthStatus::Unknown:
      return pluginv2::CheckHealthResponse::UNKNOWN;
    case HealthStatus::Ok:
      return pluginv2::CheckHealthResponse::OK;
    case HealthStatus::Error:
      return pluginv2::CheckHealthResponse::ERROR;
  }
  // The switch has no default, so this is reached only by a number outside the enum, for example
  // one made by a cast.
  Panic("unsupported protobuf health status type in sdk");
}

}  // namespace

// Uses the rpc code found by walking the error with Any; the callback reports true once it holds a
// non-zero code. The message is that of the outer error, whichever error gave the code.
grpc::Status GrpcStatusFromError(const Error& err) {
  int code = 0;
  err.Any([&](const Error& e) {
    code = e.rpc_code();
    return code != 0;
  });
  // Only 1 to 16 name a failure in gRPC. Zero would mean OK and turn the error into a success, so
  // it becomes UNKNOWN, as do negative codes and, say, 17.
  if (code <= 0 || code > grpc::StatusCode::UNAUTHENTICATED) code = grpc::StatusCode::UNKNOWN;
  return grpc::Status(static_cast<grpc::StatusCode>(code), err.message());
}

// The pieces of a wire message, in order: spans of the framing text or
// whole Arrow files.
struct QueryDataWire::Pieces {
  struct Piece {
    size_t file;  // index into files, or kFraming
    // Offsets rather than pointers, because framing reallocates while it grows and would leave
    // pointers dangling.
    size_t offset;
    size_t length;
  };
  // The largest size_t, which can't be an index into files.
  static constexpr size_t kFraming = ~size_t{0};

  std::string framing;
  std::vector<arrowipc::Buffer> files;
  std::vector<Piece> list;
  // The length of the whole message, added up entry by entry from computed sizes, not from the
  // list.
  size_t size = 0;

  std::string_view view(const Piece& p) const {
    // The view points into framing, so it is valid only once framing has stopped growing and while
    // the Pieces live. For a file the whole buffer is returned and offset and length aren't
    // consulted.
    if (p.file == kFraming) return std::string_view(framing).substr(p.offset, p.length);
    return files[p.file].view();
  }
};

namespace {

// Arrow files up to this size are copied into the framing text: a slice of
// their own would cost more than the copy.
constexpr size_t kInlineFileBytes = 16 * 1024;

// Protobuf's wire types and the tags of the fields written here.
constexpr uint8_t kLengthDelimited = 2;
// Tag(2, 2) is 2 * 8 + 2 = 18 and Tag(4, 0) is 32. The result is a single byte only for field
// numbers up to 15; from 16 on a tag takes more bytes, which neither this nor FieldSize handles.
constexpr uint8_t Tag(int field, uint8_t wireType) { return static_cast<uint8_t>(field << 3 | wireType); }
constexpr uint8_t kResponsesTag = Tag(1, kLengthDelimited);  // QueryDataResponse.responses (map entry)
constexpr uint8_t kMapKeyTag = Tag(1, kLengthDelimited);
constexpr uint8_t kMapValueTag = Tag(2, kLengthDelimited);
constexpr uint8_t kFramesTag = Tag(1, kLengthDelimited);  // DataResponse.frames
constexpr uint8_t kErrorTag = Tag(2, kLengthDelimited);   // DataResponse.error
constexpr uint8_t kStatusTag = Tag(4, 0);                 // DataResponse.status (int32 varint)

// Writes seven bits per byte, lowest first, with the top bit set on each byte but the last. 300
// gives 0xAC 0x02: its low seven bits are 0x2C, plus 0x80, and 300 >> 7 is 2.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Has to agree with AppendVarint, since lengths are written before the bytes they count. 0 and 127
// take one byte, 128 takes two.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Size of a length-delimited field holding n bytes.
size_t FieldSize(size_t n) { return 1 + VarintSize(n) + n; }

// One entry of the map, its frames already encoded.
struct Entry {
  std::vector<arrowipc::Buffer> files;
  std::string error;
  int32_t status = 0;

  // Counts each file with its tag and length. A file of 16384 bytes adds 1 + 3 + 16384 = 16388.
  size_t framesBytes() const {
    size_t n = 0;
    for (const arrowipc::Buffer& f : files) n += FieldSize(f.size());
    return n;
  }
  // Mirrors what QueryDataResponseToWire writes for the value and has to change together with it.
  // With no frames, the error "boom" and status 500 it gives (1 + 1 + 4) + (1 + 2) = 9. A negative
  // status takes ten varint bytes.
  size_t valueBytes() const {
    size_t n = framesBytes();
    if (!error.empty()) n += FieldSize(error.size());
    // An int32 is sign-extended to 64 bits on the wire.
    if (status != 0) n += 1 + VarintSize(static_cast<uint64_t>(static_cast<int64_t>(status)));
    return n;
  }
};

Entry wireEntry(std::vector<arrowipc::Buffer> files, const DataResponse& dr) {
  Entry e;
  e.files = std::move(files);
  // A string field: a strict reader refuses the whole message for one
  // invalid byte (an error may quote the user's query text).
  if (!dr.Error.ok()) e.error = ToValidUTF8(dr.Error.message());
  // Without a status the field stays 0, which is then left out of the message.
  if (std::optional<Status> status = responseStatus(dr)) e.status = status->value;
  return e;
}

}  // namespace

// A default-constructed wire has no pieces and counts as the empty message, here and in the two
// methods below.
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
    // Skipped before the owner is allocated, as an empty view needs no slice.
    if (bytes.empty()) continue;
    // Each slice holds a share of the pieces, dropped when gRPC is done with it.
    auto* owner = new std::shared_ptr<const Pieces>(pieces_);
    // The constructor takes a non-const pointer, hence the cast; the bytes are still shared with
    // other copies and must not be written. The callback frees the heap-held share when the
    // slice's last reference is dropped.
    slices.emplace_back(const_cast<char*>(bytes.data()), bytes.size(),
                        [](void* o) { delete static_cast<std::shared_ptr<const Pieces>*>(o); }, owner);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// Encodes one entry at a time, because its sizes must be known before its first byte is written.
// For refId "A" with no frames, the error "boom" and status 500, the key field is 3 bytes, the
// value 9 and its field 11, so the entry's length is 14 and it takes 16 bytes in all. The entries
// come out in the iteration order of Responses, which has to be ascending by refId.
Result<QueryDataWire> QueryDataResponseToWire(QueryDataResponse&& resp, size_t maxBytes) {
  auto pieces = std::make_shared<QueryDataWire::Pieces>();
  std::string& framing = pieces->framing;
  size_t framingStart = 0;  // where the framing not yet listed as a piece begins
  // Lists the framing written since the last flush as one piece and adds nothing when there is
  // none. Needed before each file that gets its own piece, and once at the end.
  auto flushFraming = [&] {
    if (framing.size() > framingStart) {
      pieces->list.push_back({QueryDataWire::Pieces::kFraming, framingStart, framing.size() - framingStart});
    }
    framingStart = framing.size();
  };

  for (auto& [refId, dr] : resp.Responses) {
    std::vector<arrowipc::Buffer> files;
    files.reserve(dr.Frames.size());
    for (Frame& f : dr.Frames) {
      // Has to happen before the frame is encoded, since the finished file is not changed
      // afterwards.
      if (f.RefID.empty()) f.RefID = refId;
      OMBREL_ASSIGN_OR_RETURN(arrowipc::Buffer file, MarshalArrowBuffer(std::move(f)));
      // Drops what is left of the moved-from frame now, so that its memory isn't held while the
      // following frames are encoded.
      f = Frame();
      files.push_back(std::move(file));
    }
    dr.Frames.clear();
    Entry entry = wireEntry(std::move(files), dr);

    const size_t keyBytes = FieldSize(refId.size());
    // Reads entry by reference, so it measures what entry holds at the time of the call.
    auto entryBytes = [&] { return FieldSize(keyBytes + FieldSize(entry.valueBytes())); };
    // pieces->size covers the entries before this one. A message of exactly maxBytes still fits.
    if (pieces->size + entryBytes() > maxBytes) {
      const size_t frameBytes = entry.framesBytes();
      DataResponse tooLarge;
      tooLarge.Error = Error::New("response too large: " + std::to_string(frameBytes) + " bytes of frames for refId " +
                                  refId + ", more than one gRPC message of at most " + std::to_string(maxBytes) +
                                  " bytes can carry");
      entry = wireEntry({}, tooLarge);
    }

    // Measured here, after the limit check, because that check may have replaced the entry.
    const size_t valueBytes = entry.valueBytes();
    framing.push_back(static_cast<char>(kResponsesTag));
    // The length covers the key field and the value field with their own tags and lengths. In the
    // example above the bytes up to the value are 0x0A 0x0E, 0x0A 0x01 'A', 0x12 0x09.
    AppendVarint(framing, keyBytes + FieldSize(valueBytes));
    framing.push_back(static_cast<char>(kMapKeyTag));
    AppendVarint(framing, refId.size());
    framing.append(refId);
    framing.push_back(static_cast<char>(kMapValueTag));
    AppendVarint(framing, valueBytes);
    for (arrowipc::Buffer& file : entry.files) {
      framing.push_back(static_cast<char>(kFramesTag));
      AppendVarint(framing, file.size());
      // A file of exactly 16384 bytes is still copied; a larger one becomes a piece that keeps its
      // own buffer.
      if (file.size() <= kInlineFileBytes) {
        framing.append(file.view());
        continue;
      }
      // The tag and length just written must come before the file in the list, so they are flushed
      // first.
      flushFraming();
      // The index is the position the file is about to take, and its size is read before the move;
      // pushing the file first would make both wrong.
      pieces->list.push_back({pieces->files.size(), 0, file.size()});
      pieces->files.push_back(std::move(file));
    }
    if (!entry.error.empty()) {
      framing.push_back(static_cast<char>(kErrorTag));
      AppendVarint(framing, entry.error.size());
      framing.append(entry.error);
    }
    if (entry.status != 0) {
      framing.push_back(static_cast<char>(kStatusTag));
      AppendVarint(framing, static_cast<uint64_t>(static_cast<int64_t>(entry.status)));
    }
    // The same sum as the bytes just appended, tag and length included, so that size stays equal
    // to the total of the listed pieces.
    pieces->size += FieldSize(keyBytes + FieldSize(valueBytes));
  }
  // Error and status fields, and any inlined files, after the last separate piece are not listed
  // yet.
  flushFraming();

  QueryDataWire wire;
  wire.pieces_ = std::move(pieces);
  return wire;
}

// The threads that run QueryData calls: a count the adapter's destruction
// waits on.
struct dataSDKAdapter::Workers {
  std::mutex mu;
  std::condition_variable idle;
  // Guarded by mu, like the waiting on idle.
  int running = 0;

  void Add() {
    std::lock_guard<std::mutex> lock(mu);
    ++running;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu);
    if (--running == 0) idle.notify_all();
  }
};

dataSDKAdapter::dataSDKAdapter(std::shared_ptr<QueryDataHandler> handler)
    : queryDataHandler(std::move(handler)), workers_(std::make_shared<Workers>()) {
  // Checks the member, because the parameter has already been moved from.
  OMBREL_CHECK(queryDataHandler != nullptr, "dataSDKAdapter: QueryDataHandler cannot be nil");
  // The service has one method, QueryData.
  MarkMethodCallback(0, new grpc::internal::CallbackUnaryHandler<pluginv2::QueryDataRequest, QueryDataWire>(
                            [this](grpc::CallbackServerContext* server, const pluginv2::QueryDataRequest* request,
                                   QueryDataWire* response) { return startQueryData(server, request, response); }));
}

// Blocks until the running QueryData threads have reported Done, so a handler that doesn't return
// holds up the destruction.
dataSDKAdapter::~dataSDKAdapter() {
  std::unique_lock<std::mutex> lock(workers_->mu);
  workers_->idle.wait(lock, [&] { return workers_->running == 0; });
}

namespace {

// The body of one QueryData call, run on its worker thread. It fills response only on success; a
// handler or encoding error becomes the returned status and leaves response as it was.
grpc::Status queryData(QueryDataHandler& handler, grpc::CallbackServerContext* server,
                       const pluginv2::QueryDataRequest& request, QueryDataWire* response) {
  return GuardHandler("QueryData", [&] {
    Context ctx = prologue(server);
    QueryDataRequest req = QueryDataRequestFromProto(request);
    // The headers are read from the converted request, so they can be added only after the
    // conversion.
    ctx = WithForwardedHeaders(ctx, req.GetHTTPHeaders());
    Result<QueryDataResponse> resp = handler.QueryData(ctx, req);
    if (!resp.ok()) return GrpcStatusFromError(resp.error());
    // Run in a lambda called on the spot, so that the span ends with the encoding and doesn't
    // cover the rest of the call. The conversion consumes the frames of resp.
    Result<QueryDataWire> wire = [&] {
      tracing::ScopedSpan encode(ctx.Span(), "arrow.encode");
      Result<QueryDataWire> converted = QueryDataResponseToWire(std::move(*resp));
      encode.Fail(converted.error());
      return converted;
    }();
    if (!wire.ok()) return GrpcStatusFromError(wire.error());
    *response = std::move(*wire);
    return grpc::Status::OK;
  });
}

}  // namespace

// Returns as soon as the thread is started, so a slow handler doesn't occupy a gRPC callback
// thread. The reactor is finished exactly once, by the worker or, if no thread could be started,
// by the catch block.
grpc::ServerUnaryReactor* dataSDKAdapter::startQueryData(grpc::CallbackServerContext* server,
                                                         const pluginv2::QueryDataRequest* request,
                                                         QueryDataWire* response) {
  grpc::ServerUnaryReactor* reactor = server->DefaultReactor();
  // Counted before the thread exists; counting inside it would let the destructor see zero while a
  // call is about to start.
  workers_->Add();
  try {
    // The thread holds its own shares of the handler and the workers instead of this. The server,
    // request, response and reactor pointers belong to gRPC and may be used only until Finish.
    std::thread([handler = queryDataHandler, workers = workers_, server, request, response, reactor] {
      {
        grpc::Status status = queryData(*handler, server, *request, response);
        reactor->Finish(status);
      }
      // Comes last, after Finish and after the status is gone, since the destructor may return as
      // soon as the count is zero.
      workers->Done();
    }).detach();
  } catch (const std::exception& e) {
    // The thread's constructor threw, so its body never ran: this undoes the Add and the call is
    // finished here. Exceptions thrown inside a started thread don't arrive here.
    workers_->Done();
    log::Default()->Error("handler failed", {"method", "QueryData", "error", e.what()});
    reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "internal error"));
  }
  return reactor;
}

grpc::Status diagnosticsSDKAdapter::CheckHealth(grpc::ServerContext* server,
                                                const pluginv2::CheckHealthRequest* request,
                                                pluginv2::CheckHealthResponse* response) {
  return GuardHandler("CheckHealth", [&] {
    // A plugin without a health handler reports itself healthy, before any context is built.
    if (!checkHealthHandler) {
      response->set_status(pluginv2::CheckHealthResponse::OK);
      return grpc::Status::OK;
    }
    Context ctx = prologue(server);
    CheckHealthRequest req = CheckHealthRequestFromProto(*request);
    ctx = WithForwardedHeaders(ctx, req.GetHTTPHeaders());
    Result<CheckHealthResult> res = checkHealthHandler->CheckHealth(ctx, req);
    // Only a failed check becomes a gRPC error. An unhealthy result is a successful call whose
    // status field says so.
    if (!res.ok()) return GrpcStatusFromError(res.error());
    response->set_status(healthStatusToProto(res->Status));
    response->set_message(ToValidUTF8(res->Message));
    response->set_jsondetails(res->JSONDetails);
    return grpc::Status::OK;
  });
}

grpc::Status diagnosticsSDKAdapter::CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                                                   pluginv2::CollectMetricsResponse* response) {
  return GuardHandler("CollectMetrics", [&] {
    Result<std::vector<metrics::MetricFamily>> families = metricGatherer->Gather();
    if (!families.ok()) return GrpcStatusFromError(families.error());
    // The families are appended one after another to a single text, which is set only when
    // gathering succeeded.
    std::string text;
    for (const auto& family : *families) metrics::WriteText(text, family);
    response->mutable_metrics()->set_prometheus(std::move(text));
    return grpc::Status::OK;
  });
}

grpc::Status resourceSDKAdapter::CallResource(grpc::ServerContext* server,
                                              const pluginv2::CallResourceRequest* request,
                                              grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return GuardHandler("CallResource", [&] {
    auto send = [writer](const CallResourceResponse& resp) -> Error {
      // Write returns false once the stream can take no more messages; the error tells the handler
      // to stop sending.
      if (!writer->Write(CallResourceResponseToProto(resp))) return Error::New(kStreamClosedMessage);
      return Error();
    };
    if (!callResourceHandler) {
      // With no handler the caller gets an ordinary resource response with the HTTP status 501 and
      // no headers or body, not an UNIMPLEMENTED gRPC status.
      Error err = send(CallResourceResponse{501, {}, {}});
      return err.ok() ? grpc::Status::OK : GrpcStatusFromError(err);
    }
    Context ctx = prologue(server);
    CallResourceRequest req = CallResourceRequestFromProto(*request);
    ctx = WithForwardedHeaders(ctx, req.GetHTTPHeaders());
    callResourceResponseSenderFunc sender(send);
    // Responses go out while the handler runs, so an error returned afterwards changes only the
    // final status, not what was already written.
    Error err = callResourceHandler->CallResource(ctx, req, sender);
    return err.ok() ? grpc::Status::OK : GrpcStatusFromError(err);
  });
}

grpc::Status streamSDKAdapter::SubscribeStream(grpc::ServerContext* server,
                                               const pluginv2::SubscribeStreamRequest* request,
                                               pluginv2::SubscribeStreamResponse* response) {
  return GuardHandler("SubscribeStream", [&] {
    if (!streamHandler) return notImplemented();
    Context ctx = prologue(server);
    Result<SubscribeStreamResponse> resp =
        streamHandler->SubscribeStream(ctx, SubscribeStreamRequestFromProto(*request));
    if (!resp.ok()) return GrpcStatusFromError(resp.error());
    // Unknown numbers pass through: proto3 enums are open.
    response->set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(resp->Status));
    // Initial data is optional; without it the field stays unset.
    if (resp->InitialData) response->set_data(resp->InitialData->Data());
    return grpc::Status::OK;
  });
}

grpc::Status streamSDKAdapter::PublishStream(grpc::ServerContext* server,
                                             const pluginv2::PublishStreamRequest* request,
                                             pluginv2::PublishStreamResponse* response) {
  return GuardHandler("PublishStream", [&] {
    if (!streamHandler) return notImplemented();
    Context ctx = prologue(server);
    Result<PublishStreamResponse> resp = streamHandler->PublishStream(ctx, PublishStreamRequestFromProto(*request));
    if (!resp.ok()) return GrpcStatusFromError(resp.error());
    // Cast without a check, as in SubscribeStream, so numbers the enum doesn't name are passed on.
    response->set_status(static_cast<pluginv2::PublishStreamResponse::Status>(resp->Status));
    response->set_data(resp->Data);
    return grpc::Status::OK;
  });
}

grpc::Status streamSDKAdapter::RunStream(grpc::ServerContext* server, const pluginv2::RunStreamRequest* request,
                                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  return GuardHandler("RunStream", [&] {
    if (!streamHandler) return notImplemented();
    Context ctx = prologue(server);
    // Both objects live on this stack frame and use gRPC's writer, so the handler must not keep
    // the sender after RunStream returns.
    runStreamServer packets(writer);
    StreamSender sender(&packets);
    Error err = streamHandler->RunStream(ctx, RunStreamRequestFromProto(*request), sender);
    return err.ok() ? grpc::Status::OK : GrpcStatusFromError(err);
  });
}

// Forwards one packet's data to the client. A refused write is returned as an error, so a
// handler's loop can end when the stream has closed.
Error runStreamServer::Send(const StreamPacket& packet) {
  pluginv2::StreamPacket wire;
  wire.set_data(packet.Data);
  if (!protoSrv->Write(wire)) return Error::New(kStreamClosedMessage);
  return Error();
}

}  // namespace ombrel::runtime
