// The MongoDB data source instance: the instance factory that the process
// entry hands to the runtime, the settings it reads, the health check and
// the data queries.
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "frame/frame.h"
#include "model/model.h"
#include "mongo/client.h"
#include "mongo/exec/query.h"
#include "mongo/settings.h"
#include "observe/logger.h"
#include "rpc/query_data_wire.h"

namespace ombrel::mongo {

// The environment variable through which an operator caps the response size,
// in bytes (a positive decimal number; values beyond the largest message,
// runtime::kMaxWireMessageBytes, count as that). Unset or empty:
// runtime::kMaxWireMessageBytes, which the wire form (rpc/query_data_wire.h)
// guards once more on exact sizes.
inline constexpr const char* kMaxResponseBytesEnv = "CV_PLUGIN_MAX_RESPONSE_BYTES";

// The response limit that kMaxResponseBytesEnv gives when its value is value
// (null: unset), or "CV_PLUGIN_MAX_RESPONSE_BYTES must be a positive number of
// bytes, not \"<value>\"".
Result<size_t> MaxResponseBytes(const char* value);

// Decodes the JSON settings, the decrypted secure settings and the UID of the
// instance settings (see LoadSettingsFromParts for the rules and errors).
Result<Settings> LoadSettings(const DataSourceInstanceSettings& instanceSettings);

// The bytes that frames take at least once encoded as Arrow IPC files: the
// column buffers of every field plus a fixed allowance per frame and field
// for the schema, the metadata and the file framing.
size_t encodedSizeEstimate(const Frames& frames);

// One configured data source with its connected client. Read-only after
// construction; offers no disposal (a replaced instance keeps its client).
class Datasource : public Instance, public CheckHealthHandler, public QueryDataHandler {
 public:
  explicit Datasource(std::shared_ptr<mongo::Client> client, size_t maxResponseBytes = runtime::kMaxWireMessageBytes,
                      std::shared_ptr<log::Logger> logger = log::Default())
      : Client(std::move(client)), maxResponseBytes_(maxResponseBytes), logger_(std::move(logger)) {}

  // Pings MongoDB with the request's context: OK "Plugin health check
  // successful", or ERROR with the "invalidUsernameOrPassword" text whatever
  // the cause (the ping error is neither returned nor logged). Never fails.
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override;

  // Runs the request's queries one after another (see Query::Exec) and keys
  // each result by its refId; a later query with the same refId replaces the
  // earlier result. A failed query gives its error frame and error, never a
  // failed request. A query whose frames would take the response past
  // maxResponseBytes gets, instead of its frames, the error frame and
  // runtime::ResultTooLargeMessage ("result too large: <n> bytes of frames,
  // the response limit is <m> bytes").
  // Never fails.
  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override;

  const std::shared_ptr<mongo::Client> Client;

 private:
  size_t maxResponseBytes_;
  std::shared_ptr<log::Logger> logger_;
  // Reached through a pointer: the instance is read-only, the parses change.
  std::unique_ptr<ParsedQueries> parsed_ = std::make_unique<ParsedQueries>();
};

// The instance factory: the response limit from the environment
// (MaxResponseBytes of kMaxResponseBytesEnv; its error unchanged), then
// LoadSettings (failure: "error reading settings: <cause>"), then
// NewMongoClient (its failure unchanged), then a new Datasource.
Result<InstancePtr> GetInstance(const DataSourceInstanceSettings& instanceSettings);

// GetInstance with the given response limit instead of the environment's.
Result<InstancePtr> NewInstance(const DataSourceInstanceSettings& instanceSettings, size_t maxResponseBytes);

}  // namespace ombrel::mongo
