/*
 * Converts between civil dates, Unix seconds and text, and keeps the zones that instants point to.
 * Formatting looks up the zone's offset at the instant, adds it to the seconds, splits the sum
 * into civil fields and appends them; parsing reads the fields and subtracts the offset. Splits
 * into days, seconds and milliseconds round down, not toward zero, so moments before 1970 fall in
 * the right unit with a remainder that is not negative. Zones are never deleted, which lets an
 * Instant hold a bare pointer.
 */
#include "base/time.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>

namespace ombrel {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Quotient rounded down, where / rounds toward zero: for -1 and 1000, / gives 0 with a remainder
// and the signs differ, so q becomes -1. b must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes v with at least width digits (zero padded), with a '-' if negative.
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  // An int64_t has at most 19 digits, so to_chars cannot run out of room and its error code can be
  // ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  // The sign is already written and does not count toward width: -5 with width 4 becomes -0005.
  // Longer numbers are not cut.
  for (int n = static_cast<int>(end - buf); n < width; ++n) out += '0';
  out.append(buf, end);
}

// ".123" with trailing zeros trimmed; nothing when nsec is 0.
void AppendFraction(std::string& out, int32_t nsec) {
  if (nsec == 0) return;
  char digits[9];
  // Filling from the last digit keeps the leading zeros: 1500000 becomes 001500000, then .0015
  // once the trailing zeros go.
  for (int k = 8; k >= 0; --k) {
    digits[k] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, static_cast<size_t>(n));
}

struct Civil {
  int64_t year;
  unsigned month, day;
  int hour, minute, second;
};

// Expects seconds already shifted by the zone's offset. For -1, days is -1 and rem is 86399, which
// gives 1969-12-31 23:59:59.
Civil CivilOf(int64_t local_seconds) {
  int64_t days = FloorDiv(local_seconds, 86400);
  int64_t rem = local_seconds - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

void AppendDateTime(std::string& out, const Civil& c, char sep) {
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += sep;
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
}

void AppendOffset(std::string& out, int offset, bool colon) {
  out += offset < 0 ? '-' : '+';
  // The sign is taken off first, since / and % would otherwise give negative parts: -19800 becomes
  // 19800, written as 05 and 30.
  int a = offset < 0 ? -offset : offset;
  AppendPadded(out, a / 3600, 2);
  if (colon) out += ':';
  AppendPadded(out, a / 60 % 60, 2);
}

}  // namespace

// Counts in years that start in March, so the leap day comes last and shifts no other month. An
// era is 400 years, or 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
// 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: 0, 31, 61, 92 and
  // so on. d is not checked, so a day past the month's end runs into the next month; ParseRfc3339
  // relies on this.
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, so that the last day of a cycle stays in its
  // year. For the final day of an era, 146096 - 100 + 4 - 1 is 145999, which gives year 399 and
  // not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

const Zone* Zone::Utc() {
  static const Zone* z = new Zone(Kind::kUtc, "UTC", 0);
  return z;
}

const Zone* Zone::Local() {
  static const Zone* z = [] {
    // localtime_r is not required to read TZ itself, so it is read here, once, on the first call.
    tzset();
    return new Zone(Kind::kLocal, "Local", 0);
  }();
  return z;
}

const Zone* Zone::Fixed(std::string_view name, int offset_seconds) {
  static std::mutex mu;
  // A deque keeps its elements in place when one is added at the end, so pointers handed out
  // earlier stay valid; a vector would move them. The lock covers both the search and the
  // insertion, so two threads cannot add the same zone twice.
  static std::deque<Zone>* zones = new std::deque<Zone>();
  std::lock_guard<std::mutex> lock(mu);
  for (const Zone& z : *zones) {
    if (z.name_ == name && z.offset_ == offset_seconds) return &z;
  }
  zones->push_back(Zone(Kind::kFixed, std::string(name), offset_seconds));
  return &zones->back();
}

Zone::Offset Zone::Lookup(int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::kUtc:
      return {0, "UTC"};
    case Kind::kFixed:
      return {offset_, name_};
    case Kind::kLocal: {
      time_t t = static_cast<time_t>(unix_seconds);
      struct tm tm {};
      // localtime_r fails when the year does not fit in struct tm; such instants are shown in UTC.
      if (localtime_r(&t, &tm) == nullptr) return {0, "UTC"};
      return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
    }
  }
  return {0, "UTC"};
}

Instant Instant::FromUnix(int64_t sec, int64_t nsec, const Zone* zone) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    // For nsec -1500000 the carry is -1: sec drops by one and nsec becomes 998500000.
    int64_t carry = FloorDiv(nsec, kNanosPerSecond);
    sec += carry;
    nsec -= carry * kNanosPerSecond;
  }
  return Instant{sec, static_cast<int32_t>(nsec), zone};
}

// The remainder of v / d in [0, d): computed from % so that it cannot
// overflow at the 64-bit limits (FloorDiv(v, d) * d can).
int64_t FloorMod(int64_t v, int64_t d) {
  int64_t r = v % d;
  return r < 0 ? r + d : r;
}

// For -1001 ms the second is -2 and the remainder 999 ms, so the nanosecond part is never
// negative.
Instant Instant::FromUnixMillis(int64_t ms, const Zone* zone) {
  return FromUnix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1000000, zone);
}

Instant Instant::FromUnixNanos(int64_t ns, const Zone* zone) {
  return FromUnix(FloorDiv(ns, kNanosPerSecond), FloorMod(ns, kNanosPerSecond), zone);
}

Instant Instant::FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int nanos,
                           const Zone* zone) {
  // Normalise the month so that out-of-range months roll into years.
  int64_t m0 = month - 1;
  // Month 14 has m0 13, which adds a year and leaves 1, February; month 0 has m0 -1, which gives
  // December of the year before.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is added outside DaysFromCivil, whose day parameter is unsigned, so zero and negative
  // days count back correctly.
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  int64_t local = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  const Zone* z = zone ? zone : Zone::Utc();
  // The offset in force at the local time: look up with the guess, then
  // correct once (enough outside the hour of a transition).
  int off = z->Lookup(local).seconds;
  int off2 = z->Lookup(local - off).seconds;
  return FromUnix(local - off2, nanos, zone);
}

Instant Instant::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnixNanos(static_cast<int64_t>(ns), Zone::Local());
}

int64_t Instant::UnixMillisFloor() const {
  int64_t ms = 0;
  // nsec counts upward from sec even before 1970, so plain division already rounds down: second -1
  // with 998500000 ns is -1000 + 998, or -2.
  if (__builtin_mul_overflow(sec, int64_t{1000}, &ms) || __builtin_add_overflow(ms, int64_t{nsec / 1000000}, &ms)) {
    return sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ms;
}

Instant Instant::AddNanos(int64_t d) const {
  int64_t s = FloorDiv(d, kNanosPerSecond);
  return FromUnix(sec + s, int64_t{nsec} + (d - s * kNanosPerSecond), zone);
}

std::string Instant::String() const {
  Zone::Offset off = ZoneOrUtc()->Lookup(sec);
  std::string out;
  out.reserve(40);
  AppendDateTime(out, CivilOf(sec + off.seconds), ' ');
  AppendFraction(out, nsec);
  out += ' ';
  AppendOffset(out, off.seconds, false);
  out += ' ';
  if (off.abbreviation.empty()) {
    AppendOffset(out, off.seconds, false);
  } else {
    out += off.abbreviation;
  }
  return out;
}

std::string Instant::Rfc3339Nano() const {
  Zone::Offset off = ZoneOrUtc()->Lookup(sec);
  std::string out;
  out.reserve(36);
  AppendDateTime(out, CivilOf(sec + off.seconds), 'T');
  AppendFraction(out, nsec);
  if (off.seconds == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, off.seconds, true);
  }
  return out;
}

Result<Instant> ParseRfc3339(std::string_view text) {
  auto bad = [&] { return Error::New("parsing time \"" + std::string(text) + "\": not an RFC 3339 timestamp"); };
  size_t pos = 0;
  // Reads exactly width digits and moves pos only on success. lit likewise leaves pos alone on a
  // mismatch, so alternatives such as T and t can be tried in turn.
  auto num = [&](size_t width, int& v) {
    if (pos + width > text.size()) return false;
    v = 0;
    for (size_t k = 0; k < width; ++k) {
      char c = text[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += width;
    return true;
  };
  auto lit = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') || !num(2, day)) return bad();
  if (!(lit('T') || lit('t'))) return bad();
  if (!num(2, hour) || !lit(':') || !num(2, minute) || !lit(':') || !num(2, second)) return bad();
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return bad();
  {
    int64_t y;
    unsigned m, d;
    // Converting to days and back exposes a day the month lacks: 2023-02-29 returns as 1 March,
    // and 1 is not 29. Comparing the day is enough, because rolling over always makes it smaller.
    CivilFromDays(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)), y, m, d);
    if (static_cast<int>(d) != day) return bad();
  }
  int nanos = 0;
  if (lit('.')) {
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, which truncates the fraction and keeps nanos
      // within an int.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: .0015 reads as 15 with four digits, and five more
    // factors of ten give 1500000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  const Zone* zone = nullptr;
  int offset = 0;
  if (lit('Z') || lit('z')) {
    zone = nullptr;
  } else {
    bool neg = false;
    if (lit('-')) {
      neg = true;
    } else if (!lit('+')) {
      return bad();
    }
    int oh, om;
    // These limits also bound how many zones parsed text can add to the list in Zone::Fixed, which
    // never shrinks.
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    zone = Zone::Fixed("", offset);
  }
  if (pos != text.size()) return bad();
  int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                  int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  // Local time is UTC plus the offset, so the offset is subtracted: 23:13:20+01:00 is 22:13:20
  // UTC.
  return Instant::FromUnix(local - offset, nanos, zone);
}

}  // namespace ombrel
