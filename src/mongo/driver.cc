#include "mongo/driver.h"

#include <mongoc/mongoc.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace ombrel::mongo {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const DriverLogSink>& sinkSlot() {
  static std::shared_ptr<const DriverLogSink> slot;
  return slot;
}

DriverLogLevel mapLevel(mongoc_log_level_t level) {
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL: return DriverLogLevel::kError;
    case MONGOC_LOG_LEVEL_WARNING:
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO: return DriverLogLevel::kDebug;
    case MONGOC_LOG_LEVEL_DEBUG:
    case MONGOC_LOG_LEVEL_TRACE: return DriverLogLevel::kTrace;
  }
  return DriverLogLevel::kTrace;
}

void handler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  std::shared_ptr<const DriverLogSink> sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink && *sink) (*sink)(mapLevel(level), domain ? domain : "", message ? message : "");
}

// The log route needs none of the driver's initialisation.
void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(handler, nullptr);
    mongoc_log_trace_disable();
  });
}

}  // namespace

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    installHandler();
    // The driver's counters live in a shared-memory file named after the
    // process id; nothing here reads them, a killed process leaves the file
    // behind, and a later process given the same id then warns on standard
    // error, outside the log stream. Plain memory does for us.
    ::setenv("MONGOC_DISABLE_SHM", "1", 1);
    mongoc_init();
  });
}

void SetDriverLogSink(DriverLogSink sink) {
  installHandler();
  auto next = std::make_shared<const DriverLogSink>(std::move(sink));
  std::lock_guard<std::mutex> lock(sinkMutex());
  sinkSlot() = std::move(next);
}

}  // namespace ombrel::mongo
