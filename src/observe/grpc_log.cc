/*
 * Hands each message from gRPC core's log hook to one shared JSON logger, translating the severity
 * and adding the source file and line as pairs.
 */
#include "observe/grpc_log.h"

#include <grpc/support/log.h>

#include <memory>
#include <mutex>

#include "observe/logger.h"

namespace ombrel::runtime {
namespace {

const std::shared_ptr<log::JsonLogger>& grpcLogger() {
  static const std::shared_ptr<log::JsonLogger> logger = [] {
    log::JsonLogger::Options options;
    options.name = "grpc";
    options.level = log::Level::Debug;
    return std::make_shared<log::JsonLogger>(options);
  }();
  return logger;
}

void forward(gpr_log_func_args* args) {
  // A severity outside the three cases below stays Error.
  log::Level level = log::Level::Error;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: level = log::Level::Debug; break;
    case GPR_LOG_SEVERITY_INFO: level = log::Level::Info; break;
    case GPR_LOG_SEVERITY_ERROR: level = log::Level::Error; break;
  }
  grpcLogger()->Log(level, args->message ? args->message : "",
                    {"file", args->file ? args->file : "", "line", args->line});
}

}  // namespace

void RouteGrpcLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Built before the hook is set, so descriptor 2 is already duplicated by now and not at the
    // first gRPC message.
    grpcLogger();
    gpr_set_log_function(forward);
  });
}

}  // namespace ombrel::runtime
