// The `decimal` extension value: a fixed-point number with four fractional digits.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "cedar/error.h"
#include "common/result.h"

namespace fh::cedar {

// Value = raw() / 10^4, raw() a signed 64-bit integer, so the range is
// -922337203685477.5808 ... 922337203685477.5807. Immutable, trivially copyable, thread-safe.
class Decimal {
 public:
  static constexpr int FRACTION_DIGITS = 4;
  static constexpr int64_t SCALE = 10000;

  constexpr Decimal() = default;
  static constexpr Decimal from_raw(int64_t raw) { return Decimal(raw); }

  // Parses exactly: optional '-', one or more ASCII digits, '.', one to four ASCII digits.
  // Anything else (no point, empty parts, '+', spaces, exponents, five fraction digits) is refused
  // with an Error of kind Extension naming the text; a value outside the range is refused as an
  // overflow.
  static common::Expected<Decimal, Error> parse(std::string_view text);

  constexpr int64_t raw() const { return raw_; }

  // Canonical text: integer part, '.', then the fraction without trailing zeros but at least one
  // digit ("1.5", "-0.0001", "12.0"). The result parses back to an equal value.
  std::string to_string() const;

  friend constexpr auto operator<=>(const Decimal&, const Decimal&) = default;
  friend constexpr bool operator==(const Decimal&, const Decimal&) = default;

  // The language's comparison methods (decimals have no comparison operators in policies).
  constexpr bool less_than(const Decimal& o) const { return raw_ < o.raw_; }
  constexpr bool less_than_or_equal(const Decimal& o) const { return raw_ <= o.raw_; }
  constexpr bool greater_than(const Decimal& o) const { return raw_ > o.raw_; }
  constexpr bool greater_than_or_equal(const Decimal& o) const { return raw_ >= o.raw_; }

 private:
  constexpr explicit Decimal(int64_t raw) : raw_(raw) {}
  int64_t raw_ = 0;
};

}  // namespace fh::cedar
