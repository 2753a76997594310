// The MongoDB data source instance: the instance factory that the process
// entry hands to the runtime, the settings it reads, and the health check.
#pragma once

#include <memory>

#include "base/error.h"
#include "model/model.h"
#include "mongo/client.h"
#include "mongo/settings.h"

namespace ombrel::mongo {

// Decodes the JSON settings, the decrypted secure settings and the UID of the
// instance settings (see LoadSettingsFromParts for the rules and errors).
Result<Settings> LoadSettings(const DataSourceInstanceSettings& instanceSettings);

// One configured data source with its connected client. Read-only after
// construction; offers no disposal (a replaced instance keeps its client).
class Datasource : public Instance, public CheckHealthHandler {
 public:
  explicit Datasource(std::shared_ptr<mongo::Client> client) : Client(std::move(client)) {}

  // Pings MongoDB with the request's context: OK "Plugin health check
  // successful", or ERROR with the "invalidUsernameOrPassword" text whatever
  // the cause (the ping error is neither returned nor logged). Never fails.
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override;

  const std::shared_ptr<mongo::Client> Client;
};

// The instance factory: LoadSettings (failure: "error reading settings: <cause>"),
// then NewMongoClient (its failure unchanged), then a new Datasource.
Result<InstancePtr> GetInstance(const DataSourceInstanceSettings& instanceSettings);

}  // namespace ombrel::mongo
