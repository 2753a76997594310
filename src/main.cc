// ombrel-datasource: the process the dashboard host starts.
//
// Flags: -standalone (serve on a TCP address of its own, for development) and
// -debug (with -standalone: record that address beside plugin.json).
//
// Exit status: 0 after the host's Shutdown, after a standalone server's
// SIGINT/SIGTERM (or a set-up failure after the handshake began, which is
// logged); 1 when the magic cookie is missing or when serving returns an error
// (logged as one Error record); 2 on a bad flag (the usage is printed) or a
// programming error (its fixed message logged as one Error record).
#include <exception>

#include "base/check.h"
#include "mongo/driver.h"
#include "mongo/exec/datasource.h"
#include "process/allocator.h"
#include "observe/grpc_log.h"
#include "observe/logger.h"
#include "process/manage.h"
#include "process/standalone.h"

namespace {
constexpr const char* kPluginId = "corvane-ombrel-datasource";
}

int main(int argc, char** argv) {
  // The default logger takes hold of standard error before anything else runs.
  const auto& logger = ombrel::log::Default();
  ombrel::runtime::SetCommandLine(argc, argv);
  ombrel::runtime::ReturnLargeBlocksToTheSystem();
  ombrel::runtime::SkipLockOrderChecks();
  try {
    ombrel::runtime::RouteGrpcLogs();
    // The driver's own messages become log records: errors as errors, the
    // rest at debug level (trace is below what the logger writes).
    ombrel::mongo::SetDriverLogSink(
        [logger](ombrel::mongo::DriverLogLevel level, std::string_view domain, std::string_view message) {
          if (level == ombrel::mongo::DriverLogLevel::kTrace) return;
          const ombrel::log::KeyValues kv = {"domain", domain};
          if (level == ombrel::mongo::DriverLogLevel::kError) {
            logger->Error(message, kv);
          } else {
            logger->Debug(message, kv);
          }
        });
    ombrel::Error err = ombrel::datasource::Manage(kPluginId, ombrel::mongo::GetInstance, {});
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
