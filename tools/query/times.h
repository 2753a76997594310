// The time arguments of ombrel-query: points of the dashboard's time range
// and durations.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ombrel::querytool {

// A point in time as milliseconds since the Unix epoch, given as
//   now, now-6h, now+15m, now-7d          relative to nowMs (units: ms s m h d w)
//   2024-05-01T10:00:00Z, ...+02:00       RFC 3339 (fraction optional)
//   2024-05-01                            midnight UTC of that day
//   1714557600000                         milliseconds since the epoch
// Errors name the text and the forms accepted.
Result<int64_t> ParseTimePoint(std::string_view text, int64_t nowMs);

// A duration in milliseconds: one or more number-unit pairs, "500ms", "30s",
// "1m", "1h30m", "2d", "1w" (a number needs its unit, but for 0). Fractions
// are allowed ("1.5h"). Negative durations are refused.
Result<int64_t> ParseDuration(std::string_view text);

// "1h30m", "250ms", "0s": the shortest text ParseDuration reads back.
std::string FormatDuration(int64_t ms);

}  // namespace ombrel::querytool
