#include "cedar/ext_decimal.h"
#include "cedar/ext_text.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace fh::cedar {
namespace {

using detail::is_digit;
using detail::shown;

common::Unexpected<Error> malformed(std::string_view text, std::string_view why) {
  return failure(Error::Kind::Extension, fmt::format("invalid decimal {}: {}", shown(text), why));
}

}  // namespace

// Decisions where the language guide is silent: a leading '+' is refused like any other
// character outside the grammar, and the full 64-bit range is accepted, including
// -922337203685477.5808 (the most negative raw value).
common::Expected<Decimal, Error> Decimal::parse(std::string_view text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;

  // Magnitude in units of 10^-4, accumulated without wrapping; `overflow` is reported only once
  // the whole text is known to be well formed, so syntax errors win over range errors.
  uint64_t magnitude = 0;
  bool overflow = false;
  auto push_digit = [&](char c) {
    if (overflow) return;
    uint64_t next = 0;
    if (__builtin_mul_overflow(magnitude, uint64_t{10}, &next) ||
        __builtin_add_overflow(next, static_cast<uint64_t>(c - '0'), &next)) {
      overflow = true;
      return;
    }
    magnitude = next;
  };

  const size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) push_digit(text[i++]);
  if (i == int_start) {
    return malformed(text, "expected digits before the decimal point");
  }
  if (i == text.size()) return malformed(text, "missing decimal point");
  if (text[i] != '.') return malformed(text, fmt::format("unexpected character at offset {}", i));
  ++i;
  const size_t frac_start = i;
  while (i < text.size() && is_digit(text[i])) push_digit(text[i++]);
  const size_t frac_digits = i - frac_start;
  if (frac_digits == 0) return malformed(text, "expected digits after the decimal point");
  if (i != text.size()) {
    return malformed(text, fmt::format("unexpected character at offset {}", i));
  }
  if (frac_digits > static_cast<size_t>(FRACTION_DIGITS)) {
    return malformed(text, "more than 4 digits after the decimal point");
  }
  for (size_t pad = frac_digits; pad < static_cast<size_t>(FRACTION_DIGITS); ++pad) {
    push_digit('0');
  }

  constexpr uint64_t MAX_POSITIVE = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = negative ? MAX_POSITIVE + 1 : MAX_POSITIVE;
  if (overflow || magnitude > limit) {
    return failure(Error::Kind::Extension, fmt::format("decimal {} is out of range", shown(text)));
  }
  if (!negative) return Decimal(static_cast<int64_t>(magnitude));
  // Negate in unsigned arithmetic: 0 - magnitude is well defined, and the conversion back to
  // int64 is exact (modular since C++20) for magnitudes up to 2^63.
  return Decimal(static_cast<int64_t>(uint64_t{0} - magnitude));
}

std::string Decimal::to_string() const {
  const bool negative = raw_ < 0;
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(raw_) : static_cast<uint64_t>(raw_);
  const uint64_t whole = magnitude / SCALE;
  uint64_t frac = magnitude % SCALE;
  int digits = FRACTION_DIGITS;
  while (digits > 1 && frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  return fmt::format("{}{}.{:0{}}", negative ? "-" : "", whole, frac, digits);
}

}  // namespace fh::cedar
