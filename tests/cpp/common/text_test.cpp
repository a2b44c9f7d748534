#include "common/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace fh::common {
namespace {

TEST(Whitespace, MatchesTheUnicodeProperty) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    ASSERT_EQ(is_unicode_whitespace(cp), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(cp))))
        << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(Whitespace, TrimsBothEnds) {
  struct Case {
    std::string in;
    std::string both, start, end;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"  ", "", "", ""},
      {" a b ", "a b", "a b ", " a b"},
      {"\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
      // U+3000, U+00A0, U+2028, U+0085, U+1680 around text
      {"\xE3\x80\x80\xC2\xA0x\xE2\x80\xA8\xC2\x85\xE1\x9A\x80", "x", "x\xE2\x80\xA8\xC2\x85\xE1\x9A\x80",
       "\xE3\x80\x80\xC2\xA0x"},
      // U+200B (zero width space) and U+FEFF are not White_Space
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      // Invalid bytes are kept, and stop the trimming.
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
      {" \xE2\x80", "\xE2\x80", "\xE2\x80", " \xE2\x80"},
      {"\x80\x80 ", "\x80\x80", "\x80\x80 ", "\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ws(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
}

TEST(Utf8, DecodeValidateAndCount) {
  struct Case {
    std::string in;
    bool valid;
    size_t chars;
  };
  const std::vector<Case> cases = {
      {"", true, 0},
      {"abc", true, 3},
      {"h\xC3\xA9llo", true, 5},
      {"\xF0\x9F\x98\x80", true, 1},        // U+1F600
      {"\xF4\x8F\xBF\xBF", true, 1},        // U+10FFFF
      {"\xC0\x80", false, 2},               // overlong NUL
      {"\xE0\x80\x80", false, 3},           // overlong
      {"\xED\xA0\x80", false, 3},           // surrogate
      {"\xF4\x90\x80\x80", false, 4},       // above U+10FFFF
      {"\xE2\x82", false, 1},               // truncated: one maximal subpart
      {"\xE2\x82x", false, 2},
      {"\xFF\xFE", false, 2},
      {std::string("a\0b", 3), true, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_char_count(c.in), c.chars) << c.in;
  }
  const Utf8Char e = decode_utf8("\xE2\x82\xAC", 0);
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.cp, U'\u20AC');
  EXPECT_EQ(e.len, 3u);
  const Utf8Char bad = decode_utf8("\xE2\x82", 0);
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.cp, U'\uFFFD');
  EXPECT_EQ(bad.len, 2u);
}

TEST(Utf8, AppendEncodesAndReplacesNonCharacters) {
  std::string out;
  for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  std::string repl;
  append_utf8(repl, 0xD800);
  append_utf8(repl, 0x110000);
  EXPECT_EQ(repl, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, TruncateAndPrefixStopAtCharacterBoundaries) {
  const std::string s = "h\xC3\xA9\xF0\x9F\x98\x80!";  // h é 😀 !
  struct Case {
    size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {0, ""}, {1, "h"}, {2, "h"}, {3, "h\xC3\xA9"}, {4, "h\xC3\xA9"}, {6, "h\xC3\xA9"},
      {7, "h\xC3\xA9\xF0\x9F\x98\x80"}, {8, s}, {100, s},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_utf8(s, c.max), c.out) << c.max;
  // Stray continuation bytes are cut anywhere, without reading outside the text.
  EXPECT_EQ(truncate_utf8("\x80\x80\x80\x80\x80", 2), "\x80\x80");
  EXPECT_EQ(truncate_utf8("\xF0\x9F\x98", 2), "\xF0\x9F");  // an incomplete character

  EXPECT_EQ(utf8_prefix_chars(s, 2), "h\xC3\xA9");
  EXPECT_EQ(utf8_prefix_chars(s, 3), "h\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix_chars(s, 10), s);
}

// Input shown in a message: whole characters, and each byte of an invalid sequence as \xNN.
TEST(Utf8, WholeCharactersAndEscapedInvalidBytes) {
  struct Case {
    std::string in;
    std::string first;  // append_whole_char at 0
    std::string all;    // escape_invalid_utf8
  };
  const std::vector<Case> cases = {
      {"a\xC3\xA9", "a", "a\xC3\xA9"},
      {"\xC3\xA9z", "\xC3\xA9", "\xC3\xA9z"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF\xC3\xA9", "\\xff", "\\xff\xC3\xA9"},
      {"\xE3\x82z", "\\xe3\\x82", "\\xe3\\x82z"},        // cut short before another character
      {"\xED\xA0\x80", "\\xed", "\\xed\\xa0\\x80"},    // a surrogate
      {"\xC3", "\\xc3", "\\xc3"},                          // cut short at the end
  };
  for (const auto& c : cases) {
    std::string out = "<";
    const size_t n = append_whole_char(out, c.in, 0);
    EXPECT_EQ(out, "<" + c.first) << c.in;
    EXPECT_GE(n, 1u);
    EXPECT_EQ(escape_invalid_utf8(c.in), c.all) << c.in;
    EXPECT_TRUE(is_valid_utf8(escape_invalid_utf8(c.in))) << c.in;
  }
}

TEST(LowerCase, FullLanguageNeutralMapping) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Alice@Example.COM", "alice@example.com"},
      {"\xC3\x80" "B", "\xC3\xA0" "b"},                        // ÀB
      {"\xC4\xB0", "i\xCC\x87"},                               // İ -> i + combining dot above
      {"I", "i"},                                              // no Turkish dotless i
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
      {"\xCE\xA3", "\xCF\x83"},                                // a lone Σ is not final
      {"\xCE\x9F\xCE\xA3 \xCE\x9F", "\xCE\xBF\xCF\x82 \xCE\xBF"},  // final before a space
      {"\xE1\xBA\x9E", "\xC3\x9F"},                            // ẞ -> ß
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                // Deseret, outside the BMP
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                      // invalid bytes copied through
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace fh::common
