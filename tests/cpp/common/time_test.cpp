#include "common/time.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace fh::common {

void PrintTo(const CivilDate& d, std::ostream* os) { *os << d.year << '-' << d.month << '-' << d.day; }

namespace {

UtcDateTime at(int64_t secs, uint32_t nanos = 0) { return *UtcDateTime::from_unix(secs, nanos); }

// ---------------------------------------------------------------------------------------------
// Calendar

struct CalendarCase {
  int64_t days;
  CivilDate date;
};

TEST(Calendar, DayCountsAndDatesConvertBothWays) {
  const std::vector<CalendarCase> cases = {
      {0, {1970, 1, 1}},
      {1, {1970, 1, 2}},
      {-1, {1969, 12, 31}},
      {-365, {1969, 1, 1}},
      {59, {1970, 3, 1}},
      {10957, {2000, 1, 1}},
      {11016, {2000, 2, 29}},  // a multiple of 400: leap
      {11017, {2000, 3, 1}},
      {-25509, {1900, 2, 28}},  // a multiple of 100 only: not leap
      {-25508, {1900, 3, 1}},
      {-719528, {0, 1, 1}},
      {-719529, {-1, 12, 31}},
      {2932896, {9999, 12, 31}},
      {2932897, {10000, 1, 1}},
      // The ends of UtcDateTime's range, then the first and last day of a 64-bit millisecond count.
      {-96465292, {-262143, 1, 1}},
      {95026236, {262142, 12, 31}},
      {-106751991168, {-292275055, 5, 16}},
      {106751991167, {292278994, 8, 17}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
  }
}

TEST(Calendar, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_TRUE(is_leap_year(0));
  EXPECT_TRUE(is_leap_year(-4));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2023));
  EXPECT_FALSE(is_leap_year(-1));
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2023, 4), 30u);
  EXPECT_EQ(days_in_month(2023, 12), 31u);
}

// ---------------------------------------------------------------------------------------------
// Printing

struct PrintCase {
  int64_t secs;
  uint32_t nanos;
  std::string z;
};

TEST(UtcDateTimePrint, FractionAndYearRules) {
  const std::vector<PrintCase> cases = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1704067200, 0, "2024-01-01T00:00:00Z"},
      {1704067200, 500'000'000, "2024-01-01T00:00:00.500Z"},
      {1704067200, 1'000, "2024-01-01T00:00:00.000001Z"},
      {1704067200, 120'000, "2024-01-01T00:00:00.000120Z"},
      {1704067200, 1, "2024-01-01T00:00:00.000000001Z"},
      {1704067200, 999'999'999, "2024-01-01T00:00:00.999999999Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},           // year 0: four digits, no sign
      {-62167219201, 0, "-0001-12-31T23:59:59Z"},          // negative: sign and four digits
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {253402300800, 0, "+10000-01-01T00:00:00Z"},         // beyond 9999: sign
      {1709164800, 0, "2024-02-29T00:00:00Z"},             // leap day
      {UtcDateTime::MIN_SECONDS, 0, "-262143-01-01T00:00:00Z"},
      {UtcDateTime::MAX_SECONDS, 999'999'999, "+262142-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    const UtcDateTime t = at(c.secs, c.nanos);
    EXPECT_EQ(t.to_rfc3339_z(), c.z) << c.secs;
    std::string offset = c.z;
    offset.replace(offset.size() - 1, 1, "+00:00");
    EXPECT_EQ(t.to_rfc3339_offset(), offset) << c.secs;
    // Every printed form reads back to the same instant.
    auto back = parse_rfc3339(c.z);
    ASSERT_TRUE(back.has_value()) << c.z << ": " << back.error();
    EXPECT_EQ(*back, t) << c.z;
    auto back_offset = parse_rfc3339(offset);
    ASSERT_TRUE(back_offset.has_value()) << offset;
    EXPECT_EQ(*back_offset, t);
  }
}

TEST(UtcDateTimePrint, CivilConversionAgreesAcrossTheRange) {
  // Walk day by day across century and era boundaries in both directions of the epoch.
  for (int64_t start : {int64_t{-62167219200} - 400 * 86400, int64_t{946684800} - 400 * 86400,
                        int64_t{4102444800} - 400 * 86400}) {
    for (int64_t d = 0; d < 800; ++d) {
      const UtcDateTime t = at(start + d * 86400 + 3661);
      const CivilDateTime c = t.to_civil();
      EXPECT_EQ(UtcDateTime::from_civil(c), t);
      EXPECT_EQ(c.hour, 1u);
      EXPECT_EQ(c.second, 1u);
    }
  }
  EXPECT_FALSE(UtcDateTime::from_civil({2023, 2, 29, 0, 0, 0, 0}).has_value());
  EXPECT_TRUE(UtcDateTime::from_civil({2000, 2, 29, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(UtcDateTime::from_civil({1900, 2, 29, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(UtcDateTime::from_civil({UtcDateTime::MAX_YEAR + 1, 1, 1, 0, 0, 0, 0}).has_value());
}

// ---------------------------------------------------------------------------------------------
// Parsing

struct ParseOk {
  std::string text;
  int64_t secs;
  uint32_t nanos;
};

TEST(ParseRfc3339, AcceptedForms) {
  const std::vector<ParseOk> cases = {
      {"2024-01-01T00:00:00Z", 1704067200, 0},
      {"2024-01-01t00:00:00z", 1704067200, 0},
      {"2024-01-01 00:00:00Z", 1704067200, 0},
      {"2024-01-01T00:00:00UTC", 1704067200, 0},
      {"2024-01-01T00:00:00 utc", 1704067200, 0},
      {"2024-01-01T00:00:00uTc", 1704067200, 0},
      {"2024-01-01T02:30:00+02:30", 1704067200, 0},
      {"2023-12-31T21:00:00-03:00", 1704067200, 0},
      {"2024-01-01T02:30:00+0230", 1704067200, 0},         // colon may be left out
      {"2023-12-31T21:00:00\xE2\x88\x92" "03:00", 1704067200, 0},  // U+2212 minus sign
      {"2024-01-01T00:00:00.5Z", 1704067200, 500'000'000},
      {"2024-01-01T00:00:00.123456789Z", 1704067200, 123'456'789},
      {"2024-01-01T00:00:00.1234567891234Z", 1704067200, 123'456'789},  // extra digits ignored
      {"2024-01-01T00:00:00Z  \n\t", 1704067200, 0},      // trailing white space
      {"2024-01-01T00:00:00Z\xE3\x80\x80", 1704067200, 0},  // U+3000 is white space too
      {" 2024-01-01T00:00:00Z", 1704067200, 0},           // white space before a field
      {"2024- 01-01  00 :00:00 Z", 1704067200, 0},
      {"2024-1-1T0:0:0Z", 1704067200, 0},                 // fields of fewer digits
      {"2016-12-31T23:59:60Z", 1483228800, 0},            // leap second: the next second
      {"2016-12-31T23:59:60.25Z", 1483228800, 250'000'000},
      {"+2024-01-01T00:00:00Z", 1704067200, 0},
      {"-0001-12-31T23:59:59Z", -62167219201, 0},
      {"+10000-01-01T00:00:00Z", 253402300800, 0},
      {"2024-01-01T00:00:00+23:59", 1704067200 - 86340, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->unix_seconds(), c.secs) << c.text;
    EXPECT_EQ(r->subsec_nanos(), c.nanos) << c.text;
  }
}

struct ParseErr {
  std::string text;
  std::string_view message;
};

TEST(ParseRfc3339, FailureMessages) {
  using namespace time_messages;
  const std::vector<ParseErr> cases = {
      {"", TOO_SHORT},
      {"2024-01-01", TOO_SHORT},
      {"2024-01-01T", TOO_SHORT},
      {"2024-01-01T00:00", TOO_SHORT},
      {"2024-01-01T00:00:00", TOO_SHORT},                 // no offset
      {"2024-01-01T00:00:00.", TOO_SHORT},
      {"2024-01-01T00:00:00+05", TOO_SHORT},
      {"2024-01-01T00:00:00+05:3", TOO_SHORT},
      {"2024-01-01T00:00:00Zjunk", TOO_LONG},
      {"2024-01-01T00:00:00Z 1", TOO_LONG},
      {"2024-01-01T00:00:00+00:000", TOO_LONG},
      {"2024-13-01T00:00:00Z", OUT_OF_RANGE},
      {"2024-00-01T00:00:00Z", OUT_OF_RANGE},
      {"2024-01-32T00:00:00Z", OUT_OF_RANGE},
      {"2024-02-30T00:00:00Z", OUT_OF_RANGE},             // a day the month lacks
      {"2023-02-29T00:00:00Z", OUT_OF_RANGE},
      {"2024-01-01T24:00:00Z", OUT_OF_RANGE},
      {"2024-01-01T00:60:00Z", OUT_OF_RANGE},
      {"2024-01-01T00:00:61Z", OUT_OF_RANGE},
      {"2024-01-01T00:00:00+05:60", OUT_OF_RANGE},
      {"2024-01-01T00:00:00+24:00", OUT_OF_RANGE},        // offset of a whole day
      {"+262143-01-01T00:00:00Z", OUT_OF_RANGE},          // year beyond the range
      {"-262144-12-31T00:00:00Z", OUT_OF_RANGE},
      {"+99999999999-01-01T00:00:00Z", OUT_OF_RANGE},
      {"+99999999999999999999-01-01T00:00:00Z", OUT_OF_RANGE},  // overflows int64
      {"+262142-12-31T23:59:59-01:00", IMPOSSIBLE},       // UTC instant past the range
      {"-262143-01-01T00:00:00+01:00", IMPOSSIBLE},
      {"abcd-01-01T00:00:00Z", INVALID},
      {"2024-1a-01T00:00:00Z", INVALID},
      {"2024-0a-01T00:00:00Z", OUT_OF_RANGE},             // month "0" is read, then refused
      {"2024/01/01T00:00:00Z", INVALID},
      {"2024-01-01X00:00:00Z", INVALID},
      {"2024-01-01T00:00:00.xZ", INVALID},
      {"2024-01-01T00:00:00 GMT", INVALID},
      {"2024-01-01T00:00:00+ab:00", INVALID},
      {"20240-01-01T00:00:00Z", INVALID},                 // unsigned year has four digits
      {"2024-01-01 T00:00:00Z", INVALID},                 // one separator only
      {"2024-01-01T00:00:00\xFF", INVALID},               // invalid UTF-8 does no harm
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.has_value()) << c.text << " parsed as " << r->to_rfc3339_z();
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

TEST(UtcDateTimeArithmetic, ChecksTheRange) {
  const UtcDateTime t = at(1704067200, 900'000'000);
  EXPECT_EQ(t.checked_add(Duration::milliseconds(200)), at(1704067201, 100'000'000));
  EXPECT_EQ(t.checked_sub(Duration::milliseconds(1000)), at(1704067199, 900'000'000));
  EXPECT_EQ(t.checked_add(Duration::milliseconds(-1900)), at(1704067199, 0));
  EXPECT_EQ(t.checked_add_seconds(28800), at(1704067200 + 28800, 900'000'000));

  const int64_t MAX = std::numeric_limits<int64_t>::max();
  const int64_t MIN = std::numeric_limits<int64_t>::min();
  EXPECT_FALSE(t.checked_add_seconds(MAX).has_value());
  EXPECT_FALSE(t.checked_add_seconds(MIN).has_value());
  EXPECT_FALSE(t.checked_sub(Duration::seconds(MIN)).has_value());
  EXPECT_FALSE(UtcDateTime::max_value().checked_add(Duration::nanoseconds(1)).has_value());
  EXPECT_FALSE(UtcDateTime::min_value().checked_sub(Duration::nanoseconds(1)).has_value());
  EXPECT_EQ(UtcDateTime::max_value().checked_add(Duration()), UtcDateTime::max_value());
  EXPECT_FALSE(UtcDateTime::from_unix(UtcDateTime::MAX_SECONDS + 1).has_value());
  EXPECT_FALSE(UtcDateTime::from_unix(0, 1'000'000'000).has_value());

  const Duration span = UtcDateTime::max_value().duration_since(UtcDateTime::min_value());
  EXPECT_EQ(UtcDateTime::min_value().checked_add(span), UtcDateTime::max_value());
  EXPECT_EQ(at(5, 0).duration_since(at(6, 500'000'000)), Duration::milliseconds(-1500));
}

TEST(DurationArithmetic, NormalisesAndTruncates) {
  const Duration d = Duration::milliseconds(-1500);
  EXPECT_EQ(d.floor_seconds(), -2);
  EXPECT_EQ(d.floor_subsec_nanos(), 500'000'000u);
  EXPECT_EQ(d.whole_seconds(), -1);
  EXPECT_EQ(d.whole_milliseconds(), -1500);
  EXPECT_EQ(Duration::nanoseconds(-1).whole_milliseconds(), 0);
  EXPECT_EQ(Duration::seconds(std::numeric_limits<int64_t>::max()).whole_milliseconds(),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(d.checked_neg(), Duration::milliseconds(1500));
  EXPECT_FALSE(Duration::seconds(std::numeric_limits<int64_t>::min()).checked_neg().has_value());
  EXPECT_FALSE(Duration::seconds(std::numeric_limits<int64_t>::max())
                   .checked_add(Duration::nanoseconds(1'000'000'000))
                   .has_value());
  EXPECT_EQ(Duration::seconds(-1).checked_sub(Duration::seconds(std::numeric_limits<int64_t>::min())),
            Duration::seconds(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(Duration::from_parts(1, -1), Duration::nanoseconds(999'999'999));
}

// ---------------------------------------------------------------------------------------------
// Clocks

TEST(Clocks, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(at(100));
  const Clock& c = clock;
  EXPECT_EQ(c.now(), at(100));
  clock.advance(Duration::seconds(5));
  EXPECT_EQ(c.now(), at(105));
  clock.advance(Duration::seconds(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(c.now(), UtcDateTime::max_value());
  clock.set(at(7));
  EXPECT_EQ(c.now(), at(7));
}

TEST(Clocks, SystemAndMonotonicClocksRead) {
  const UtcDateTime now = SystemClock::shared()->now();
  EXPECT_GT(now, at(1704067200));  // after 2024-01-01
  const MonotonicInstant a = MonotonicInstant::now();
  const MonotonicInstant b = MonotonicInstant::now();
  EXPECT_FALSE(b.saturating_duration_since(a).is_negative());
  EXPECT_TRUE(a.saturating_duration_since(b).is_zero() || a == b);
}

}  // namespace
}  // namespace fh::common
