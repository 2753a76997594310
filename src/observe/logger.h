// The plugin logger: leveled, structured, one JSON object per line.
//
// The host reads the plugin's standard error line by line and takes every line
// as one log record, so the record format is an external contract:
//
//   {"@level":"debug","@message":"Serving plugin","@timestamp":"2024-05-01T10:00:00.123456+02:00","plugins":["data"]}
//
// - every member name appears once, in ascending byte order (later duplicate
//   keys overwrite earlier ones; the fixed members are written first, so a
//   pair can overwrite them);
// - "@timestamp" is the local time of the call, RFC 3339 with exactly six
//   fractional digits (truncated), "Z" for a zero offset, else "±hh:mm";
// - "@module" appears only for a named logger; no caller member;
// - strings use HTML-safe escapes (< > & as \u003c \u003e \u0026);
// - an odd trailing value goes under "EXTRA_VALUE_AT_END";
// - if a value has no JSON form (a NaN or infinite float), the record is
//   written without any pair and with "@warn":
//   "logging contained values that don't serialize to json".
//
// A record is written with one write(2) under a process-wide lock on the
// original standard error, so lines of different loggers and threads never
// interleave. "Original" means the descriptor that was 2 when the first logger
// was built: the handshake later points descriptors 1 and 2 at pipes, and the
// log must keep reaching the host's reader.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace ombrel::log {

enum class Level : int32_t {
  NoLevel = 0,
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
  Off = 6,  // output switched off; Level() reports NoLevel
};

// A value of a key/value pair: null, bool, signed or unsigned integer, float,
// string, error (written as its message), list or string-keyed map.
class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, Error, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : kind_(Kind::Bool), i_(b) {}  // NOLINT
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Value(T v) : kind_(Kind::Int), i_(v) {}  // NOLINT
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  Value(T v) : kind_(Kind::Uint), u_(v) {}  // NOLINT
  Value(double f) : kind_(Kind::Float), f_(f) {}  // NOLINT
  Value(float f) : kind_(Kind::Float), f_(f) {}  // NOLINT
  Value(const char* s) : kind_(Kind::String), s_(s) {}  // NOLINT
  Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : kind_(Kind::String), s_(s) {}  // NOLINT
  Value(const ombrel::Error& e) : kind_(Kind::Error), s_(e.message()) {}  // NOLINT
  Value(std::vector<Value> list);  // NOLINT
  Value(const std::vector<std::string>& list);  // NOLINT
  Value(std::map<std::string, Value> map);  // NOLINT

  Kind kind() const { return kind_; }

  // Appends the JSON form; false if the value (or a nested one) has none.
  bool AppendJson(std::string& out) const;
  // The value as plain text, used when a non-string value stands as a key.
  std::string Text() const;

 private:
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  std::shared_ptr<const std::vector<Value>> list_;
  std::shared_ptr<const std::map<std::string, Value>> map_;
};

// Alternating keys and values; keys are normally strings.
using KeyValues = std::vector<Value>;

// Where records go: one descriptor and the lock that serialises whole lines.
class Sink {
 public:
  explicit Sink(int fd) : fd_(fd) {}
  // Writes line (ending in a line feed) with one write under the lock.
  void Write(std::string_view line);
  int fd() const { return fd_; }

  // The process's original standard error: a duplicate of descriptor 2 made
  // the first time this is called (close-on-exec), so later redirection of
  // descriptor 2 does not affect it.
  static std::shared_ptr<Sink> OriginalStderr();

 private:
  int fd_;
  std::mutex mu_;
};

// Reads the wall clock; tests fix it.
using Clock = std::function<struct timespec()>;

// The structured JSON-line logger beneath LoggerWrapper. Immutable once built;
// safe to use from any thread.
class JsonLogger {
 public:
  struct Options {
    std::string name;              // "@module" when not empty
    Level level = Level::Debug;    // minimum level written
    std::shared_ptr<Sink> sink;    // defaults to Sink::OriginalStderr()
    Clock clock;                   // defaults to CLOCK_REALTIME
  };
  explicit JsonLogger(Options options);

  void Log(Level level, std::string_view message, const KeyValues& kv) const;
  // A logger carrying pairs (merged over those already carried).
  std::shared_ptr<JsonLogger> With(const KeyValues& kv) const;
  Level level() const { return options_.level; }

  // The bytes of one record, line feed included (exposed for tests).
  std::string Format(Level level, std::string_view message, const KeyValues& kv,
                     const struct timespec& now) const;

 private:
  Options options_;
  std::map<std::string, Value> implied_;
};

// The plugin's logger interface.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message, const KeyValues& kv = {}) const = 0;
  virtual void Error(std::string_view message, const KeyValues& kv = {}) const = 0;
  virtual void Info(std::string_view message, const KeyValues& kv = {}) const = 0;
  // The minimum level: Debug for a trace or debug logger, then Info, Warn,
  // Error; NoLevel when output is off. Never Trace.
  virtual log::Level Level() const = 0;
  virtual void Warn(std::string_view message, const KeyValues& kv = {}) const = 0;
  virtual std::shared_ptr<Logger> With(const KeyValues& kv) const = 0;
};

// The only Logger implementation: forwards to a JsonLogger.
class LoggerWrapper final : public Logger {
 public:
  explicit LoggerWrapper(std::shared_ptr<JsonLogger> logger) : logger_(std::move(logger)) {}
  void Debug(std::string_view message, const KeyValues& kv = {}) const override;
  void Error(std::string_view message, const KeyValues& kv = {}) const override;
  void Info(std::string_view message, const KeyValues& kv = {}) const override;
  log::Level Level() const override;
  void Warn(std::string_view message, const KeyValues& kv = {}) const override;
  std::shared_ptr<Logger> With(const KeyValues& kv) const override;

 private:
  std::shared_ptr<JsonLogger> logger_;
};

// The process-wide default logger: debug level, JSON, no name, original
// standard error. Built on first use (the process entry uses it first thing)
// and never replaced.
const std::shared_ptr<Logger>& Default();

}  // namespace ombrel::log
