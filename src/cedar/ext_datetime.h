// The `datetime` and `duration` extension values.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cedar/error.h"
#include "common/result.h"

namespace fh::cedar {

// A signed length of time in milliseconds (64-bit). Immutable, trivially copyable, thread-safe.
class Duration {
 public:
  static constexpr int64_t MS_PER_SECOND = 1000;
  static constexpr int64_t MS_PER_MINUTE = 60 * MS_PER_SECOND;
  static constexpr int64_t MS_PER_HOUR = 60 * MS_PER_MINUTE;
  static constexpr int64_t MS_PER_DAY = 24 * MS_PER_HOUR;

  constexpr Duration() = default;
  static constexpr Duration from_millis(int64_t ms) { return Duration(ms); }

  // Parses an optional leading '-' then one or more <digits><unit> with units d, h, m, s, ms in
  // that order, each at most once. Refused with an Error of kind Extension: empty text, a unit
  // without a number, a number without a unit, units out of order or repeated, any other
  // character, or a total that does not fit in 64 bits (overflow).
  static common::Expected<Duration, Error> parse(std::string_view text);

  // Conversions drop the remainder, truncating toward zero (-1500ms is -1 second).
  constexpr int64_t to_milliseconds() const { return ms_; }
  constexpr int64_t to_seconds() const { return ms_ / MS_PER_SECOND; }
  constexpr int64_t to_minutes() const { return ms_ / MS_PER_MINUTE; }
  constexpr int64_t to_hours() const { return ms_ / MS_PER_HOUR; }
  constexpr int64_t to_days() const { return ms_ / MS_PER_DAY; }

  // Canonical text in the parse syntax, largest unit first, zero units left out, "0ms" for zero
  // ("1d2h", "-1s500ms"). Parses back to an equal value.
  std::string to_string() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
  friend constexpr bool operator==(const Duration&, const Duration&) = default;

 private:
  constexpr explicit Duration(int64_t ms) : ms_(ms) {}
  int64_t ms_ = 0;
};

// An instant: signed 64-bit milliseconds since 1970-01-01T00:00:00Z (days of 86400 s).
// Immutable, trivially copyable, thread-safe.
class DateTime {
 public:
  constexpr DateTime() = default;
  static constexpr DateTime from_millis(int64_t ms) { return DateTime(ms); }

  // Parses exactly one of: "YYYY-MM-DD", "YYYY-MM-DDThh:mm:ssZ", "YYYY-MM-DDThh:mm:ss.SSSZ",
  // "YYYY-MM-DDThh:mm:ss(+|-)hhmm", "YYYY-MM-DDThh:mm:ss.SSS(+|-)hhmm". The date must exist in the
  // proleptic Gregorian calendar; hh 00-23, mm/ss 00-59, offsets within +-23:59 (local time minus
  // the offset is UTC). Anything else is refused with an Error of kind Extension.
  static common::Expected<DateTime, Error> parse(std::string_view text);

  constexpr int64_t millis() const { return ms_; }

  // this + d; nullopt when the result does not fit in 64 bits.
  std::optional<DateTime> offset(Duration d) const;
  // this - other; nullopt when the result does not fit in 64 bits.
  std::optional<Duration> duration_since(DateTime other) const;
  // Midnight UTC starting the UTC day of this instant (floors, also before 1970); nullopt only
  // for the few instants whose day starts below the 64-bit range.
  std::optional<DateTime> to_date() const;
  // Time since that midnight: always within [0, 1 day).
  Duration to_time() const;

  // "YYYY-MM-DDThh:mm:ss.SSSZ" in UTC. Years outside 0000-9999 (reachable only through offset)
  // are written with a sign and at least four digits ("-0001-12-31T00:00:00.000Z").
  std::string to_string() const;

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;
  friend constexpr bool operator==(const DateTime&, const DateTime&) = default;

 private:
  constexpr explicit DateTime(int64_t ms) : ms_(ms) {}
  int64_t ms_ = 0;
};

}  // namespace fh::cedar
