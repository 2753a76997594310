// The plugin executable for the end-to-end benchmark: the same entry as
// ombrel-datasource (runtime, router, MongoDB instance, query execution),
// whose responses have no size limit of their own (see
// mongo/exec/datasource.h), so that a million-row result travels in one
// response to a host that takes it.
#include "base/check.h"
#include "mongo/exec/datasource.h"
#include "process/allocator.h"
#include "observe/grpc_log.h"
#include "observe/logger.h"
#include "process/manage.h"

int main() {
  const auto& logger = ombrel::log::Default();
  ombrel::runtime::ReturnLargeBlocksToTheSystem();
  try {
    ombrel::runtime::RouteGrpcLogs();
    ombrel::Error err = ombrel::datasource::Manage("corvane-ombrel-datasource", ombrel::mongo::GetInstance, {});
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
