#include "cedar/ext_ipaddr.h"
#include "cedar/ext_text.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace fh::cedar {
namespace {

using detail::is_digit;
using detail::shown;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of at most `max_digits` digits without leading zeros ("0" itself is fine).
std::optional<unsigned> parse_small_decimal(std::string_view s, size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Dotted quad: exactly four octets of 0-255, no leading zeros, nothing else.
bool parse_ipv4(std::string_view s, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    size_t dot = s.find('.');
    std::string_view octet = part < 3 ? s.substr(0, dot) : s;
    if (part < 3 && dot == std::string_view::npos) return false;
    auto v = parse_small_decimal(octet, 3);
    if (!v || *v > 255) return false;
    out[part] = static_cast<uint8_t>(*v);
    if (part < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

// RFC 4291 text form: eight groups of 1-4 hex digits, at most one "::" standing for one or more
// zero groups. The language refuses the embedded dotted-quad tail (::ffff:1.2.3.4), so a '.' is
// just a bad hex digit here.
bool parse_ipv6(std::string_view s, uint8_t* out) {
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // index in `groups` where "::" stands, if any
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = 0;
    i = 2;
    if (i == s.size()) {
      std::fill(out, out + 16, 0);
      return true;
    }
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (true) {
    size_t end = i;
    while (end < s.size() && s[end] != ':') ++end;
    std::string_view piece = s.substr(i, end - i);
    if (piece.empty() || piece.size() > 4 || count == 8) return false;
    unsigned g = 0;
    for (char c : piece) {
      int h = hex_value(c);
      if (h < 0) return false;
      g = g * 16 + static_cast<unsigned>(h);
    }
    groups[count++] = static_cast<uint16_t>(g);
    if (end == s.size()) break;
    // s[end] == ':'
    if (end + 1 < s.size() && s[end + 1] == ':') {
      if (gap >= 0) return false;  // a second "::"
      gap = count;
      i = end + 2;
      if (i == s.size()) break;  // trailing "::"
    } else {
      i = end + 1;
      if (i == s.size()) return false;  // trailing single ':'
    }
  }
  if (gap < 0 ? count != 8 : count > 7) return false;
  uint16_t full[8] = {};
  const int before = gap < 0 ? count : gap;
  for (int k = 0; k < before; ++k) full[k] = groups[k];
  for (int k = before; k < count; ++k) full[8 - (count - k)] = groups[k];
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(full[k] & 0xff);
  }
  return true;
}

// True iff the first `bits` bits of a and b agree.
bool same_prefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                 unsigned bits) {
  unsigned k = 0;
  for (; bits >= 8; bits -= 8, ++k) {
    if (a[k] != b[k]) return false;
  }
  if (bits == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
  return (a[k] & mask) == (b[k] & mask);
}

}  // namespace

// Decisions where the language guide is silent: prefixes beyond 32/128 are refused; an IPv6 text
// with an embedded IPv4 part (::ffff:1.2.3.4) is refused; zone ids ("%eth0"),
// brackets and whitespace are refused as junk; a bare address equals its /32 or /128 form.
common::Expected<IpAddr, Error> IpAddr::parse(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return failure(Error::Kind::Extension, fmt::format("invalid IP address {}: {}", shown(text), why));
  };
  std::string_view addr = text;
  std::optional<std::string_view> prefix_text;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    prefix_text = text.substr(slash + 1);
    if (prefix_text->find('/') != std::string_view::npos) return refuse("more than one '/'");
  }
  IpAddr ip;
  if (addr.find(':') != std::string_view::npos) {
    ip.v4_ = false;
    if (!parse_ipv6(addr, ip.addr_.data())) return refuse("malformed IPv6 address");
  } else {
    ip.v4_ = true;
    if (!parse_ipv4(addr, ip.addr_.data())) return refuse("malformed IPv4 address");
  }
  const unsigned max_prefix = ip.v4_ ? 32 : 128;
  ip.prefix_ = static_cast<uint8_t>(max_prefix);
  if (prefix_text) {
    auto p = parse_small_decimal(*prefix_text, 3);
    if (!p) return refuse("malformed prefix length");
    if (*p > max_prefix) {
      return refuse(fmt::format("prefix length {} is larger than {}", *p, max_prefix));
    }
    ip.prefix_ = static_cast<uint8_t>(*p);
  }
  return ip;
}

bool IpAddr::is_in_range(const IpAddr& range) const {
  return v4_ == range.v4_ && prefix_ >= range.prefix_ && same_prefix(addr_, range.addr_, range.prefix_);
}

// IPv4: 127.0.0.0/8. IPv6: only ::1/128 itself. IPv4-mapped IPv6 forms are not loopback.
bool IpAddr::is_loopback() const {
  if (v4_) return prefix_ >= 8 && addr_[0] == 127;
  if (prefix_ != 128) return false;
  for (int k = 0; k < 15; ++k) {
    if (addr_[k] != 0) return false;
  }
  return addr_[15] == 1;
}

// IPv4: 224.0.0.0/4. IPv6: ff00::/8. A range counts only when it lies wholly inside, the same
// rule as for loopback. IPv4-mapped IPv6 forms are not multicast.
bool IpAddr::is_multicast() const {
  if (v4_) return prefix_ >= 4 && (addr_[0] & 0xf0) == 0xe0;
  return prefix_ >= 8 && addr_[0] == 0xff;
}

std::string IpAddr::to_string() const {
  std::string out;
  if (v4_) {
    out = fmt::format("{}.{}.{}.{}", addr_[0], addr_[1], addr_[2], addr_[3]);
  } else {
    uint16_t g[8];
    for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(addr_[2 * k] << 8 | addr_[2 * k + 1]);
    // Longest run of two or more zero groups, the first one on a tie (RFC 5952).
    int best = -1, best_len = 1;
    for (int k = 0; k < 8;) {
      if (g[k] != 0) {
        ++k;
        continue;
      }
      int run = k;
      while (run < 8 && g[run] == 0) ++run;
      if (run - k > best_len) {
        best = k;
        best_len = run - k;
      }
      k = run;
    }
    for (int k = 0; k < 8; ++k) {
      if (k == best) {
        out += "::";
        k += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", g[k]);
    }
  }
  if (prefix_ != (v4_ ? 32 : 128)) out += fmt::format("/{}", prefix_);
  return out;
}

}  // namespace fh::cedar
