/*
 * Turns a level, a message and key/value pairs into one JSON line and writes it to a descriptor.
 * LoggerWrapper passes each call to JsonLogger::Log, which filters by level, takes the time, has
 * Format build the line and gives it to the Sink. Loggers derived through With copy the options
 * and carried pairs but share the Sink, and with it the lock that keeps lines whole. The duplicate
 * of descriptor 2 is made once, so a logger using the default sink must exist before that
 * descriptor is redirected.
 */
#include "observe/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/json_text.h"

namespace ombrel::log {
namespace {

constexpr const char* kWarnUnserializable = "logging contained values that don't serialize to json";

const char* levelName(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::NoLevel:
    case Level::Off: break;
  }
  return "";
}

// Writes exactly two digits, so v must lie in 0 to 99: 7 gives "07".
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// RFC 3339 local time with six fractional digits (truncated).
void appendTimestamp(std::string& out, const struct timespec& now) {
  struct tm tm;
  time_t secs = now.tv_sec;
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(now.tv_nsec / 1000));
  out += buf;
  // Seconds east of UTC. For -12600 the sign is written first, then 12600 / 60 = 210 minutes gives
  // "-03:30". Dropping the sign before dividing keeps both parts positive, as append2 needs.
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  long minutes = offset / 60;
  append2(out, static_cast<int>(minutes / 60));
  out += ':';
  append2(out, static_cast<int>(minutes % 60));
}

// Merges alternating keys and values into members; an odd trailing value
// goes under "EXTRA_VALUE_AT_END".
void mergePairs(std::map<std::string, Value>& into, const KeyValues& kv) {
  size_t n = kv.size();
  size_t pairIdx = 0;
  // Stops while a full pair remains: with three entries the loop handles 0 and 1, and entry 2 is
  // left over.
  for (; pairIdx + 1 < n; pairIdx += 2) {
    const Value& key = kv[pairIdx];
    into[key.Text()] = kv[pairIdx + 1];
  }
  if (pairIdx < n) into["EXTRA_VALUE_AT_END"] = kv[pairIdx];
}

struct timespec realtimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

// The elements sit behind a shared pointer to const, so copying a Value into a derived logger or a
// record shares the list instead of duplicating it.
Value::Value(std::vector<Value> list)
    : kind_(Kind::List), list_(std::make_shared<const std::vector<Value>>(std::move(list))) {}

Value::Value(const std::vector<std::string>& list) : kind_(Kind::List) {
  std::vector<Value> values(list.begin(), list.end());
  list_ = std::make_shared<const std::vector<Value>>(std::move(values));
}

Value::Value(std::map<std::string, Value> map)
    : kind_(Kind::Map), map_(std::make_shared<const std::map<std::string, Value>>(std::move(map))) {}

// On false, out keeps the text appended so far, such as "[1," before a NaN, so the caller must
// discard it. A failure at any depth ends the whole walk.
bool Value::AppendJson(std::string& out) const {
  switch (kind_) {
    case Kind::Null: out += "null"; return true;
    case Kind::Bool: out += i_ ? "true" : "false"; return true;
    case Kind::Int: out += std::to_string(i_); return true;
    case Kind::Uint: out += std::to_string(u_); return true;
    case Kind::Float: return json::AppendJsonFloat(out, f_);
    case Kind::String:
    case Kind::Error: json::AppendStringHtmlSafe(out, s_); return true;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& v : *list_) {
        if (!first) out += ',';
        first = false;
        if (!v.AppendJson(out)) return false;
      }
      out += ']';
      return true;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : *map_) {
        if (!first) out += ',';
        first = false;
        json::AppendStringHtmlSafe(out, k);
        out += ':';
        if (!v.AppendJson(out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return i_ ? "true" : "false";
    case Kind::Int: return std::to_string(i_);
    case Kind::Uint: return std::to_string(u_);
    case Kind::Float: return json::FormatFloatV(f_);
    case Kind::String:
    case Kind::Error: return s_;
    case Kind::List:
    case Kind::Map: break;
  }
  // Lists and maps used as a key become their JSON text; the partial text of a failed attempt is
  // dropped.
  std::string out;
  if (!AppendJson(out)) return "<unprintable>";
  return out;
}

void Sink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  // A write may take only part of the line: if 60 of 100 bytes go out, the next round sends the
  // other 40. The lock is held throughout, so no other line of this Sink lands in between.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log write.
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::shared_ptr<Sink> Sink::OriginalStderr() {
  static const std::shared_ptr<Sink> sink = [] {
    // The lowest number allowed is 3, so the duplicate never occupies a standard descriptor that
    // happens to be closed. If duplication fails, descriptor 2 itself is used.
    int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    return std::make_shared<Sink>(fd >= 0 ? fd : 2);
  }();
  return sink;
}

JsonLogger::JsonLogger(Options options) : options_(std::move(options)) {
  if (!options_.sink) options_.sink = Sink::OriginalStderr();
  if (!options_.clock) options_.clock = realtimeNow;
}

std::string JsonLogger::Format(Level level, std::string_view message, const KeyValues& kv,
                               const struct timespec& now) const {
  // Fixed members first, then carried pairs, then the call's pairs: a later
  // key overwrites an earlier one, and std::map orders names by bytes.
  std::map<std::string, Value> members;
  members["@level"] = Value(levelName(level));
  members["@message"] = Value(message);
  std::string ts;
  appendTimestamp(ts, now);
  members["@timestamp"] = Value(std::move(ts));
  if (!options_.name.empty()) members["@module"] = Value(options_.name);
  // Copied before any pairs are merged, so the fallback record keeps the original "@message" even
  // when a pair has overwritten it.
  std::map<std::string, Value> fixed = members;
  // With a=1 carried and a=2 in the call, the record shows a=2, because the call's pairs are
  // merged last.
  for (const auto& [k, v] : implied_) members[k] = v;
  mergePairs(members, kv);

  auto render = [](const std::map<std::string, Value>& m, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      json::AppendStringHtmlSafe(out, k);
      out += ':';
      if (!v.AppendJson(out)) return false;
    }
    out += "}\n";
    return true;
  };
  std::string line;
  if (render(members, line)) return line;
  fixed["@warn"] = Value(kWarnUnserializable);
  // The failed attempt left half an object in line. The second render cannot fail the same way,
  // since the fixed members are all strings.
  line.clear();
  render(fixed, line);
  return line;
}

void JsonLogger::Log(Level level, std::string_view message, const KeyValues& kv) const {
  // Off is the highest level, so the first test drops everything below it; the second also drops a
  // record logged at Off itself.
  if (level < options_.level || options_.level == Level::Off) return;
  options_.sink->Write(Format(level, message, kv, options_.clock()));
}

std::shared_ptr<JsonLogger> JsonLogger::With(const KeyValues& kv) const {
  // The copy has its own map of carried pairs, so merging into it leaves this logger unchanged.
  auto next = std::make_shared<JsonLogger>(*this);
  mergePairs(next->implied_, kv);
  return next;
}

void LoggerWrapper::Debug(std::string_view message, const KeyValues& kv) const {
  logger_->Log(log::Level::Debug, message, kv);
}
void LoggerWrapper::Error(std::string_view message, const KeyValues& kv) const {
  logger_->Log(log::Level::Error, message, kv);
}
void LoggerWrapper::Info(std::string_view message, const KeyValues& kv) const {
  logger_->Log(log::Level::Info, message, kv);
}
void LoggerWrapper::Warn(std::string_view message, const KeyValues& kv) const {
  logger_->Log(log::Level::Warn, message, kv);
}

log::Level LoggerWrapper::Level() const {
  log::Level l = logger_->level();
  // NoLevel is 0 and would pass the first comparison, hence the explicit exclusion; it falls
  // through to the end, as Off does.
  if (l <= log::Level::Debug && l != log::Level::NoLevel) return log::Level::Debug;
  if (l == log::Level::Info) return log::Level::Info;
  if (l == log::Level::Warn) return log::Level::Warn;
  if (l == log::Level::Error) return log::Level::Error;
  return log::Level::NoLevel;
}

std::shared_ptr<Logger> LoggerWrapper::With(const KeyValues& kv) const {
  return std::make_shared<LoggerWrapper>(logger_->With(kv));
}

// The static is initialised once even when threads race here. Building it also fixes the original
// standard error, through the JsonLogger constructor.
const std::shared_ptr<Logger>& Default() {
  static const std::shared_ptr<Logger> logger =
      std::make_shared<LoggerWrapper>(std::make_shared<JsonLogger>(JsonLogger::Options{}));
  return logger;
}

}  // namespace ombrel::log
