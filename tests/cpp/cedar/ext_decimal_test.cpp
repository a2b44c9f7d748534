/*
 * Tests for Decimal, a fixed-point number stored as a signed 64-bit count of ten-thousandths.
 * Parsing accepts an optional minus, digits, a dot and one to four fractional digits. It scales
 * the result to the raw integer and gives Extension errors for bad grammar and range errors for
 * values that do not fit. Error messages quote the text with control bytes escaped and cut long
 * texts at a character boundary. to_string prints a canonical form that parses back to the same
 * raw value, and the four comparison methods follow numeric order.
 */
#include "cedar/ext_decimal.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace fh::cedar {
namespace {

constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

// raw is the value times 10000: "1.23" gives 12300, and "0.0001" is the smallest step, 1. Leading
// zeros, however many, and a negative zero are accepted.
TEST(DecimalParse, AcceptsTheGrammarAndScalesToFourDigits) {
  struct Case {
    const char* text;
    int64_t raw;
  };
  const Case cases[] = {
      {"0.0", 0},
      {"-0.0", 0},
      {"00.000", 0},
      {"1.5", 15000},
      {"1.5000", 15000},
      {"1.23", 12300},
      {"-1.23", -12300},
      {"0.0001", 1},
      {"-0.0001", -1},
      {"123.4567", 1234567},
      {"0001.1", 11000},
      {"922337203685477.5807", I64_MAX},
      {"-922337203685477.5808", I64_MIN},
      {"000000000000000000000922337203685477.5807", I64_MAX},
  };
  for (const auto& c : cases) {
    auto d = Decimal::parse(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error();
    EXPECT_EQ(d->raw(), c.raw) << c.text;
  }
}

TEST(DecimalParse, RefusesTextOutsideTheGrammar) {
  // '+' is refused: the grammar is an optional '-' only.
  const char* cases[] = {"",     "1234",  "1.",    ".1",       "1.0.",    "1.a",   "-.",
                         "-",    ".",     "-1",    "0.12345",  "+1.0",    " 1.0",  "1.0 ",
                         "1e3",  "1.0e3", "--1.0", "1,0",      "1.-5",    "- 1.0", "0x1.0",
                         "1..0", "1.0\n", "١.٠",   "1.00000"};
  for (const char* text : cases) {
    auto d = Decimal::parse(text);
    EXPECT_FALSE(d.has_value()) << "accepted: \"" << text << "\"";
    if (!d) {
      EXPECT_EQ(d.error().kind(), Error::Kind::Extension);
      EXPECT_NE(d.error().text().find("invalid decimal"), std::string::npos) << d.error();
    }
  }
}

// These are grammatically valid, but their scaled value leaves int64. The first is one step above
// the largest raw value, and the second is one step below the smallest.
TEST(DecimalParse, RefusesOutOfRangeAsOverflow) {
  const char* cases[] = {"922337203685477.5808", "-922337203685477.5809", "1000000000000000.0",
                         "922337203685478.0", "99999999999999999999999999999.9999",
                         "18446744073709551616.0"};
  for (const char* text : cases) {
    auto d = Decimal::parse(text);
    ASSERT_FALSE(d.has_value()) << "accepted: " << text;
    EXPECT_NE(d.error().text().find("out of range"), std::string::npos) << d.error();
  }
}

// The message quotes the text with a control byte written as \x01. A 1000-digit text must still
// give a message under 200 bytes, so the quoted text is shortened.
TEST(DecimalParse, MessageNamesTheTextAndEscapesControlBytes) {
  auto d = Decimal::parse(std::string("1.\x01", 3));
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().text().find("\"1.\\x01\""), std::string::npos) << d.error();

  auto long_text = Decimal::parse(std::string(1000, '7'));
  ASSERT_FALSE(long_text.has_value());
  EXPECT_LT(long_text.error().text().size(), 200u);
}

// A long text is cut between characters: a character that straddles the 64th byte is left out
// whole, one that ends there is kept.
TEST(DecimalParse, MessageCutsLongTextBetweenCharacters) {
  const std::string sevens(63, '7');
  for (const char* ch : {"\u00e9", "\u30a2", "\U0001F600"}) {
    auto d = Decimal::parse(sevens + ch);
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().text().find("\"" + sevens + "\"..."), std::string::npos) << d.error();
  }
  // Sixty-two sevens followed by a two-byte character end exactly at byte 64, so that character is
  // kept, printed as two \x escapes, and the cut falls after it.
  auto whole = Decimal::parse(sevens.substr(1) + "\u00e9" + "7");
  ASSERT_FALSE(whole.has_value());
  EXPECT_NE(whole.error().text().find("\"" + sevens.substr(1) + "\\xc3\\xa9\"..."), std::string::npos)
      << whole.error();
}

// The canonical form drops trailing fractional zeros but keeps at least one digit, so 10000 prints
// "1.0" and 15000 prints "1.5". Each printed form must parse back to an equal Decimal.
TEST(DecimalToString, CanonicalFormRoundTrips) {
  struct Case {
    int64_t raw;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.0"},          {15000, "1.5"},       {12300, "1.23"},
      {1, "0.0001"},       {-1, "-0.0001"},      {-12300, "-1.23"},
      {10000, "1.0"},      {1234567, "123.4567"}, {I64_MAX, "922337203685477.5807"},
      {I64_MIN, "-922337203685477.5808"},
  };
  for (const auto& c : cases) {
    const Decimal d = Decimal::from_raw(c.raw);
    EXPECT_EQ(d.to_string(), c.text);
    auto back = Decimal::parse(d.to_string());
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, d);
  }
}

TEST(DecimalToString, RandomValuesRoundTrip) {
  std::mt19937_64 rng(7);
  for (int n = 0; n < 20000; ++n) {
    // Spread over all magnitudes, not only the huge ones a uniform 64-bit draw gives.
    const int64_t raw = static_cast<int64_t>(rng()) >> (rng() % 64);
    const Decimal d = Decimal::from_raw(raw);
    auto back = Decimal::parse(d.to_string());
    ASSERT_TRUE(back.has_value()) << d.to_string();
    ASSERT_EQ(back->raw(), raw) << d.to_string();
  }
}

// The four method results are listed for each pair. Equality is expected exactly when both "less
// than or equal" and "greater than or equal" hold, so "1.5" and "1.5000" are equal.
TEST(DecimalCompare, MethodsFollowTheNumericOrder) {
  auto dec = [](const char* t) { return *Decimal::parse(t); };
  struct Case {
    const char* a;
    const char* b;
    bool lt, le, gt, ge;
  };
  const Case cases[] = {
      {"1.23", "1.24", true, true, false, false},
      {"1.24", "1.23", false, false, true, true},
      {"1.5", "1.5000", false, true, false, true},
      {"-1.0", "0.0001", true, true, false, false},
      {"-922337203685477.5808", "922337203685477.5807", true, true, false, false},
  };
  for (const auto& c : cases) {
    const Decimal a = dec(c.a), b = dec(c.b);
    EXPECT_EQ(a.less_than(b), c.lt) << c.a << " vs " << c.b;
    EXPECT_EQ(a.less_than_or_equal(b), c.le) << c.a << " vs " << c.b;
    EXPECT_EQ(a.greater_than(b), c.gt) << c.a << " vs " << c.b;
    EXPECT_EQ(a.greater_than_or_equal(b), c.ge) << c.a << " vs " << c.b;
    EXPECT_EQ(a == b, c.le && c.ge) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace fh::cedar
