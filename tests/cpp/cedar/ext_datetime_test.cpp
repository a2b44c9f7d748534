/*
 * Tests for the Duration and DateTime types, which count signed 64-bit milliseconds. Each parse
 * test checks accepted texts against exact millisecond values and canonical strings, and checks
 * refused texts against the error kind and message wording. Overflow tests expect an error from
 * parsing and std::nullopt from arithmetic, never a wrapped result. Conversion tests check that
 * durations truncate toward zero and that dates and times floor toward the past. The calendar code
 * is cross-checked against gmtime_r. Every printed form is parsed back to confirm a round trip.
 */
#include "cedar/ext_datetime.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace fh::cedar {
namespace {

// Unit sizes in milliseconds, the resolution both types use; DAY is 86,400,000.
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t SEC = 1000;
constexpr int64_t MIN = 60 * SEC;
constexpr int64_t HOUR = 60 * MIN;
constexpr int64_t DAY = 24 * HOUR;

// The expectation is non-fatal so the helper can still return a value; a bad fixture text is
// reported, and a default Duration is returned so the calling test keeps running. The ternary
// reads error() only when parsing failed.
Duration dur(const char* text) {
  auto r = Duration::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
  return r ? *r : Duration{};
}

// Works like dur: a non-fatal check, then a default DateTime on failure so later comparisons still
// run.
DateTime dt(const char* text) {
  auto r = DateTime::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
  return r ? *r : DateTime{};
}

// ----- Duration -------------------------------------------------------------------------------

TEST(DurationParse, AcceptedTexts) {
  // ms is the exact length, and canonical is what to_string must print: the largest units come
  // first, units that are zero are dropped, and zero prints as "0ms".
  struct Case {
    const char* text;
    int64_t ms;
    const char* canonical;
  };
  // Worked rows: "4m70s" is 310 s, which prints as "5m10s"; "15000s" is 14400 s + 600 s, which
  // prints as "4h10m"; "-0s" loses its sign. The two 64-bit limits differ only in the last unit
  // (807 against 808 ms) because the minimum's size is one more than the maximum.
  const Case cases[] = {
      {"0ms", 0, "0ms"},
      {"0d", 0, "0ms"},
      {"-0s", 0, "0ms"},
      {"1d", DAY, "1d"},
      {"24h", DAY, "1d"},
      {"1h", HOUR, "1h"},
      {"1m", MIN, "1m"},
      {"1s", SEC, "1s"},
      {"1ms", 1, "1ms"},
      {"1d2h3m4s5ms", DAY + 2 * HOUR + 3 * MIN + 4 * SEC + 5, "1d2h3m4s5ms"},
      {"1d5ms", DAY + 5, "1d5ms"},
      {"2h30m", 2 * HOUR + 30 * MIN, "2h30m"},
      {"4m70s", 4 * MIN + 70 * SEC, "5m10s"},
      {"15000s", 15000 * SEC, "4h10m"},
      {"1m1ms", MIN + 1, "1m1ms"},
      {"-1d", -DAY, "-1d"},
      {"-1d12h", -(DAY + 12 * HOUR), "-1d12h"},
      {"-1500ms", -1500, "-1s500ms"},
      {"007s", 7 * SEC, "7s"},
      {"9223372036854775807ms", I64_MAX, "106751991167d7h12m55s807ms"},
      {"-9223372036854775808ms", I64_MIN, "-106751991167d7h12m55s808ms"},
      {"106751991167d7h12m55s807ms", I64_MAX, "106751991167d7h12m55s807ms"},
  };
  // Besides the value and the text, the canonical text is parsed again and must give an equal
  // Duration, so to_string never prints something parse refuses.
  for (const auto& c : cases) {
    auto r = Duration::parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->to_milliseconds(), c.ms) << c.text;
    EXPECT_EQ(r->to_string(), c.canonical) << c.text;
    auto back = Duration::parse(r->to_string());
    ASSERT_TRUE(back.has_value()) << r->to_string();
    EXPECT_EQ(*back, *r) << c.text;
  }
}

// Each text must fail with an Extension error whose message says "invalid duration". Overflow is
// kept apart because it has its own wording.
TEST(DurationParse, RefusedTexts) {
  const char* cases[] = {
      "",               // empty
      "-",              // sign alone
      "1d ",            // trailing space
      " 1d",
      "1d2h3m4s5ms6",   // number without unit
      "1",
      "d",              // unit without number
      "ms",
      "-d",
      "1s1d",           // wrong order
      "1ms1s",
      "1m1h",
      "1s1s",           // repeated unit
      "1ms1ms",
      "1d-1s",          // minus not at the front
      "--1d",
      "+1d",
      "1D",
      "1y",
      "1w",
      "1.5h",
      "1 d",
      "1mss",
      "1sm",
      "1msm",
  };
  for (const char* text : cases) {
    auto r = Duration::parse(text);
    EXPECT_FALSE(r.has_value()) << "accepted: \"" << text << "\"";
    if (!r) {
      EXPECT_EQ(r.error().kind(), Error::Kind::Extension);
      EXPECT_NE(r.error().text().find("invalid duration"), std::string::npos) << r.error();
    }
  }
}

// A sum or product of units that leaves the int64 range is reported as "out of range". For
// example, "9223372036854775807s" overflows once it is scaled by 1000, even though the digits fit.
TEST(DurationParse, OverflowIsRefused) {
  const char* cases[] = {
      "1d9223372036854775807ms",
      "9223372036854775808ms",
      "-9223372036854775809ms",
      "106751991168d",
      "-106751991168d",
      "9223372036854775807s",
      "99999999999999999999999999999999999999999ms",
      "1d99999999999999999999999999999999999999999ms",
  };
  for (const char* text : cases) {
    auto r = Duration::parse(text);
    ASSERT_FALSE(r.has_value()) << "accepted: " << text;
    EXPECT_NE(r.error().text().find("out of range"), std::string::npos) << r.error();
  }
  // A syntax error later in the text is reported as such, not as the overflow before it.
  auto r = Duration::parse("99999999999999999999999d1d");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("invalid duration"), std::string::npos) << r.error();
}

// The fixed seed makes the run repeatable. Shifting right by a random 0-63 bits gives lengths of
// every size, so texts with one unit and texts with all five units both occur.
TEST(DurationParse, RandomValuesRoundTripThroughText) {
  std::mt19937_64 rng(11);
  for (int n = 0; n < 20000; ++n) {
    const int64_t ms = static_cast<int64_t>(rng()) >> (rng() % 64);
    const Duration d = Duration::from_millis(ms);
    auto back = Duration::parse(d.to_string());
    ASSERT_TRUE(back.has_value()) << d.to_string();
    ASSERT_EQ(back->to_milliseconds(), ms) << d.to_string();
  }
}

// Each conversion divides and truncates toward zero, so "-1500ms" is -1 second, not -2. The last
// row builds its expected values with C++ integer division of I64_MIN, which also truncates toward
// zero.
TEST(DurationConvert, TruncatesTowardZero) {
  struct Case {
    const char* text;
    int64_t s, m, h, d;
  };
  const Case cases[] = {
      {"4m30s", 270, 4, 0, 0},
      {"100ms", 0, 0, 0, 0},
      {"1d23h59m59s999ms", 86400 + 86399, 2879, 47, 1},
      {"-100ms", 0, 0, 0, 0},
      {"-1500ms", -1, 0, 0, 0},
      {"-4m30s", -270, -4, 0, 0},
      {"-1d23h", -(86400 + 23 * 3600), -(1440 + 23 * 60), -47, -1},
      {"-9223372036854775808ms", I64_MIN / 1000, I64_MIN / 60000, I64_MIN / 3600000,
       I64_MIN / 86400000},
  };
  for (const auto& c : cases) {
    const Duration d = dur(c.text);
    EXPECT_EQ(d.to_seconds(), c.s) << c.text;
    EXPECT_EQ(d.to_minutes(), c.m) << c.text;
    EXPECT_EQ(d.to_hours(), c.h) << c.text;
    EXPECT_EQ(d.to_days(), c.d) << c.text;
  }
}

// Durations order by signed millisecond count, so a negative day is less than one second, and
// equal lengths written differently compare equal.
TEST(DurationCompare, BySignedLength) {
  EXPECT_LT(dur("-1d"), dur("1s"));
  EXPECT_EQ(dur("1d"), dur("24h"));
  EXPECT_EQ(dur("1h"), dur("60m"));
  EXPECT_GT(dur("1s"), dur("999ms"));
  EXPECT_NE(dur("1s"), dur("-1s"));
}

// ----- DateTime -------------------------------------------------------------------------------

TEST(DateTimeParse, AcceptedFormsAndOffsets) {
  // ms is the instant in UTC. A numeric offset is subtracted from the local time: "T10:30:00+0530"
  // becomes 05:00Z, and "-0100" on 05:00:00.250 gives 06:00:00.250Z. The last two rows push the
  // outer calendar years past their UTC midnight by the largest accepted offset, 23h59m.
  struct Case {
    const char* text;
    int64_t ms;
  };
  const Case cases[] = {
      {"1970-01-01", 0},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.000Z", 0},
      {"1970-01-01T00:00:00+0000", 0},
      {"1970-01-01T00:00:00-0000", 0},
      {"1970-01-01T00:00:00.001Z", 1},
      {"1970-01-02", DAY},
      {"1969-12-31", -DAY},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-10-15", 1728950400000},
      {"2024-10-16T00:00:00-0500", 1728950400000 + DAY + 5 * HOUR},
      {"2024-10-16T05:00:00Z", 1728950400000 + DAY + 5 * HOUR},
      {"2024-10-16T10:30:00+0530", 1728950400000 + DAY + 5 * HOUR},
      {"2024-10-16T05:00:00.250+0000", 1728950400000 + DAY + 5 * HOUR + 250},
      {"2024-10-16T05:00:00.250-0100", 1728950400000 + DAY + 6 * HOUR + 250},
      {"2024-02-29", 1709164800000},
      {"2000-02-29", 951782400000},
      {"2038-01-19T03:14:08Z", 2147483648000},
      {"0000-01-01", -62167219200000},
      {"0000-02-29", -62167219200000 + 59 * DAY},
      {"9999-12-31T23:59:59.999Z", 253402300799999},
      {"0000-01-01T00:00:00+2359", -62167219200000 - 23 * HOUR - 59 * MIN},
      {"9999-12-31T23:59:59-2359", 253402300799000 + 23 * HOUR + 59 * MIN},
  };
  for (const auto& c : cases) {
    auto r = DateTime::parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->millis(), c.ms) << c.text;
  }
}

// Each text must fail with an Extension error saying "invalid datetime". These include wrong field
// widths, missing or doubled zone designators, dates that do not exist on the calendar, a 60th
// second, and offsets that are not exactly four digits or exceed 23h59m.
TEST(DateTimeParse, RefusedTexts) {
  const char* cases[] = {
      "",
      "2024-10-15 ",                  // trailing space
      " 2024-10-15",
      "2024-10-15Z",                  // Z on a date-only text
      "2024-10-15T11:38:02ZZ",        // double Z
      "2024-10-15T11:38Z",            // missing seconds
      "2024-10-15T11:38:02",          // missing zone designator
      "2024-10-15T11:38:02.000",
      "12024-10-15",                  // five-digit year
      "+2024-10-15",
      "-2024-10-15",
      "224-10-15",
      "2024-1-15",
      "2024-10-5",
      "2024/10/15",
      "20241015",
      "2024-10-15t11:38:02Z",         // lower-case designators
      "2024-10-15T11:38:02z",
      "2024-10-15 11:38:02Z",
      "2024-00-10",                   // month out of range
      "2024-13-10",
      "2024-10-00",                   // day out of range
      "2024-10-32",
      "2025-02-29",                   // no such calendar date
      "2100-02-29",
      "2024-02-30",
      "2025-02-31",
      "2024-04-31",
      "2024-10-15T24:00:00Z",         // time out of range
      "2024-10-15T23:60:00Z",
      "2024-10-15T23:59:60Z",         // no leap seconds
      "2024-10-15T11:38:02.1Z",       // milliseconds need exactly three digits
      "2024-10-15T11:38:02.12Z",
      "2024-10-15T11:38:02.1234Z",
      "2024-10-15T11:38:02.Z",
      "2024-10-15T11:38:02+01",       // offsets need four digits
      "2024-10-15T11:38:02+01:00",
      "2024-10-15T11:38:02+010",
      "2024-10-15T11:38:02+01000",
      "2024-10-15T11:38:02+2400",     // offset out of range
      "2024-10-15T11:38:02+0060",
      "2024-10-15T11:38:02Z+0100",
      "2024-10-15T11:38:02.000+0100Z",
      "2024-10-15T1:38:02Z",
      "2024-10-15T11:38:2Z",
      "2024-10-15T11:38:02UTC",
      "2024-10-15T",
      "2024-10-15T11:38:02.00aZ",
      "2024-10-1a",
  };
  for (const char* text : cases) {
    auto r = DateTime::parse(text);
    EXPECT_FALSE(r.has_value()) << "accepted: \"" << text << "\"";
    if (!r) {
      EXPECT_EQ(r.error().kind(), Error::Kind::Extension);
      EXPECT_NE(r.error().text().find("invalid datetime"), std::string::npos) << r.error();
    }
  }
}

// Comparison uses the normalized instant. An offset of -0001 means local midnight falls one minute
// after UTC midnight, so it is greater than the date-only form, and +0001 is less.
TEST(DateTimeCompare, ByInstantAfterOffsetNormalization) {
  EXPECT_EQ(dt("2024-10-16T00:00:00-0500"), dt("2024-10-16T05:00:00Z"));
  EXPECT_LT(dt("2024-10-15"), dt("2024-10-15T00:00:00.001Z"));
  EXPECT_GT(dt("2024-10-15T00:00:00-0001"), dt("2024-10-15"));
  EXPECT_LT(dt("2024-10-15T00:00:00+0001"), dt("2024-10-15"));
}

// offset and duration_since return an optional that is empty when the 64-bit result would not fit.
TEST(DateTimeMethods, OffsetAndDurationSince) {
  EXPECT_EQ(dt("2024-10-15").offset(dur("1d5h")), dt("2024-10-16T05:00:00Z"));
  EXPECT_EQ(dt("2024-10-15").offset(dur("-1d")), dt("2024-10-14"));
  EXPECT_EQ(dt("2024-10-16T00:00:00-0500").duration_since(dt("2024-10-15")), dur("1d5h"));
  EXPECT_EQ(dt("2024-10-15").duration_since(dt("2024-10-16T00:00:00-0500")), dur("-1d5h"));

  // Overflow at both ends of the 64-bit range is reported, never wrapped.
  const DateTime max = DateTime::from_millis(I64_MAX);
  // Worked edges: I64_MIN + I64_MAX = -1, which fits; -1 - I64_MAX = I64_MIN, which also fits; but
  // max - min and min - max both overflow, so they give nullopt.
  const DateTime min = DateTime::from_millis(I64_MIN);
  EXPECT_EQ(max.offset(Duration::from_millis(0)), max);
  EXPECT_EQ(max.offset(Duration::from_millis(1)), std::nullopt);
  EXPECT_EQ(min.offset(Duration::from_millis(-1)), std::nullopt);
  EXPECT_EQ(min.offset(Duration::from_millis(I64_MAX)), DateTime::from_millis(-1));
  EXPECT_EQ(max.duration_since(min), std::nullopt);
  EXPECT_EQ(min.duration_since(max), std::nullopt);
  EXPECT_EQ(DateTime::from_millis(-1).duration_since(max), Duration::from_millis(I64_MIN));
  EXPECT_EQ(DateTime{}.duration_since(min), std::nullopt);
}

// to_date floors the instant to the UTC midnight at or before it, and to_time is the remainder
// from that midnight. For example, 22:00-0500 is 03:00Z on the next day, so the date moves forward
// and the time is 3h. Each case also checks that the date offset by the time gives back the
// instant.
TEST(DateTimeMethods, ToDateAndToTimeFloorTowardThePast) {
  struct Case {
    const char* text;
    const char* date;
    const char* time;
  };
  const Case cases[] = {
      {"2025-02-20T22:00:00-0500", "2025-02-21", "3h"},
      {"2025-02-20T10:35:00-0500", "2025-02-20", "15h35m"},
      {"2024-10-15", "2024-10-15", "0ms"},
      {"2024-10-15T23:59:59.999Z", "2024-10-15", "23h59m59s999ms"},
      // Before 1970 the day still starts at its own midnight.
      {"1969-12-31T23:59:59.999Z", "1969-12-31", "23h59m59s999ms"},
      {"1969-12-31T00:00:00Z", "1969-12-31", "0ms"},
      {"1900-06-15T12:00:00Z", "1900-06-15", "12h"},
      {"0000-01-01T00:00:00+2359", "-0001-12-31", "1m"},
  };
  for (const auto& c : cases) {
    const DateTime t = dt(c.text);
    auto date = t.to_date();
    ASSERT_TRUE(date.has_value()) << c.text;
    // A negative-year date is checked by its printed text, because DateTime::parse refuses a
    // signed year.
    if (c.date[0] == '-') {
      EXPECT_EQ(date->to_string(), std::string(c.date) + "T00:00:00.000Z") << c.text;
    } else {
      EXPECT_EQ(*date, dt(c.date)) << c.text;
    }
    EXPECT_EQ(t.to_time(), dur(c.time)) << c.text;
    EXPECT_EQ(date->offset(t.to_time()), t) << c.text;
  }
  // The 64-bit edges: the day of the earliest instant starts below the range.
  EXPECT_EQ(DateTime::from_millis(I64_MIN).to_date(), std::nullopt);
  const DateTime min = DateTime::from_millis(I64_MIN);
  EXPECT_GE(min.to_time().to_milliseconds(), 0);
  const DateTime max = DateTime::from_millis(I64_MAX);
  ASSERT_TRUE(max.to_date().has_value());
  EXPECT_EQ(max.to_date()->offset(max.to_time()), max);
  EXPECT_LT(max.to_time().to_milliseconds(), DAY);
}

// Output is always UTC with three millisecond digits. Years outside 0000-9999 get a leading sign
// and as many digits as they need.
TEST(DateTimeToString, UtcWithMillisecondsAndSignedWideYears) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1728950400000 + DAY + 5 * HOUR + 250, "2024-10-16T05:00:00.250Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "+10000-01-01T00:00:00.000Z"},
      {I64_MAX, "+292278994-08-17T07:12:55.807Z"},
      {I64_MIN, "-292275055-05-16T16:47:04.192Z"},
  };
  for (const auto& c : cases) {
    const DateTime t = DateTime::from_millis(c.ms);
    EXPECT_EQ(t.to_string(), c.text);
    // Only the unsigned four-digit years are parsed back, since parse refuses the signed wide
    // form.
    if (c.text[0] != '+' && c.text[0] != '-') {
      EXPECT_EQ(dt(t.to_string().c_str()), t) << c.text;
    }
  }
}

// Calendar arithmetic cross-checked against the C library: for random instants in years
// 0000-9999, the printed UTC fields match gmtime_r and the printed text parses back to the instant.
TEST(DateTimeToString, AgreesWithGmtimeAndRoundTrips) {
  std::mt19937_64 rng(2024);
  // The bounds are the first millisecond of year 0000 and the last millisecond of year 9999, the
  // same values as the accepted-forms table.
  std::uniform_int_distribution<int64_t> pick(-62167219200000, 253402300799999);
  for (int n = 0; n < 20000; ++n) {
    const DateTime t = DateTime::from_millis(pick(rng));
    const int64_t ms = t.millis();
    // This is floor division to whole seconds. For ms = -1, secs = -((1 + 999) / 1000) = -1, so
    // the millisecond field below is -1 - (-1000) = 999 and stays within 0-999, as the printed
    // form needs.
    const time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
    std::tm tm{};
    ASSERT_NE(gmtime_r(&secs, &tm), nullptr);
    char want[64];
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted into calendar numbering
    // before printing in the to_string layout.
    std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms - static_cast<int64_t>(secs) * 1000));
    ASSERT_EQ(t.to_string(), want) << ms;
    ASSERT_EQ(dt(want), t) << want;
  }
}

}  // namespace
}  // namespace fh::cedar
