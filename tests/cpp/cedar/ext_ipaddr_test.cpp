#include "cedar/ext_ipaddr.h"

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace fh::cedar {
namespace {

IpAddr ip(const char* text) {
  auto r = IpAddr::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
  return r ? *r : *IpAddr::parse("0.0.0.0/0");
}

TEST(IpAddrParse, AcceptedFormsAndTheirCanonicalText) {
  struct Case {
    const char* text;
    bool v4;
    int prefix;
    const char* canonical;
  };
  const Case cases[] = {
      {"127.0.0.1", true, 32, "127.0.0.1"},
      {"0.0.0.0", true, 32, "0.0.0.0"},
      {"255.255.255.255", true, 32, "255.255.255.255"},
      {"127.0.0.1/24", true, 24, "127.0.0.1/24"},
      {"10.0.0.0/0", true, 0, "10.0.0.0/0"},
      {"10.0.0.1/32", true, 32, "10.0.0.1"},
      {"::1", false, 128, "::1"},
      {"::", false, 128, "::"},
      {"::/0", false, 0, "::/0"},
      {"ffee::/64", false, 64, "ffee::/64"},
      {"1:2:3:4::/48", false, 48, "1:2:3:4::/48"},
      {"1:2:3:4:5:6:7:8", false, 128, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", false, 128, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", false, 128, "0:2:3:4:5:6:7:8"},
      {"FFFF:0000:0:0:0:0:0:0001", false, 128, "ffff::1"},
      {"2001:db8:0:0:1:0:0:1", false, 128, "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:0:3/100", false, 100, "1:0:0:2::3/100"},
      {"::/128", false, 128, "::"},
  };
  for (const auto& c : cases) {
    auto r = IpAddr::parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->is_ipv4(), c.v4) << c.text;
    EXPECT_EQ(r->is_ipv6(), !c.v4) << c.text;
    EXPECT_EQ(r->prefix_len(), c.prefix) << c.text;
    EXPECT_EQ(r->to_string(), c.canonical) << c.text;
    auto back = IpAddr::parse(r->to_string());
    ASSERT_TRUE(back.has_value()) << r->to_string();
    EXPECT_EQ(*back, *r) << c.text;
  }
}

TEST(IpAddrParse, RefusedForms) {
  const char* cases[] = {
      "",                 // empty
      "256.0.0.1",        // octet > 255
      "1.2.3",            // too few octets
      "1.2.3.4.5",        // too many octets
      "1.2.3.a",          // non-numeric part
      "01.2.3.4",         // leading zero in an octet
      "1.2.3.04",
      "1.2.3.0004",
      "1..3.4",
      "1.2.3.4.",
      ".1.2.3.4",
      "1.2.3.4/33",       // prefix beyond 32
      "1.2.3.4/01",       // leading zero in a prefix
      "::/01",
      "::/129",           // prefix beyond 128
      "1.2.3.4/",         // empty prefix
      "1.2.3.4/-1",
      "1.2.3.4/+8",
      "1.2.3.4/8/8",      // more than one '/'
      "1.2.3.4 ",         // junk after the address
      " 1.2.3.4",
      "1.2.3.4/8 ",
      "1.2.3.4x",
      ":::",              // malformed IPv6
      "1:::2",
      "1::2::3",          // two "::"
      ":1::2",
      "1::2:",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",    // seven groups without "::"
      "::1:2:3:4:5:6:7:8",
      "12345::",          // group of five digits
      "g::1",             // non-hex group
      "fe80::1%eth0",     // zone id
      "[::1]",            // brackets
      "::ffff:1.2.3.4",   // an embedded IPv4 part, even a well-formed one
      "1:2:3:4:5:6:1.2.3.4",
      "::1.2.3.4/120",
      "::ffff:1.2.3",     // short dotted tail
      "::ffff:1.2.3.256",
      "::ffff:01.2.3.4",
      "1.2.3.4::",        // dotted part not at the end
      "1:2:3:4:5:6:7:1.2.3.4",  // dotted tail making nine groups
      "localhost",
  };
  for (const char* text : cases) {
    auto r = IpAddr::parse(text);
    EXPECT_FALSE(r.has_value()) << "accepted: \"" << text << "\"";
    if (!r) {
      EXPECT_EQ(r.error().kind(), Error::Kind::Extension);
      EXPECT_NE(r.error().text().find("invalid IP address"), std::string::npos) << r.error();
    }
  }
}

// Random texts built from address fragments, checked against the C library's own reader: every
// text without a prefix must be accepted exactly when inet_pton accepts it, with the same bytes,
// except IPv6 texts with an embedded IPv4 part, which the language refuses.
TEST(IpAddrParse, AgreesWithInetPtonOnRandomTexts) {
  const char* fragments[] = {"0", "1", "00", "01", "255", "256", "ffff", "FfFf", "12345", "g",
                             ":", "::", ".", "1.2.3.4", "127", "a", "abc", "", "999"};
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const int pieces = static_cast<int>(rng() % 12) + 1;
    for (int k = 0; k < pieces; ++k) text += fragments[rng() % std::size(fragments)];
    unsigned char want[16] = {};
    const bool v6 = text.find(':') != std::string::npos;
    const bool ok = inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), want) == 1 &&
                    !(v6 && text.find('.') != std::string::npos);
    auto got = IpAddr::parse(text);
    ASSERT_EQ(got.has_value(), ok) << "\"" << text << "\"";
    if (!ok) continue;
    ++accepted;
    EXPECT_EQ(got->is_ipv6(), v6) << text;
    EXPECT_EQ(std::memcmp(got->bytes().data(), want, v6 ? 16 : 4), 0) << text;
    auto back = IpAddr::parse(got->to_string());
    ASSERT_TRUE(back.has_value()) << got->to_string();
    EXPECT_EQ(*back, *got) << text;
  }
  EXPECT_GT(accepted, 400);  // the generator must reach the accepting paths
}

TEST(IpAddrEquality, AddressHostBitsAndPrefixAllCount) {
  EXPECT_EQ(ip("127.0.0.1"), ip("127.0.0.1"));
  // A bare address is its full-length prefix.
  EXPECT_EQ(ip("1.2.3.4"), ip("1.2.3.4/32"));
  EXPECT_EQ(ip("::1"), ip("::1/128"));
  EXPECT_EQ(ip("::1"), ip("0:0:0:0:0:0:0:1"));
  // Host bits are kept.
  EXPECT_NE(ip("192.168.0.1/24"), ip("192.168.0.8/24"));
  EXPECT_NE(ip("127.0.0.1"), ip("192.168.0.1/24"));
  EXPECT_NE(ip("10.0.0.0/8"), ip("10.0.0.0/16"));
  // Same bits, different versions.
  EXPECT_NE(ip("0.0.0.0/0"), ip("::/0"));
  EXPECT_NE(ip("::ffff:102:304"), ip("1.2.3.4"));
}

TEST(IpAddrMethods, LoopbackAndMulticast) {
  struct Case {
    const char* text;
    bool loopback, multicast;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false},
      {"127.0.0.2", true, false},
      {"127.255.255.255", true, false},
      {"127.0.0.1/8", true, false},
      {"127.0.0.1/7", false, false},  // the range reaches outside 127.0.0.0/8
      {"128.0.0.1", false, false},
      {"::1", true, false},
      {"::2", false, false},
      {"::1/127", false, false},
      {"::ffff:7f00:1", false, false},  // mapped forms are neither
      {"::ffff:e000:1", false, false},
      {"224.0.0.1", false, true},
      {"239.255.255.255", false, true},
      {"224.0.0.0/4", false, true},
      {"224.0.0.0/3", false, false},
      {"240.0.0.1", false, false},
      {"223.255.255.255", false, false},
      {"ff02::1", false, true},
      {"ff00::/8", false, true},
      {"ff00::/7", false, false},
      {"fe80::1", false, false},
  };
  for (const auto& c : cases) {
    const IpAddr a = ip(c.text);
    EXPECT_EQ(a.is_loopback(), c.loopback) << c.text;
    EXPECT_EQ(a.is_multicast(), c.multicast) << c.text;
  }
}

TEST(IpAddrMethods, IsInRange) {
  struct Case {
    const char* addr;
    const char* range;
    bool in;
  };
  const Case cases[] = {
      {"192.168.0.75", "192.168.0.1/24", true},
      {"192.168.0.75", "192.168.0.1/28", false},
      {"192.168.0.1/24", "192.168.0.1/24", true},
      {"192.168.0.1/24", "192.168.0.1/25", false},  // a wider range is not inside a narrower
      {"192.168.0.1/25", "192.168.0.200/24", true},
      {"10.1.2.3", "0.0.0.0/0", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "10.1.2.2/31", true},
      {"10.1.2.3", "10.1.2.4/31", false},
      {"1:2:3:4::", "1:2:3:4::/48", true},
      {"1:2:4::", "1:2:3:4::/48", false},
      {"1:2:3:ffff::", "1:2:3::/49", false},
      {"1:2:3:7fff::", "1:2:3::/49", true},
      {"::1", "::/0", true},
      // Different versions are never in range, even when the bits agree.
      {"1.2.3.4", "::/0", false},
      {"::ffff:102:304", "1.2.3.0/24", false},
      {"0.0.0.0", "::/0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip(c.addr).is_in_range(ip(c.range)), c.in) << c.addr << " in " << c.range;
  }
}

}  // namespace
}  // namespace fh::cedar
