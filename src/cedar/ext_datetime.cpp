/*
 * Parses, prints and does arithmetic on the duration and datetime extension values, both kept as
 * signed 64-bit millisecond counts. Duration::parse adds each <digits><unit> term into a 128-bit
 * total and checks the total against the 64-bit range, while Duration::to_string takes units off
 * from largest to smallest. DateTime::parse reads a layout with fixed positions, turns the date
 * into days through common::days_from_civil, then adds the time of day and the zone offset.
 * offset, duration_since and to_date return nullopt on 64-bit overflow, and floor_div and
 * floor_mod make dates, times and printing round toward the past before 1970.
 */
#include "cedar/ext_datetime.h"
#include "cedar/ext_text.h"

#include <limits>

#include <fmt/format.h>

#include "common/time.h"

namespace fh::cedar {
namespace {

using detail::is_digit;
using detail::shown;

// Exactly `n` ASCII digits at text[pos...]; the value, or -1.
int fixed_digits(std::string_view text, size_t pos, size_t n) {
  // The bounds check comes before any read, so a caller can probe past the end of a short text and
  // just gets -1.
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t k = pos; k < pos + n; ++k) {
    if (!is_digit(text[k])) return -1;
    v = v * 10 + (text[k] - '0');
  }
  return v;
}

// Floor division and its non-negative remainder, for a positive divisor.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
int64_t floor_mod(int64_t a, int64_t b) {
  // Example: -1 % 86400000 is -1, so the result is 86399999, the last millisecond of the previous
  // day.
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Duration

// Decisions where the language guide is silent: the empty text and a lone "-" are refused; the
// total may be any 64-bit value, so "-9223372036854775808ms" is accepted.
common::Expected<Duration, Error> Duration::parse(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return failure(Error::Kind::Extension, fmt::format("invalid duration {}: {}", shown(text), why));
  };
  // Indexed by the unit numbers assigned below (0 = d through 4 = ms), so the unit order check is
  // a plain index comparison.
  static constexpr int64_t UNIT_MS[5] = {MS_PER_DAY, MS_PER_HOUR, MS_PER_MINUTE, MS_PER_SECOND,
                                         1};
  if (text.empty()) return refuse("empty");
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative) ++i;
  if (i == text.size()) return refuse("expected a quantity and a unit");

  // Every term has the same sign, so the running total moves one way: checking it against the
  // 64-bit range after each term is enough. A quantity has no digit limit; once it exceeds 2^64
  // the total is out of range whatever the unit.
  __int128 total = 0;
  bool overflow = false;
  int last_unit = -1;
  while (i < text.size()) {
    const size_t start = i;
    unsigned __int128 quantity = 0;
    while (i < text.size() && is_digit(text[i])) {
      // Accumulation stops once the quantity passes 2^64, so the 128-bit value cannot wrap however
      // many digits follow; the remaining digits are still consumed.
      if (quantity <= (static_cast<unsigned __int128>(1) << 64)) {
        quantity = quantity * 10 + static_cast<unsigned>(text[i] - '0');
      }
      ++i;
    }
    if (i == start) {
      return refuse(fmt::format("expected a number at offset {}", start));
    }
    if (i == text.size()) return refuse("number without a unit at the end");
    int unit;
    // "ms" is tested before a lone 'm'; otherwise "5ms" would read as 5 minutes followed by an 's'
    // with no number.
    if (text[i] == 'm' && i + 1 < text.size() && text[i + 1] == 's') {
      unit = 4;
      i += 2;
    } else {
      switch (text[i]) {
        case 'd': unit = 0; break;
        case 'h': unit = 1; break;
        case 'm': unit = 2; break;
        case 's': unit = 3; break;
        default: return refuse(fmt::format("unexpected character at offset {}", i));
      }
      ++i;
    }
    // Unit indexes must strictly increase, which refuses both repeats and wrong order: in "1h1d",
    // d (0) is not greater than h (1).
    if (unit <= last_unit) {
      return refuse("units must appear at most once, in the order d, h, m, s, ms");
    }
    last_unit = unit;
    // Once out of range, the loop keeps scanning, so a later syntax error is still reported
    // instead of the range error.
    if (overflow) continue;
    if (quantity > (static_cast<unsigned __int128>(1) << 64)) {
      overflow = true;
      continue;
    }
    // The quantity is at most 2^64 and MS_PER_DAY is below 2^27, so the product fits in 128 bits.
    const __int128 term = static_cast<__int128>(quantity) * UNIT_MS[unit];
    // The one leading sign applies to every term: "-1h30m" gives -5400000.
    total += negative ? -term : term;
    if (total > std::numeric_limits<int64_t>::max() ||
        total < std::numeric_limits<int64_t>::min()) {
      overflow = true;
    }
  }
  if (overflow) return failure(Error::Kind::Extension, fmt::format("duration {} is out of range", shown(text)));
  return Duration(static_cast<int64_t>(total));
}

std::string Duration::to_string() const {
  if (ms_ == 0) return "0ms";
  std::string out = ms_ < 0 ? "-" : "";
  // The magnitude is negated in unsigned arithmetic, so INT64_MIN yields 2^63 without signed
  // overflow.
  uint64_t rest = ms_ < 0 ? uint64_t{0} - static_cast<uint64_t>(ms_) : static_cast<uint64_t>(ms_);
  static constexpr struct {
    uint64_t ms;
    const char* unit;
  } UNITS[] = {{MS_PER_DAY, "d"}, {MS_PER_HOUR, "h"}, {MS_PER_MINUTE, "m"},
               {MS_PER_SECOND, "s"}, {1, "ms"}};
  for (const auto& u : UNITS) {
    // Units with a zero count are skipped. For example, 90061001 gives "1d1h1m1s1ms".
    if (rest >= u.ms) {
      out += fmt::format("{}{}", rest / u.ms, u.unit);
      rest %= u.ms;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// DateTime

common::Expected<DateTime, Error> DateTime::parse(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return failure(Error::Kind::Extension, fmt::format("invalid datetime {}: {}", shown(text), why));
  };
  const int year = fixed_digits(text, 0, 4);
  // The size check short-circuits before text[4] and text[7] are read.
  if (year < 0 || text.size() < 10 || text[4] != '-' || text[7] != '-') {
    return refuse("expected a date YYYY-MM-DD");
  }
  const int month = fixed_digits(text, 5, 2);
  const int day = fixed_digits(text, 8, 2);
  if (month < 0 || day < 0) return refuse("expected a date YYYY-MM-DD");
  if (month < 1 || month > 12) return refuse("month out of range");
  const auto m = static_cast<unsigned>(month);
  const auto d = static_cast<unsigned>(day);
  // Refuses day 0 and days past the end of the month, such as 2023-04-31.
  if (d < 1 || d > common::days_in_month(year, m)) return refuse("no such day in that month");
  // Example: 1970-01-02 is day 1, so ms becomes 86400000.
  int64_t ms = common::days_from_civil(year, m, d) * Duration::MS_PER_DAY;
  // A date alone means midnight UTC and needs no zone designator.
  if (text.size() == 10) return DateTime(ms);

  // "Thh:mm:ss" then optional ".SSS" then "Z" or (+|-)hhmm, then the end.
  if (text[10] != 'T' || text.size() < 19 || text[13] != ':' || text[16] != ':') {
    return refuse("expected a time Thh:mm:ss after the date");
  }
  // A size of at least 19 keeps positions 11 to 18 in bounds.
  const int hour = fixed_digits(text, 11, 2);
  const int minute = fixed_digits(text, 14, 2);
  const int second = fixed_digits(text, 17, 2);
  if (hour < 0 || minute < 0 || second < 0) return refuse("expected a time Thh:mm:ss after the date");
  // Second 60 is refused.
  if (hour > 23 || minute > 59 || second > 59) return refuse("time of day out of range");
  ms += hour * Duration::MS_PER_HOUR + minute * Duration::MS_PER_MINUTE +
        second * Duration::MS_PER_SECOND;
  size_t i = 19;
  // The fraction is optional but must have exactly three digits, so ".5" is refused.
  if (i < text.size() && text[i] == '.') {
    const int millis = fixed_digits(text, i + 1, 3);
    if (millis < 0) return refuse("expected three digits of milliseconds after '.'");
    ms += millis;
    i += 4;
  }
  // Once a time is given, the zone designator is required.
  if (i == text.size()) return refuse("missing time zone designator (Z or +hhmm/-hhmm)");
  if (text[i] == 'Z') {
    ++i;
  } else if (text[i] == '+' || text[i] == '-') {
    const int oh = fixed_digits(text, i + 1, 2);
    const int om = fixed_digits(text, i + 3, 2);
    if (oh < 0 || om < 0) return refuse("expected an offset of the form +hhmm or -hhmm");
    if (oh > 23 || om > 59) return refuse("offset out of range");
    // Example: "12:00:00+0200" gives an offset of 7200000, which is subtracted, giving 10:00:00Z.
    const int64_t offset = oh * Duration::MS_PER_HOUR + om * Duration::MS_PER_MINUTE;
    // Local time minus the offset is UTC.
    ms += text[i] == '+' ? -offset : offset;
    // Skips the sign and the four digits that fixed_digits has already checked.
    i += 5;
  } else {
    return refuse("expected a time zone designator (Z or +hhmm/-hhmm)");
  }
  // Anything after the designator, such as a second zone, is refused.
  if (i != text.size()) return refuse(fmt::format("unexpected character at offset {}", i));
  return DateTime(ms);
}

std::optional<DateTime> DateTime::offset(Duration d) const {
  int64_t out = 0;
  // The builtin reports overflow instead of wrapping. In that case the result is nullopt.
  if (__builtin_add_overflow(ms_, d.to_milliseconds(), &out)) return std::nullopt;
  return DateTime(out);
}

std::optional<Duration> DateTime::duration_since(DateTime other) const {
  int64_t out = 0;
  // Example: 1000 since 3000 is -2000ms; only a difference beyond the 64-bit range fails.
  if (__builtin_sub_overflow(ms_, other.ms_, &out)) return std::nullopt;
  return Duration::from_millis(out);
}

// Floors toward the past, also before 1970: -1ms is 1969-12-31T23:59:59.999Z, whose date is
// 1969-12-31, not 1970-01-01. The guide describes toDate as keeping the day and showing
// 00:00:00, which only flooring gives for negative instants.
std::optional<DateTime> DateTime::to_date() const {
  int64_t out = 0;
  // Example: -1 floors to day -1, giving -86400000, 1969-12-31T00:00:00Z. Near INT64_MIN, the day
  // start lies below the range, so the product is checked.
  if (__builtin_mul_overflow(floor_div(ms_, Duration::MS_PER_DAY), Duration::MS_PER_DAY, &out)) return std::nullopt;
  return DateTime(out);
}

// floor_mod keeps the result in [0, 86400000), so -1 gives 86399999.
Duration DateTime::to_time() const { return Duration::from_millis(floor_mod(ms_, Duration::MS_PER_DAY)); }

std::string DateTime::to_string() const {
  // Flooring picks the calendar day that actually contains the instant when ms_ is negative.
  const common::CivilDate c = common::civil_from_days(floor_div(ms_, Duration::MS_PER_DAY));
  int64_t t = floor_mod(ms_, Duration::MS_PER_DAY);
  // t is in [0, 86400000): the last three digits are milliseconds, and the rest are seconds of the
  // day.
  const int64_t millis = t % 1000;
  t /= 1000;
  std::string year;
  // Years outside 0000 to 9999 get an explicit sign, so the four-digit field stays readable; year
  // -1 prints as "-0001".
  if (c.year < 0) {
    year = fmt::format("-{:04}", -c.year);
  } else if (c.year > 9999) {
    year = fmt::format("+{:04}", c.year);
  } else {
    year = fmt::format("{:04}", c.year);
  }
  // t is below 86400 here, so the hour is always 00 to 23.
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, c.month, c.day, t / 3600,
                     t / 60 % 60, t % 60, millis);
}

}  // namespace fh::cedar
