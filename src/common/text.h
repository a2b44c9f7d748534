// UTF-8 text helpers: decoding, validation, Unicode white space, full lower-casing and cutting
// at character boundaries.
//
// Every function accepts arbitrary bytes: invalid UTF-8 never crashes and is never lost. Returned
// string_views point into the argument and live as long as it does. All functions are
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace fh::common {

// The hash of a text-keyed map that is looked up by a string_view without making a string (pair
// it with std::equal_to<>): a look-up then allocates nothing.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// One decoded character. For an invalid or truncated sequence, valid is false, cp is U+FFFD
// and len is the length of the maximal invalid subpart (at least 1), so that decoding always
// advances.
struct Utf8Char {
  char32_t cp = 0;
  size_t len = 0;
  bool valid = false;
};

// Decodes the character starting at byte offset pos (pos < s.size()).
Utf8Char decode_utf8(std::string_view s, size_t pos);

// Appends the UTF-8 encoding of cp (a surrogate or a value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// For quoted text shown in messages: appends the escape cp is shown as and returns true, or
// returns false (appending nothing) when cp is shown as itself. `"` `\` tab, CR, LF and NUL get
// \", \\, \t, \r, \n, \0; controls, format characters, surrogates, private-use and
// unassigned code points, separators other than the space, and combining marks get \u{hex}.
bool append_debug_escape(std::string& out, char32_t cp);

// Whether s is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Number of characters (an invalid subpart counts as one).
size_t utf8_char_count(std::string_view s);

// The first n characters of s (all of s when it has no more).
std::string_view utf8_prefix_chars(std::string_view s, size_t n);

// The longest prefix of s of at most max_bytes bytes that does not end inside a multi-byte
// character.
std::string_view truncate_utf8(std::string_view s, size_t max_bytes);

// For input shown in a message: appends the character that starts at s[pos] (pos < s.size())
// whole, or each byte of an invalid sequence there as \xNN, and returns the number of bytes it
// read (at least 1). A message built this way never holds part of a character.
size_t append_whole_char(std::string& out, std::string_view s, size_t pos);

// s as valid UTF-8: its characters unchanged, each byte that is not part of a valid character
// as \xNN (see append_whole_char).
std::string escape_invalid_utf8(std::string_view s);

// Whether cp has the Unicode White_Space property (25 code points).
bool is_unicode_whitespace(char32_t cp);

// s without leading and/or trailing White_Space characters.
std::string_view trim_ws(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode lower-casing, language-neutral (root locale): one character may become several
// ("İ" becomes "i̇"), and a capital sigma at the end of a word becomes final sigma. Bytes that
// are not valid UTF-8 are copied through unchanged.
std::string to_lower_full(std::string_view s);

}  // namespace fh::common
