/*
 * Reads points in time and durations from text into whole milliseconds, and writes durations back.
 * ReadPairs does the shared work for durations and for the offset after "now", summing number and
 * unit pairs as a double that the callers round. ParseTimePoint tries its forms in a fixed order:
 * now with an offset, plain digits, then a date or RFC 3339 time.
 */
#include "times.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/time.h"

namespace ombrel::querytool {
namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;
constexpr int64_t kMsPerWeek = 7 * kMsPerDay;

// Milliseconds per unit; 0 for an unknown unit.
int64_t UnitMs(std::string_view unit) {
  if (unit == "ms") return 1;
  if (unit == "s") return kMsPerSecond;
  if (unit == "m") return kMsPerMinute;
  if (unit == "h") return kMsPerHour;
  if (unit == "d") return kMsPerDay;
  if (unit == "w") return kMsPerWeek;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads number-unit pairs into ms; false on anything else.
bool ReadPairs(std::string_view text, double& ms) {
  ms = 0;
  size_t pos = 0;
  if (text.empty()) return false;
  // Each round takes one pair: "1h30m" adds 1 * 3600000 and 30 * 60000, giving 5400000. Units may
  // repeat and come in any order.
  while (pos < text.size()) {
    const size_t numStart = pos;
    while (pos < text.size() && (IsDigit(text[pos]) || text[pos] == '.')) ++pos;
    // A sign or a leading space also ends up here, so signs are left to the caller.
    if (pos == numStart) return false;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data() + numStart, text.data() + pos, value);
    // from_chars stops at a second dot, so "1.2.3" leaves end short and is refused.
    if (ec != std::errc() || end != text.data() + pos) return false;
    const size_t unitStart = pos;
    while (pos < text.size() && !IsDigit(text[pos]) && text[pos] != '.') ++pos;
    std::string_view unit = text.substr(unitStart, pos - unitStart);
    // A bare number says no unit: only 0 is accepted so.
    if (unit.empty()) {
      // The 0 must be the whole text: "1h0" is refused.
      if (numStart != 0 || pos != text.size() || value != 0) return false;
      unit = "ms";
    }
    const int64_t per = UnitMs(unit);
    if (per == 0) return false;
    ms += value * static_cast<double>(per);
  }
  // The bound lies just under 2^53, so a double still tells whole milliseconds apart and the
  // callers' llround fits an int64.
  return std::isfinite(ms) && ms < 9.0e15;
}

}  // namespace

Result<int64_t> ParseTimePoint(std::string_view text, int64_t nowMs) {
  auto bad = [&] {
    return Error::New("time \"" + std::string(text) +
                      "\": want now, now-6h (units ms s m h d w), an RFC 3339 time such as 2024-05-01T10:00:00Z, "
                      "a date such as 2024-05-01, or milliseconds since the epoch");
  };
  if (text.starts_with("now")) {
    std::string_view rest = text.substr(3);
    if (rest.empty()) return nowMs;
    if (rest[0] != '-' && rest[0] != '+') return bad();
    double ms = 0;
    if (!ReadPairs(rest.substr(1), ms)) return bad();
    const int64_t delta = static_cast<int64_t>(std::llround(ms));
    return rest[0] == '-' ? nowMs - delta : nowMs + delta;
  }
  // Digits alone are always milliseconds, so "2024" is about two seconds after the epoch and not a
  // year. This has to come before the length test below, which would take ten digits for a date.
  if (!text.empty() && IsDigit(text[0]) && text.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size()) return bad();
    return ms;
  }
  std::string full(text);
  // Ten characters are taken as a date, which then means midnight UTC.
  if (text.size() == 10) full += "T00:00:00Z";
  auto instant = ParseRfc3339(full);
  if (!instant.ok()) return bad();
  return instant->UnixMillisFloor();
}

Result<int64_t> ParseDuration(std::string_view text) {
  double ms = 0;
  if (!ReadPairs(text, ms)) {
    return Error::New("duration \"" + std::string(text) + "\": want a number and a unit, such as 500ms, 30s, 5m, "
                      "1h30m, 2d or 1w");
  }
  // Rounds to the nearest millisecond, halves away from zero: "1.5s" gives 1500 and "0.5ms" gives
  // 1.
  return static_cast<int64_t>(std::llround(ms));
}

std::string FormatDuration(int64_t ms) {
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out += '-';
    ms = -ms;
  }
  for (auto [per, unit] : {std::pair{kMsPerDay, "d"}, std::pair{kMsPerHour, "h"}, std::pair{kMsPerMinute, "m"},
                           std::pair{kMsPerSecond, "s"}, std::pair{int64_t{1}, "ms"}}) {
    // Units that come to zero are left out, so 86400500 gives "1d500ms". Days are the largest unit
    // written: a week reads "7d".
    if (ms >= per) {
      out += std::to_string(ms / per) + unit;
      ms %= per;
    }
  }
  return out;
}

}  // namespace ombrel::querytool
