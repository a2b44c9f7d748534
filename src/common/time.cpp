#include "common/time.h"

#include <fmt/format.h>
#include <time.h>

#include <limits>

#include "common/text.h"

namespace fh::common {

namespace {

constexpr int64_t NANOS_PER_SEC = 1'000'000'000;
constexpr int64_t SECS_PER_DAY = 86'400;

static_assert(UtcDateTime::MIN_SECONDS ==
              days_from_civil(UtcDateTime::MIN_YEAR, 1, 1) * SECS_PER_DAY);
static_assert(UtcDateTime::MAX_SECONDS ==
              days_from_civil(UtcDateTime::MAX_YEAR, 12, 31) * SECS_PER_DAY + SECS_PER_DAY - 1);

bool in_range(int64_t secs) {
  return secs >= UtcDateTime::MIN_SECONDS && secs <= UtcDateTime::MAX_SECONDS;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Duration

std::optional<Duration> Duration::from_parts(int64_t secs, int64_t nanos) {
  int64_t carry = nanos / NANOS_PER_SEC;
  int64_t rem = nanos % NANOS_PER_SEC;
  if (rem < 0) {
    rem += NANOS_PER_SEC;
    carry -= 1;
  }
  int64_t s = 0;
  if (__builtin_add_overflow(secs, carry, &s)) return std::nullopt;
  return Duration(s, static_cast<uint32_t>(rem));
}

int64_t Duration::whole_seconds() const {
  // Only a negative value with a fraction rounds toward zero differently from the floor.
  return (secs_ < 0 && nanos_ > 0) ? secs_ + 1 : secs_;
}

int64_t Duration::whole_milliseconds() const {
  const __int128 ns = static_cast<__int128>(secs_) * NANOS_PER_SEC + nanos_;
  const __int128 ms = ns / 1'000'000;  // truncates toward zero
  if (ms > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ms < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

std::optional<Duration> Duration::checked_add(Duration other) const {
  int64_t s = 0;
  if (__builtin_add_overflow(secs_, other.secs_, &s)) return std::nullopt;
  return from_parts(s, static_cast<int64_t>(nanos_) + other.nanos_);
}

std::optional<Duration> Duration::checked_neg() const {
  if (nanos_ == 0) {
    if (secs_ == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return Duration(-secs_, 0);
  }
  // -(s + n/1e9) = (-s - 1) + (1e9 - n)/1e9; -s - 1 cannot overflow.
  return Duration(-(secs_ + 1), static_cast<uint32_t>(NANOS_PER_SEC - nanos_));
}

std::optional<Duration> Duration::checked_sub(Duration other) const {
  const auto neg = other.checked_neg();
  if (!neg) {
    // other == INT64_MIN seconds: this - other = this + 2^63, representable only if this < 0.
    if (secs_ >= 0) return std::nullopt;
    int64_t s = 0;
    if (__builtin_add_overflow(secs_ + 1, std::numeric_limits<int64_t>::max(), &s)) {
      return std::nullopt;
    }
    return Duration(s, nanos_);
  }
  return checked_add(*neg);
}

// ---------------------------------------------------------------------------------------------
// UtcDateTime

UtcDateTime UtcDateTime::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t secs = static_cast<int64_t>(ts.tv_sec);
  if (secs < MIN_SECONDS) return min_value();
  if (secs > MAX_SECONDS) return max_value();
  return UtcDateTime(secs, static_cast<uint32_t>(ts.tv_nsec));
}

std::optional<UtcDateTime> UtcDateTime::from_unix(int64_t seconds, uint32_t nanos) {
  if (!in_range(seconds) || nanos >= NANOS_PER_SEC) return std::nullopt;
  return UtcDateTime(seconds, nanos);
}

std::optional<UtcDateTime> UtcDateTime::from_civil(const CivilDateTime& c) {
  if (c.year < MIN_YEAR || c.year > MAX_YEAR || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > days_in_month(c.year, c.month) || c.hour > 23 || c.minute > 59 || c.second > 59 ||
      c.nanosecond >= NANOS_PER_SEC) {
    return std::nullopt;
  }
  const int64_t secs = days_from_civil(c.year, c.month, c.day) * SECS_PER_DAY + c.hour * 3600 +
                       c.minute * 60 + c.second;
  return UtcDateTime(secs, c.nanosecond);
}

int64_t UtcDateTime::unix_millis() const { return secs_ * 1000 + nanos_ / 1'000'000; }

CivilDateTime UtcDateTime::to_civil() const {
  int64_t days = secs_ / SECS_PER_DAY;
  int64_t sod = secs_ % SECS_PER_DAY;
  if (sod < 0) {
    sod += SECS_PER_DAY;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  CivilDateTime c;
  c.year = date.year;
  c.month = date.month;
  c.day = date.day;
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanosecond = nanos_;
  return c;
}

std::optional<UtcDateTime> UtcDateTime::checked_add(Duration d) const {
  int64_t s = 0;
  if (__builtin_add_overflow(secs_, d.floor_seconds(), &s)) return std::nullopt;
  uint32_t n = nanos_ + d.floor_subsec_nanos();
  if (n >= NANOS_PER_SEC) {
    n -= NANOS_PER_SEC;
    if (__builtin_add_overflow(s, 1, &s)) return std::nullopt;
  }
  if (!in_range(s)) return std::nullopt;
  return UtcDateTime(s, n);
}

std::optional<UtcDateTime> UtcDateTime::checked_sub(Duration d) const {
  const auto neg = d.checked_neg();
  if (!neg) return std::nullopt;  // -2^63 s: always beyond the range
  return checked_add(*neg);
}

std::optional<UtcDateTime> UtcDateTime::checked_add_seconds(int64_t s) const {
  return checked_add(Duration::seconds(s));
}

Duration UtcDateTime::duration_since(UtcDateTime earlier) const {
  // Both within the supported range, so neither part can overflow.
  return *Duration::from_parts(secs_ - earlier.secs_,
                               static_cast<int64_t>(nanos_) - static_cast<int64_t>(earlier.nanos_));
}

namespace {

// Writes `v` as exactly `width` decimal digits (v < 10^width).
char* put_digits(char* p, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = char('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

void append_rfc3339_body(const UtcDateTime& t, std::string& out) {
  const CivilDateTime c = t.to_civil();
  if (c.year >= 0 && c.year <= 9999) {
    // The usual case, written without the formatter: YYYY-MM-DDTHH:MM:SS[.fraction]
    char text[32];
    char* p = put_digits(text, uint32_t(c.year), 4);
    *p++ = '-';
    p = put_digits(p, uint32_t(c.month), 2);
    *p++ = '-';
    p = put_digits(p, uint32_t(c.day), 2);
    *p++ = 'T';
    p = put_digits(p, uint32_t(c.hour), 2);
    *p++ = ':';
    p = put_digits(p, uint32_t(c.minute), 2);
    *p++ = ':';
    p = put_digits(p, uint32_t(c.second), 2);
    const uint32_t ns = c.nanosecond;
    if (ns != 0) {
      *p++ = '.';
      if (ns % 1'000'000 == 0) {
        p = put_digits(p, ns / 1'000'000, 3);
      } else if (ns % 1000 == 0) {
        p = put_digits(p, ns / 1000, 6);
      } else {
        p = put_digits(p, ns, 9);
      }
    }
    out.append(text, size_t(p - text));
    return;
  }
  auto it = std::back_inserter(out);
  if (c.year < 0) {
    fmt::format_to(it, "{:05}", c.year);  // the sign and at least four digits
  } else {
    fmt::format_to(it, "+{}", c.year);
  }
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, c.hour, c.minute, c.second);
  const uint32_t ns = c.nanosecond;
  if (ns == 0) return;
  if (ns % 1'000'000 == 0) {
    fmt::format_to(it, ".{:03}", ns / 1'000'000);
  } else if (ns % 1000 == 0) {
    fmt::format_to(it, ".{:06}", ns / 1000);
  } else {
    fmt::format_to(it, ".{:09}", ns);
  }
}

}  // namespace

void UtcDateTime::append_rfc3339_z(std::string& out) const {
  append_rfc3339_body(*this, out);
  out.push_back('Z');
}

void UtcDateTime::append_rfc3339_offset(std::string& out) const {
  append_rfc3339_body(*this, out);
  out.append("+00:00");
}

std::string UtcDateTime::to_rfc3339_z() const {
  std::string out;
  out.reserve(32);
  append_rfc3339_z(out);
  return out;
}

std::string UtcDateTime::to_rfc3339_offset() const {
  std::string out;
  out.reserve(36);
  append_rfc3339_offset(out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// RFC 3339 reader
//
// The grammar, its leniencies and the choice among the failure messages follow the RFC 3339
// reader of the widely used date libraries, so that texts accepted or refused elsewhere are
// accepted or refused alike here:
//  - a numeric field reads 1 up to its width in ASCII digits (the year 4 unless signed, then any
//    number). No digit where one is due: "input contains invalid characters"; the text ending
//    where one is due: "premature end of input"; too many digits for int64: "input is out of
//    range". Leading White_Space before each field is skipped.
//  - a literal ("-", ":", the date/time separator) that is missing: "premature end of input" at
//    the end of the text, otherwise "input contains invalid characters".
//  - a field outside its range (month 13, day 32, hour 24, minute 60, second 61, an offset
//    minute of 60 or more) and a day that its month lacks (February 30): "input is out of
//    range". The day check counts as a range check, not as "no possible date": the date is
//    simply outside the month.
//  - an offset of 24 hours or more, and a year outside MIN_YEAR..MAX_YEAR: "input is out of
//    range"; a local time whose UTC instant falls outside the range because of its offset:
//    "no possible date and time matching input".
//  - anything but white space after the offset: "trailing input".
//  - "input is not enough for unique date and time" and "bad or unsupported format string"
//    cannot arise from this fixed grammar (every field is always present and the format is
//    built in); they exist for completeness of the message set.
//  - second 60 is accepted at any minute (a leap second) and, as the instant has no room for
//    it, read as the first moment of the next second, keeping the fraction.

namespace {

enum class PErr { OutOfRange, Impossible, Invalid, TooShort, TooLong };

std::string_view message_of(PErr e) {
  switch (e) {
    case PErr::OutOfRange: return time_messages::OUT_OF_RANGE;
    case PErr::Impossible: return time_messages::IMPOSSIBLE;
    case PErr::Invalid: return time_messages::INVALID;
    case PErr::TooShort: return time_messages::TOO_SHORT;
    case PErr::TooLong: return time_messages::TOO_LONG;
  }
  return time_messages::INVALID;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<PErr> skip_ws() {
    s_ = trim_start(s_);
    return std::nullopt;
  }

  // 1..max_digits ASCII digits.
  std::optional<PErr> number(size_t max_digits, int64_t& out) {
    if (s_.empty()) return PErr::TooShort;
    int64_t v = 0;
    size_t i = 0;
    for (; i < s_.size() && i < max_digits; ++i) {
      const char c = s_[i];
      if (!is_digit(c)) break;
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) {
        return PErr::OutOfRange;
      }
    }
    if (i == 0) return PErr::Invalid;
    s_.remove_prefix(i);
    out = v;
    return std::nullopt;
  }

  // White space, then a field of at most `width` digits that must lie in lo..hi.
  std::optional<PErr> field(size_t width, int64_t lo, int64_t hi, int64_t& out) {
    s_ = trim_start(s_);
    if (auto e = number(width, out)) return e;
    if (out < lo || out > hi) return PErr::OutOfRange;
    return std::nullopt;
  }

  std::optional<PErr> year(int64_t& out) {
    s_ = trim_start(s_);
    if (!s_.empty() && (s_[0] == '+' || s_[0] == '-')) {
      const bool negative = s_[0] == '-';
      s_.remove_prefix(1);
      if (auto e = number(std::numeric_limits<size_t>::max(), out)) return e;
      if (negative) out = -out;
    } else if (auto e = number(4, out)) {
      return e;
    }
    if (out < std::numeric_limits<int32_t>::min() || out > std::numeric_limits<int32_t>::max()) {
      return PErr::OutOfRange;
    }
    return std::nullopt;
  }

  std::optional<PErr> literal(char c) {
    if (s_.empty()) return PErr::TooShort;
    if (s_[0] != c) return PErr::Invalid;
    s_.remove_prefix(1);
    return std::nullopt;
  }

  // An optional fraction: "." and one or more digits; digits past the ninth are ignored.
  std::optional<PErr> fraction(int64_t& nanos) {
    nanos = 0;
    if (s_.empty() || s_[0] != '.') return std::nullopt;
    s_.remove_prefix(1);
    const size_t before = s_.size();
    if (auto e = number(9, nanos)) return e;
    static constexpr int64_t SCALE[] = {0,      100'000'000, 10'000'000, 1'000'000, 100'000,
                                        10'000, 1'000,       100,        10,        1};
    nanos *= SCALE[before - s_.size()];
    while (!s_.empty() && is_digit(s_[0])) s_.remove_prefix(1);
    return std::nullopt;
  }

  // "Z" | "z" | "UTC" (any case) | sign hh [separators] mm, where the sign may also be U+2212
  // and the separators any run of ':' and white space.
  std::optional<PErr> offset(int64_t& secs) {
    secs = 0;
    if (s_.size() >= 3 && (s_[0] | 0x20) == 'u' && (s_[1] | 0x20) == 't' && (s_[2] | 0x20) == 'c') {
      s_.remove_prefix(3);
      return std::nullopt;
    }
    if (!s_.empty() && (s_[0] == 'Z' || s_[0] == 'z')) {
      s_.remove_prefix(1);
      return std::nullopt;
    }
    bool negative = false;
    constexpr std::string_view MINUS_SIGN = "\xE2\x88\x92";
    if (s_.empty()) return PErr::TooShort;
    if (s_[0] == '+' || s_[0] == '-') {
      negative = s_[0] == '-';
      s_.remove_prefix(1);
    } else if (s_.substr(0, MINUS_SIGN.size()) == MINUS_SIGN) {
      negative = true;
      s_.remove_prefix(MINUS_SIGN.size());
    } else {
      return PErr::Invalid;
    }
    if (s_.size() < 2) return PErr::TooShort;
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return PErr::Invalid;
    const int64_t hours = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    for (;;) {
      if (!s_.empty() && s_[0] == ':') {
        s_.remove_prefix(1);
        continue;
      }
      const std::string_view rest = trim_start(s_);
      if (rest.size() == s_.size()) break;
      s_ = rest;
    }
    if (s_.size() < 2) return PErr::TooShort;
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return PErr::Invalid;
    if (s_[0] > '5') return PErr::OutOfRange;
    const int64_t minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    secs = hours * 3600 + minutes * 60;
    if (negative) secs = -secs;
    return std::nullopt;
  }

  std::string_view rest() const { return s_; }

 private:
  std::string_view s_;
};

Expected<UtcDateTime, std::string> fail(PErr e) {
  return unexpected(std::string(message_of(e)));
}

}  // namespace

Expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text) {
  Reader r(text);
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0, off = 0;

#define FH_TRY(expr)                    \
  if (auto fh_err_ = (expr); fh_err_) { \
    return fail(*fh_err_);              \
  }
  FH_TRY(r.year(year));
  FH_TRY(r.skip_ws());
  FH_TRY(r.literal('-'));
  FH_TRY(r.field(2, 1, 12, month));
  FH_TRY(r.skip_ws());
  FH_TRY(r.literal('-'));
  FH_TRY(r.field(2, 1, 31, day));
  {
    const std::string_view rest = r.rest();
    if (rest.empty()) return fail(PErr::TooShort);
    if (rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ') return fail(PErr::Invalid);
    r = Reader(rest.substr(1));
  }
  FH_TRY(r.field(2, 0, 23, hour));
  FH_TRY(r.skip_ws());
  FH_TRY(r.literal(':'));
  FH_TRY(r.field(2, 0, 59, minute));
  FH_TRY(r.skip_ws());
  FH_TRY(r.literal(':'));
  FH_TRY(r.field(2, 0, 60, second));
  FH_TRY(r.fraction(nanos));
  FH_TRY(r.skip_ws());
  FH_TRY(r.offset(off));
#undef FH_TRY
  if (!trim_start(r.rest()).empty()) return fail(PErr::TooLong);

  if (year < UtcDateTime::MIN_YEAR || year > UtcDateTime::MAX_YEAR ||
      day > days_in_month(year, static_cast<unsigned>(month))) {
    return fail(PErr::OutOfRange);
  }
  if (off <= -SECS_PER_DAY || off >= SECS_PER_DAY) return fail(PErr::OutOfRange);

  const bool leap_second = second == 60;
  const int64_t local = days_from_civil(year, static_cast<unsigned>(month),
                                        static_cast<unsigned>(day)) * SECS_PER_DAY +
                        hour * 3600 + minute * 60 + (leap_second ? 59 : second);
  const int64_t utc = local - off;
  if (!in_range(utc)) return fail(PErr::Impossible);
  if (leap_second) {
    // The leap second folds into the next second; at the very end of the range it stays there.
    if (utc == UtcDateTime::MAX_SECONDS) return UtcDateTime::max_value();
    return *UtcDateTime::from_unix(utc + 1, static_cast<uint32_t>(nanos));
  }
  return *UtcDateTime::from_unix(utc, static_cast<uint32_t>(nanos));
}

// ---------------------------------------------------------------------------------------------
// Clocks

MonotonicInstant MonotonicInstant::now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  MonotonicInstant m;
  m.secs_ = static_cast<int64_t>(ts.tv_sec);
  m.nanos_ = static_cast<uint32_t>(ts.tv_nsec);
  return m;
}

Duration MonotonicInstant::saturating_duration_since(MonotonicInstant earlier) const {
  if (*this <= earlier) return Duration();
  return Duration::from_parts(secs_ - earlier.secs_, static_cast<int64_t>(nanos_) -
                                                         static_cast<int64_t>(earlier.nanos_))
      .value_or(Duration());
}

std::shared_ptr<const Clock> SystemClock::shared() {
  static const std::shared_ptr<const Clock> instance = std::make_shared<SystemClock>();
  return instance;
}

UtcDateTime ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void ManualClock::set(UtcDateTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

void ManualClock::advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto moved = now_.checked_add(d)) {
    now_ = *moved;
  } else {
    now_ = d.is_negative() ? UtcDateTime::min_value() : UtcDateTime::max_value();
  }
}

}  // namespace fh::common
