// UTC instants, signed durations, RFC 3339 text in both directions, a monotonic clock and an
// injectable wall clock.
//
// Instants are whole seconds since the Unix epoch plus nanoseconds, limited to the civil years
// UtcDateTime::MIN_YEAR..MAX_YEAR so that every instant has a calendar date and every difference
// of two instants fits a Duration. Arithmetic that would leave that range reports it instead of
// wrapping.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace fh::common {

// A signed span of time with nanosecond resolution: seconds plus a nanosecond part in
// 0..999'999'999 (so -1.5 s is {-2 s, 500'000'000 ns}). Value type, thread-compatible.
class Duration {
 public:
  constexpr Duration() = default;

  static constexpr Duration seconds(int64_t s) { return Duration(s, 0); }
  static constexpr Duration milliseconds(int64_t ms) { return from_sub(ms, 1000, 1'000'000); }
  static constexpr Duration microseconds(int64_t us) { return from_sub(us, 1'000'000, 1000); }
  static constexpr Duration nanoseconds(int64_t ns) { return from_sub(ns, 1'000'000'000, 1); }
  // nanos may be any value; it is carried into the seconds. nullopt when the result overflows.
  static std::optional<Duration> from_parts(int64_t secs, int64_t nanos);

  // The floor of the duration in seconds, and the nanoseconds above it (always >= 0).
  constexpr int64_t floor_seconds() const { return secs_; }
  constexpr uint32_t floor_subsec_nanos() const { return nanos_; }
  // Whole seconds / milliseconds, truncated toward zero. Milliseconds saturate at the int64 range.
  int64_t whole_seconds() const;
  int64_t whole_milliseconds() const;
  constexpr bool is_negative() const { return secs_ < 0; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  std::optional<Duration> checked_add(Duration other) const;
  std::optional<Duration> checked_sub(Duration other) const;
  std::optional<Duration> checked_neg() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
  friend constexpr bool operator==(const Duration&, const Duration&) = default;

 private:
  constexpr Duration(int64_t s, uint32_t n) : secs_(s), nanos_(n) {}
  static constexpr Duration from_sub(int64_t v, int64_t per_sec, int64_t ns_per_unit) {
    int64_t s = v / per_sec;
    int64_t r = v % per_sec;
    if (r < 0) {
      r += per_sec;
      s -= 1;
    }
    return Duration(s, static_cast<uint32_t>(r * ns_per_unit));
  }

  int64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Proleptic Gregorian calendar arithmetic on day counts since 1970-01-01 (day 0; negative before
// it). Eras of 400 years starting on March 1st, so the leap day is the last day of its era-year.
// Exact for years within +-10^15 and day counts within +-10^17, far beyond what callers reach
// (UtcDateTime's range, and every day of a 64-bit millisecond count).

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

constexpr bool is_leap_year(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// month in 1..12.
constexpr unsigned days_in_month(int64_t year, unsigned month) {
  constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// The day count of year-month-day; month in 1..12, day in 1..days_in_month (callers check).
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  const int64_t y = year - (month <= 2);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                            // [0, 399]
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                    // [0, 146096]
  return era * 146097 + doe - 719468;
}

// The date of a day count; the inverse of days_from_civil.
constexpr CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                         // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;    // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                  // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                       // [0, 11]
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Broken-down civil (proleptic Gregorian) UTC date and time.
struct CivilDateTime {
  int64_t year = 1970;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..59
  uint32_t nanosecond = 0;
  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// A UTC instant. Default-constructed it is the Unix epoch. Value type, totally ordered,
// thread-compatible.
class UtcDateTime {
 public:
  static constexpr int64_t MIN_YEAR = -262143;
  static constexpr int64_t MAX_YEAR = 262142;
  // -262143-01-01T00:00:00Z and +262142-12-31T23:59:59.999999999Z in seconds since the epoch.
  static constexpr int64_t MIN_SECONDS = -8'334'601'228'800;
  static constexpr int64_t MAX_SECONDS = 8'210'266'876'799;

  constexpr UtcDateTime() = default;

  // The current wall-clock time (CLOCK_REALTIME), clamped into the supported range.
  static UtcDateTime now();
  static constexpr UtcDateTime unix_epoch() { return UtcDateTime(); }
  static constexpr UtcDateTime min_value() { return UtcDateTime(MIN_SECONDS, 0); }
  static constexpr UtcDateTime max_value() { return UtcDateTime(MAX_SECONDS, 999'999'999); }

  // nullopt when seconds fall outside MIN_SECONDS..MAX_SECONDS or nanos >= 1e9.
  static std::optional<UtcDateTime> from_unix(int64_t seconds, uint32_t nanos = 0);
  // nullopt for a field out of its range, a day that the month lacks, or a year outside
  // MIN_YEAR..MAX_YEAR.
  static std::optional<UtcDateTime> from_civil(const CivilDateTime& c);

  constexpr int64_t unix_seconds() const { return secs_; }
  constexpr uint32_t subsec_nanos() const { return nanos_; }
  // Milliseconds since the epoch, rounded toward negative infinity (always fits int64).
  int64_t unix_millis() const;
  CivilDateTime to_civil() const;

  // nullopt when the result leaves the supported range.
  std::optional<UtcDateTime> checked_add(Duration d) const;
  std::optional<UtcDateTime> checked_sub(Duration d) const;
  std::optional<UtcDateTime> checked_add_seconds(int64_t s) const;
  // this - earlier; never overflows within the supported range.
  Duration duration_since(UtcDateTime earlier) const;

  // "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the year has four digits, or its sign and at
  // least four digits outside 0..9999; the fraction appears only for non-zero nanoseconds, with
  // 3, 6 or 9 digits, the fewest that hold them exactly.
  std::string to_rfc3339_z() const;
  // The same text with the zero offset written "+00:00" instead of "Z".
  std::string to_rfc3339_offset() const;
  // Appending forms of the two printers, for writers that build one buffer.
  void append_rfc3339_z(std::string& out) const;
  void append_rfc3339_offset(std::string& out) const;

  friend constexpr auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
  friend constexpr bool operator==(const UtcDateTime&, const UtcDateTime&) = default;

 private:
  constexpr UtcDateTime(int64_t s, uint32_t n) : secs_(s), nanos_(n) {}

  int64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

// Messages of parse_rfc3339, one per failure kind.
namespace time_messages {
inline constexpr std::string_view OUT_OF_RANGE = "input is out of range";
inline constexpr std::string_view IMPOSSIBLE = "no possible date and time matching input";
inline constexpr std::string_view NOT_ENOUGH = "input is not enough for unique date and time";
inline constexpr std::string_view INVALID = "input contains invalid characters";
inline constexpr std::string_view TOO_SHORT = "premature end of input";
inline constexpr std::string_view TOO_LONG = "trailing input";
inline constexpr std::string_view BAD_FORMAT = "bad or unsupported format string";
}  // namespace time_messages

// Reads an RFC 3339 date-time and converts it to UTC. Accepted beyond the strict grammar:
// "T", "t" or a single space between date and time; white space (Unicode White_Space) before
// any numeric field and before the offset; offsets "Z", "z", "UTC" in any letter case, or
// "+hh:mm" / "-hh:mm" (the colon may be absent or repeated); a fraction of any length (digits
// past the ninth are ignored); second 60 (a leap second, folded into the next second); only
// white space after the offset. On failure returns one of the time_messages texts.
Expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text);

// A reading of the monotonic clock (CLOCK_MONOTONIC). Only differences carry meaning.
class MonotonicInstant {
 public:
  static MonotonicInstant now();
  // this - earlier, or zero when earlier is later than this.
  Duration saturating_duration_since(MonotonicInstant earlier) const;
  friend auto operator<=>(const MonotonicInstant&, const MonotonicInstant&) = default;

 private:
  int64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

// Source of the current UTC time; stores and caches take one so that tests can move time.
// Implementations must be safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcDateTime now() const = 0;
};

// The operating system's wall clock.
class SystemClock final : public Clock {
 public:
  UtcDateTime now() const override { return UtcDateTime::now(); }
  // A process-wide instance, for callers that hold clocks by shared pointer.
  static std::shared_ptr<const Clock> shared();
};

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcDateTime start = UtcDateTime()) : now_(start) {}
  UtcDateTime now() const override;
  void set(UtcDateTime t);
  // Moves the clock by d (which may be negative); saturates at the ends of the range.
  void advance(Duration d);

 private:
  mutable std::mutex mu_;
  UtcDateTime now_;
};

}  // namespace fh::common
