// The `ipaddr` extension value (constructor `ip`): an IPv4 or IPv6 address with a prefix length.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cedar/error.h"
#include "common/result.h"

namespace fh::cedar {

// An address as written (host bits are kept) plus a prefix length; a bare address carries the
// full prefix (32 or 128), so "10.0.0.1" and "10.0.0.1/32" are the same value.
// Immutable, trivially copyable, thread-safe.
class IpAddr {
 public:
  // Parses an IPv4 dotted quad or an IPv6 address, optionally followed by "/prefix".
  // Refused with an Error of kind Extension: octets > 255 or with leading zeros, a prefix with
  // leading zeros or beyond 32/128, more than one '/', junk, zone ids, brackets, whitespace.
  static common::Expected<IpAddr, Error> parse(std::string_view text);

  bool is_ipv4() const { return v4_; }
  bool is_ipv6() const { return !v4_; }
  // True iff the whole range lies in 127.0.0.0/8 (IPv4) or the value is exactly ::1/128 (IPv6).
  bool is_loopback() const;
  // True iff the whole range lies in 224.0.0.0/4 (IPv4) or ff00::/8 (IPv6).
  bool is_multicast() const;
  // True iff both have the same version and every address of this range lies in `range`.
  bool is_in_range(const IpAddr& range) const;

  // Address bytes in network order: the first 4 for IPv4 (the rest zero), all 16 for IPv6.
  const std::array<uint8_t, 16>& bytes() const { return addr_; }
  uint8_t prefix_len() const { return prefix_; }

  // Canonical text: dotted quad or RFC 5952 IPv6 text, with "/prefix" only when the prefix is not
  // full. Parses back to an equal value.
  std::string to_string() const;

  // Same version, same address bits and same prefix length.
  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  IpAddr() = default;
  std::array<uint8_t, 16> addr_{};
  uint8_t prefix_ = 0;
  bool v4_ = true;
};

}  // namespace fh::cedar
