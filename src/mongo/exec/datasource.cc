#include "mongo/datasource.h"

#include "mongo/messages.h"

namespace ombrel::mongo {

Result<Settings> LoadSettings(const DataSourceInstanceSettings& instanceSettings) {
  return LoadSettingsFromParts(instanceSettings.JSONData, instanceSettings.DecryptedSecureJSONData.get(),
                               instanceSettings.UID);
}

Result<CheckHealthResult> Datasource::CheckHealth(const Context& ctx, const CheckHealthRequest&) {
  CheckHealthResult result;
  if (Error err = Client->Ping(ctx); !err.ok()) {
    result.Status = HealthStatus::Error;
    result.Message = MessageText(kInvalidUsernameOrPassword);
    return result;
  }
  result.Status = HealthStatus::Ok;
  result.Message = "Plugin health check successful";
  return result;
}

Result<InstancePtr> GetInstance(const DataSourceInstanceSettings& instanceSettings) {
  auto settings = LoadSettings(instanceSettings);
  if (!settings.ok()) return Error::WithCause("error reading settings: " + settings.error().message(), settings.error());
  OMBREL_ASSIGN_OR_RETURN(std::unique_ptr<mongo::Client> client, NewMongoClient(*settings));
  return InstancePtr(std::make_shared<Datasource>(std::shared_ptr<mongo::Client>(std::move(client))));
}

}  // namespace ombrel::mongo
