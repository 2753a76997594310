// The plugin executable for the end-to-end benchmark: the same entry as
// ombrel-datasource (runtime, router, MongoDB instance, query execution) but
// with a 1 GiB send limit, and the response limit of the instances set to
// it, so that a million-row result can travel in one response to a host that
// takes it.
#include "base/check.h"
#include "mongo/exec/datasource.h"
#include "runtime/grpc_log.h"
#include "runtime/logger.h"
#include "runtime/manage.h"

int main() {
  constexpr int kLimit = 1 << 30;
  const auto& logger = ombrel::log::Default();
  try {
    ombrel::runtime::RouteGrpcLogs();
    ombrel::datasource::PluginStartOptions options;
    options.GRPCSettings.MaxSendMsgSize = kLimit;
    ombrel::Error err = ombrel::datasource::Manage(
        "corvane-ombrel-datasource",
        [](const ombrel::DataSourceInstanceSettings& s) { return ombrel::mongo::NewInstance(s, kLimit); }, options);
    if (!err.ok()) {
      logger->Error(err.message());
      return 1;
    }
  } catch (const ombrel::ProgrammingError& e) {
    logger->Error(e.what());
    return 2;
  }
  return 0;
}
