#include "mongo/exec/datasource.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encode/arrow.h"
#include "frame/meta.h"
#include "model/result_memory.h"
#include "mongo/exec/query.h"
#include "mongo/messages.h"

namespace ombrel::mongo {
namespace {

// Allowances for what is not column data: the file's magic, schema message,
// record-batch header, footer and frame metadata; and per field its schema
// entry with its metadata. Generous: the check is meant to catch results far
// beyond the limit, not to weigh bytes.
constexpr size_t kFrameOverhead = 1024;
constexpr size_t kFieldOverhead = 256;

}  // namespace

Result<Settings> LoadSettings(const DataSourceInstanceSettings& instanceSettings) {
  return LoadSettingsFromParts(instanceSettings.JSONData, instanceSettings.DecryptedSecureJSONData.get(),
                               instanceSettings.UID);
}

size_t encodedSizeEstimate(const Frames& frames) {
  size_t total = 0;
  for (const Frame& frame : frames) {
    total += kFrameOverhead;
    if (frame.Meta) total += frame.Meta->ExecutedQueryString.size();
    std::vector<arrowipc::ColumnShape> shapes = arrow_internal::columnShapes(frame);
    for (size_t fieldIdx = 0; fieldIdx < frame.Fields.size(); ++fieldIdx) {
      const Field& field = frame.Fields[fieldIdx];
      total += kFieldOverhead + field.Name.size();
      Result<arrow_internal::ArrowType> type = arrow_internal::fieldToArrow(field);
      if (!type.ok() || fieldIdx >= shapes.size()) continue;
      total += static_cast<size_t>(arrowipc::ColumnBodyBytes(type->type, shapes[fieldIdx]));
    }
  }
  return total;
}

Result<CheckHealthResult> Datasource::CheckHealth(const Context& ctx, const CheckHealthRequest&) {
  CheckHealthResult result;
  if (Error err = Client->Ping(ctx); !err.ok()) {
    // The ping names the cause where it can tell it (the server cannot be
    // reached, its name not resolved, the TLS handshake failed, no server
    // selected, the credentials refused); any other failure reads as refused
    // credentials. The driver's own text is never shown.
    result.Status = HealthStatus::Error;
    result.Message = IsMessageError(err) ? err.message() : MessageText(kInvalidUsernameOrPassword);
    return result;
  }
  result.Status = HealthStatus::Ok;
  result.Message = "Plugin health check successful";
  return result;
}

Result<QueryDataResponse> Datasource::QueryData(const Context& ctx, const QueryDataRequest& req) {
  QueryDataResponse response;
  std::map<std::string, size_t> sizes;  // refId -> estimated bytes of its frames
  size_t total = 0;
  const Query query(logger_, parsed_.get());
  ResultMemoryShare* share = ctx.ResultMemory().get();
  std::map<std::string, size_t> held;  // refId -> bytes its response holds
  for (const DataQuery& q : req.Queries) {
    QueryResult result = query.Exec(*Client, ctx, q);
    size_t size = encodedSizeEstimate(result.Frames);
    auto previous = sizes.find(q.RefID);
    size_t others = total - (previous == sizes.end() ? 0 : previous->second);
    if (others + size > maxResponseBytes_) {
      std::string executed;
      if (!result.Frames.empty() && result.Frames[0].Meta) executed = result.Frames[0].Meta->ExecutedQueryString;
      Error err = Error::New(runtime::ResultTooLargeMessage(size, maxResponseBytes_));
      result.Frames.clear();
      result.Frames.push_back(errorFrame(executed));
      result.Error = err;
      size = encodedSizeEstimate(result.Frames);
    }
    total = others + size;
    sizes[q.RefID] = size;
    DataResponse& entry = response.Responses[q.RefID];
    entry = DataResponse{};
    entry.Frames = std::move(result.Frames);
    entry.Error = std::move(result.Error);
    if (share) {
      // The share reserved room to finish the result; from now on it holds
      // what the response's frames hold, and room for the Arrow buffers
      // their encoding writes anew (at most the files' size).
      size_t frameBytes = size;
      for (const Frame& f : entry.Frames) {
        for (const Field& field : f.Fields) frameBytes += field.vector().HeldBytes();
      }
      held[q.RefID] = frameBytes;
      size_t all = 0;
      for (const auto& [refId, bytes] : held) all += bytes;
      if (all < share->bytes()) (void)share->Resize(all, ctx);
    }
  }
  return response;
}

Result<size_t> MaxResponseBytes(const char* value) {
  if (value == nullptr || *value == '\0') return runtime::kMaxWireMessageBytes;
  const std::string_view text(value);
  size_t bytes = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) return runtime::kMaxWireMessageBytes;
  if (ec != std::errc() || end != text.data() + text.size() || bytes == 0) {
    return Error::New(std::string(kMaxResponseBytesEnv) + " must be a positive number of bytes, not \"" +
                      std::string(text) + "\"");
  }
  return std::min(bytes, runtime::kMaxWireMessageBytes);
}

Result<InstancePtr> GetInstance(const DataSourceInstanceSettings& instanceSettings) {
  OMBREL_ASSIGN_OR_RETURN(const size_t limit, MaxResponseBytes(std::getenv(kMaxResponseBytesEnv)));
  return NewInstance(instanceSettings, limit);
}

Result<InstancePtr> NewInstance(const DataSourceInstanceSettings& instanceSettings, size_t maxResponseBytes) {
  auto settings = LoadSettings(instanceSettings);
  if (!settings.ok()) return Error::WithCause("error reading settings: " + settings.error().message(), settings.error());
  OMBREL_ASSIGN_OR_RETURN(std::unique_ptr<mongo::Client> client, NewMongoClient(*settings));
  return InstancePtr(
      std::make_shared<Datasource>(std::shared_ptr<mongo::Client>(std::move(client)), maxResponseBytes));
}

}  // namespace ombrel::mongo
