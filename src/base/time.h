// Instants and time zones.
//
// An Instant is a point in time with nanosecond precision plus the time zone
// in which it is shown. It is stored as whole seconds since 1970-01-01
// 00:00:00 UTC (signed 64-bit) and a nanosecond part in [0, 1e9), so every
// instant from year -292277022657 to 292277026596 fits, including the zero
// instant (00:00:00 UTC on 1 January of year 1), which a signed 64-bit count of
// nanoseconds since 1970 cannot hold.
//
// The zone only changes how an instant is shown; comparisons and arithmetic
// look at the point in time alone. A null zone pointer means UTC.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrel {

// A time zone: UTC, a fixed offset with a name, or the process's local zone
// (from the TZ variable / the system's zone files, through the C library).
// Zones are immutable and live for the whole process; instants point to them.
class Zone {
 public:
  // The offset from UTC in seconds east and the abbreviation in force at the
  // given second since the Unix epoch.
  struct Offset {
    int seconds = 0;
    std::string abbreviation;
  };

  // Zone "UTC".
  static const Zone* Utc();
  // The process's local zone ("Local").
  static const Zone* Local();
  // A zone that always has the given name and offset (seconds east of UTC).
  // The returned zone is interned and never freed.
  static const Zone* Fixed(std::string_view name, int offset_seconds);

  const std::string& name() const { return name_; }
  Offset Lookup(int64_t unix_seconds) const;

 private:
  enum class Kind { kUtc, kFixed, kLocal };
  Zone(Kind kind, std::string name, int offset) : kind_(kind), name_(std::move(name)), offset_(offset) {}
  Kind kind_;
  std::string name_;
  int offset_;
};

struct Instant {
  // Seconds since 1970-01-01T00:00:00Z; the default is the zero instant,
  // 0001-01-01T00:00:00Z.
  int64_t sec = kZeroSeconds;
  // Nanoseconds within the second, 0 to 999999999.
  int32_t nsec = 0;
  // The zone in which the instant is shown; nullptr is UTC.
  const Zone* zone = nullptr;

  // Seconds from 1970-01-01 back to 0001-01-01.
  static constexpr int64_t kZeroSeconds = -62135596800;

  // The instant ms milliseconds after the Unix epoch, shown in zone.
  static Instant FromUnixMillis(int64_t ms, const Zone* zone = nullptr);
  // The instant ns nanoseconds after the Unix epoch, shown in zone.
  static Instant FromUnixNanos(int64_t ns, const Zone* zone = nullptr);
  // sec seconds plus nsec nanoseconds after the epoch (nsec may be any value;
  // it is normalised into the second).
  static Instant FromUnix(int64_t sec, int64_t nsec, const Zone* zone = nullptr);
  // The instant of a civil date and time in zone (UTC when null). month 1-12,
  // day 1-31; out-of-range parts roll over as in ordinary date arithmetic.
  static Instant FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                           int nanos, const Zone* zone = nullptr);
  // The current time in the local zone.
  static Instant Now();

  bool IsZero() const { return sec == kZeroSeconds && nsec == 0; }

  // Nanoseconds since the Unix epoch. Instants outside about 1678-2262 do not
  // fit; the result then wraps around (two's complement), which keeps this a
  // single multiply-add for the encoders that need it per cell.
  int64_t UnixNanos() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec) * 1000000000ull + static_cast<uint64_t>(nsec));
  }
  // Milliseconds since the epoch, rounded toward negative infinity; saturates
  // where 64 bits cannot hold them.
  int64_t UnixMillisFloor() const;

  // The same instant shown in another zone.
  Instant In(const Zone* z) const { return Instant{sec, nsec, z}; }
  Instant Utc() const { return In(nullptr); }
  const Zone* ZoneOrUtc() const { return zone ? zone : Zone::Utc(); }

  // The instant plus d nanoseconds.
  Instant AddNanos(int64_t d) const;

  // Comparisons by point in time only (the zone is ignored).
  bool Before(const Instant& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  bool After(const Instant& o) const { return o.Before(*this); }
  bool Equal(const Instant& o) const { return sec == o.sec && nsec == o.nsec; }
  friend bool operator==(const Instant& a, const Instant& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }

  // The default text form: "2006-01-02 15:04:05.999999999 -0700 MST", the
  // fraction without trailing zeros (and without the point when zero), the
  // numeric offset and the zone's abbreviation (or the offset again, as
  // "+0100", when the zone has no abbreviation).
  std::string String() const;
  // RFC 3339 with as many fraction digits as needed (up to nine) and "Z" for a
  // zero offset, else "+07:00".
  std::string Rfc3339Nano() const;
};

// Parses an RFC 3339 timestamp ("2006-01-02T15:04:05.999999999Z07:00"; the
// fraction is optional; "Z", "z" or a numeric offset). The result is shown in
// UTC for "Z" and in a fixed unnamed zone of the given offset otherwise.
Result<Instant> ParseRfc3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian civil date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace ombrel
