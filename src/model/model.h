// The request model that handlers see: plain records for the plugin context,
// settings, queries, requests and responses, with times as instants, durations
// as nanosecond counts, JSON as raw bytes, and HTTP headers behind accessors;
// the four handler interfaces; and the mapping of errors to HTTP statuses.
// Nothing here knows about the wire (see rpc/convert.h for that).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "encode/frame_json.h"
#include "frame/frame.h"
#include "model/context.h"

namespace ombrel {

// Signed 64-bit nanoseconds.
using Duration = std::chrono::nanoseconds;

struct User {
  std::string Login;
  std::string Name;
  std::string Email;
  std::string Role;
};

struct AppInstanceSettings {
  std::string JSONData;
  std::shared_ptr<const std::map<std::string, std::string>> DecryptedSecureJSONData;
  Instant Updated;
};

struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID;
  std::string Type;
  std::string Name;
  std::string URL;
  std::string User;
  std::string Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string JSONData;
  // Absent when the wire message had no secure map; a present map may be empty.
  std::shared_ptr<const std::map<std::string, std::string>> DecryptedSecureJSONData;
  Instant Updated;
};

// Passed by value; the optional parts are shared and absent when the wire
// message lacked them.
struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID;
  std::shared_ptr<const ombrel::User> User;
  std::shared_ptr<const ombrel::AppInstanceSettings> AppInstanceSettings;
  std::shared_ptr<const ombrel::DataSourceInstanceSettings> DataSourceInstanceSettings;
};

// TimeRange (From, To, Duration()) is shared with the frame metadata.

struct DataQuery {
  std::string RefID;
  std::string QueryType;
  int64_t MaxDataPoints = 0;
  ombrel::Duration Interval{0};
  ombrel::TimeRange TimeRange;
  std::string JSON;
};

// The string-map header accessors of the query and health requests. Keys
// "http_<Name>" are forwarded HTTP headers; "Authorization", "X-Id-Token" and
// "Cookie" (in any canonical spelling) are taken as they are.
class StringMapHeaders {
 public:
  std::optional<std::map<std::string, std::string>> Headers;

  // Stores value under "http_" + name (creating the map if absent).
  void SetHTTPHeader(const std::string& name, const std::string& value);
  // Removes the first entry whose canonical key is the canonical name or the
  // canonical form of "http_" + name.
  void DeleteHTTPHeader(const std::string& name);
  HTTPHeaders GetHTTPHeaders() const;
  // The first value under the canonical name, or empty.
  std::string GetHTTPHeader(const std::string& name) const;
};

struct QueryDataRequest : StringMapHeaders {
  ombrel::PluginContext PluginContext;
  std::vector<DataQuery> Queries;
};

// An HTTP status code.
struct Status {
  int value = 0;
  bool IsValid() const { return value >= 100 && value < 600; }
  // The standard reason phrase, or "Internal Server Error" for a code without one.
  std::string String() const;
  friend bool operator==(Status a, Status b) { return a.value == b.value; }
};

struct DataResponse {
  ombrel::Frames Frames;
  ombrel::Error Error;
  ombrel::Status Status;
};

using Responses = std::map<std::string, DataResponse>;

struct QueryDataResponse {
  ombrel::Responses Responses;
};

struct CheckHealthRequest : StringMapHeaders {
  ombrel::PluginContext PluginContext;
};

enum class HealthStatus : int { Unknown = 0, Ok = 1, Error = 2 };
// "UNKNOWN", "OK", "ERROR", or the decimal number for any other value.
std::string String(HealthStatus s);

struct CheckHealthResult {
  HealthStatus Status = HealthStatus::Unknown;
  std::string Message;
  std::string JSONDetails;
};

struct CallResourceRequest {
  ombrel::PluginContext PluginContext;
  std::string Path;
  std::string Method;
  std::string URL;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;

  void SetHTTPHeader(const std::string& name, const std::string& value);
  void DeleteHTTPHeader(const std::string& name);
  HTTPHeaders GetHTTPHeaders() const;
  std::string GetHTTPHeader(const std::string& name) const;
};

struct CallResourceResponse {
  int Status = 0;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
};

class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual Error Send(const CallResourceResponse& resp) = 0;
};

// Adapts a plain function to CallResourceResponseSender.
class callResourceResponseSenderFunc : public CallResourceResponseSender {
 public:
  explicit callResourceResponseSenderFunc(std::function<Error(const CallResourceResponse&)> fn)
      : fn_(std::move(fn)) {}
  Error Send(const CallResourceResponse& resp) override { return fn_(resp); }

 private:
  std::function<Error(const CallResourceResponse&)> fn_;
};

enum class SubscribeStreamStatus : int32_t { Ok = 0, NotFound = 1, PermissionDenied = 2 };
enum class PublishStreamStatus : int32_t { Ok = 0, NotFound = 1, PermissionDenied = 2 };

struct SubscribeStreamRequest {
  ombrel::PluginContext PluginContext;
  std::string Path;
  std::string Data;
};

class InitialData {
 public:
  explicit InitialData(std::string data) : data_(std::move(data)) {}
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

struct SubscribeStreamResponse {
  SubscribeStreamStatus Status = SubscribeStreamStatus::Ok;
  std::shared_ptr<const ombrel::InitialData> InitialData;
};

struct PublishStreamRequest {
  ombrel::PluginContext PluginContext;
  std::string Path;
  std::string Data;
};

struct PublishStreamResponse {
  PublishStreamStatus Status = PublishStreamStatus::Ok;
  std::string Data;
};

struct RunStreamRequest {
  ombrel::PluginContext PluginContext;
  std::string Path;
  std::string Data;
};

struct StreamPacket {
  std::string Data;
};

class StreamPacketSender {
 public:
  virtual ~StreamPacketSender() = default;
  virtual Error Send(const StreamPacket& packet) = 0;
};

class StreamSender {
 public:
  explicit StreamSender(StreamPacketSender* packetSender) : packetSender_(packetSender) {}
  // Sends the frame's JSON form (the parts include selects) as one packet;
  // an encoding error is returned and nothing is sent.
  Error SendFrame(const Frame& frame, FrameInclude include);
  // Sends data as one packet if it is valid JSON, else "invalid JSON data".
  Error SendJSON(const std::string& data);
  // Sends data as one packet as it is.
  Error SendBytes(const std::string& data);

 private:
  StreamPacketSender* packetSender_;
};

// Handler interfaces. Each operation takes the call's context first.
class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  virtual Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) = 0;
};

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) = 0;
};

class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  virtual Error CallResource(const Context& ctx, const CallResourceRequest& req,
                             CallResourceResponseSender& sender) = 0;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                          const SubscribeStreamRequest& req) = 0;
  virtual Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req) = 0;
  virtual Error RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) = 0;
};

// A data source instance: anything the instance factory builds. Instances
// take part in routing by also deriving from the handler interfaces above,
// and may offer Dispose by deriving from InstanceDisposer.
class Instance {
 public:
  virtual ~Instance() = default;
};
using InstancePtr = std::shared_ptr<Instance>;

class InstanceDisposer {
 public:
  virtual ~InstanceDisposer() = default;
  virtual void Dispose() = 0;
};

// Builds a data source instance from its settings.
using InstanceFactoryFunc = std::function<Result<InstancePtr>(const DataSourceInstanceSettings&)>;

// The MIME canonical form of a header name: the first letter and every letter
// after a hyphen upper case, the rest lower case; a name with a character not
// allowed in header names is returned unchanged.
std::string CanonicalHeaderKey(const std::string& name);

// The HTTP status for an error: guessErrorStatus on the error, then on each
// wrapped error while the guess is 500.
Status statusFromError(const Error& err);
// The status a response carries when it leaves the plugin, on the wire and
// in its JSON form alike: Status when valid; derived from Error
// (statusFromError) when Status is not valid and there is an error; 200 for 0
// without an error; none for any other invalid value.
std::optional<Status> responseStatus(const DataResponse& resp);
// 504 for a timeout, 401 for permission denied, 502 for a refused connection
// anywhere in the chain, else 500.
Status guessErrorStatus(const Error& err);

}  // namespace ombrel
