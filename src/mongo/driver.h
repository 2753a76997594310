// Process-wide set-up of the MongoDB C driver: its one-time initialisation and
// the route of its own log output. The driver would print plain text on
// standard error, which the host would take for broken JSON log records, so
// its messages go to a sink instead; without a sink they are dropped.
#pragma once

#include <functional>
#include <string_view>

namespace ombrel::mongo {

enum class DriverLogLevel { kTrace, kDebug, kInfo, kWarn, kError };

// Receives (level, domain, message) for each driver log message. Driver
// "warning" and "message" levels map to kDebug, so that routine notes (a
// server that lacks a command, for instance) stay quiet at the default level;
// "critical" and "error" map to kError; "info" to kDebug; "debug" and "trace"
// to kTrace. The sink may be called from driver threads.
using DriverLogSink = std::function<void(DriverLogLevel, std::string_view, std::string_view)>;

// Initialises the driver once (idempotent, thread-safe) and installs the log
// route. Every entry point of this library that reaches the driver calls it;
// the first data source to connect pays for it (TLS library set-up, the
// driver's counters and metadata), never the process's start.
void InitDriver();

// Installs the log route if need be and replaces the sink (an empty function
// drops the messages). Does not initialise the driver. Thread-safe.
void SetDriverLogSink(DriverLogSink sink);

}  // namespace ombrel::mongo
