/*
 * Builds every UTF-8 walker on one decoder, decode_utf8, which reads the character at a byte
 * offset and always advances by at least one byte, so invalid input is stepped over and never
 * stalls a loop. Validation, counting, prefixing, escaping and trimming are all loops over that
 * decoder. truncate_utf8 backs up from a cut to the start of the character it splits. ICU supplies
 * the character categories for debug escapes and the root-locale lower-casing, which to_lower_full
 * applies only to runs of valid UTF-8.
 */
#include "common/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace fh::common {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// A continuation byte has the bit pattern 10xxxxxx.
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Characters shown as \u{..}: controls, format characters, surrogates, private-use and
// unassigned code points, separators other than the space, and combining marks.
bool debug_escaped(char32_t cp) {
  // ASCII needs no ICU lookup: only the C0 controls and DEL are escaped.
  if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
  const UChar32 c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      // Other categories are shown as themselves, except characters with Grapheme_Extend, such as
      // combining accents.
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

bool append_debug_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case U'\0': out += "\\0"; return true;
    case U'\t': out += "\\t"; return true;
    case U'\r': out += "\\r"; return true;
    case U'\n': out += "\\n"; return true;
    case U'\\': out += "\\\\"; return true;
    case U'"': out += "\\\""; return true;
    default: break;
  }
  if (!debug_escaped(cp)) return false;
  out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
  return true;
}

Utf8Char decode_utf8(std::string_view s, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(pos);
  if (b0 < 0x80) return {b0, 1, true};

  size_t need = 0;
  // Only the second byte's range depends on the lead byte; the later bytes need only be
  // continuation bytes.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {REPLACEMENT, 1, false};
  }

  size_t len = 1;
  for (size_t k = 0; k < need; ++k) {
    // A sequence cut off by the end of s: len counts the bytes accepted so far, so E2 82 at the
    // end gives len 2.
    if (pos + len >= s.size()) return {REPLACEMENT, len, false};
    const unsigned char b = at(pos + len);
    const bool ok = k == 0 ? (b >= lo && b <= hi) : is_cont(b);
    // The rejected byte is not consumed and is decoded anew as the next character; E0 80 gives len
    // 1, since E0 needs A0..BF next.
    if (!ok) return {REPLACEMENT, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  // For example C3 A9: cp = 0x03 << 6 | 0x29 = 0xE9, len 2.
  return {cp, len, true};
}

void append_utf8(std::string& out, char32_t cp) {
  // Values with no valid encoding are written as U+FFFD (EF BF BD).
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

size_t utf8_char_count(std::string_view s) {
  size_t n = 0;
  // Each step advances by the decoder's len, so "a\xFFb" counts 3.
  for (size_t i = 0; i < s.size(); ++n) i += decode_utf8(s, i).len;
  return n;
}

std::string_view utf8_prefix_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decode_utf8(s, i).len;
  return s.substr(0, i);
}

std::string_view truncate_utf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Find the character that straddles the cut, looking back at most three bytes for its start.
  size_t start = max_bytes;
  // Valid UTF-8 has at most three continuation bytes after a lead, so the walk back stops there.
  for (size_t back = 0; back < 3 && start > 0 && is_cont(static_cast<unsigned char>(s[start]));
       ++back) {
    --start;
  }
  if (start < max_bytes) {
    const Utf8Char c = decode_utf8(s, start);
    // Only a valid character that runs past the cut is dropped: "aé" (61 C3 A9) with max_bytes 2
    // backs up to offset 1 and returns "a". An invalid sequence is cut where it stands.
    if (c.valid && start + c.len > max_bytes) return s.substr(0, start);
  }
  // Here either start is max_bytes, so s[max_bytes] begins a character, or the straddling sequence
  // is invalid.
  return s.substr(0, max_bytes);
}

size_t append_whole_char(std::string& out, std::string_view s, size_t pos) {
  const Utf8Char c = decode_utf8(s, pos);
  if (c.valid) {
    out.append(s.substr(pos, c.len));
  } else {
    for (size_t k = 0; k < c.len; ++k) {
      // Each byte of the invalid subpart becomes \xNN, so a lone FF gives \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[pos + k]));
    }
  }
  return c.len;
}

std::string escape_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) i += append_whole_char(out, s, i);
  return out;
}

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const Utf8Char c = decode_utf8(s, i);
    // Stops at invalid bytes too, so they are never trimmed.
    if (!c.valid || !is_unicode_whitespace(c.cp)) break;
    i += c.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Every White_Space character encodes in at most three bytes, and each encoding starts with a
  // lead byte, so a matching suffix is always a whole character.
  while (!s.empty()) {
    size_t drop = 0;
    // Tries suffixes of 1, 2 and 3 bytes and drops the first that decodes to exactly one
    // White_Space character of that length. A trailing U+3000 (E3 80 80) fails at 1 and 2, whose
    // bytes are continuation bytes, and matches at 3.
    for (size_t len = 1; len <= 3 && len <= s.size() && drop == 0; ++len) {
      const size_t start = s.size() - len;
      const Utf8Char c = decode_utf8(s, start);
      if (c.valid && c.len == len && is_unicode_whitespace(c.cp)) drop = len;
    }
    if (drop == 0) break;
    s.remove_suffix(drop);
  }
  return s;
}

std::string_view trim_ws(std::string_view s) { return trim_end(trim_start(s)); }

namespace {

void lower_valid_run(std::string_view run, std::string& out) {
  // ICU strings are indexed by int32_t; lower very long texts piecewise (at character bounds).
  constexpr size_t MAX_PIECE = size_t{1} << 30;
  while (run.size() > MAX_PIECE) {
    // Each piece ends on a character boundary and is at most MAX_PIECE bytes, so the recursive
    // call does not split it again.
    const std::string_view piece = truncate_utf8(run, MAX_PIECE);
    lower_valid_run(piece, out);
    run.remove_prefix(piece.size());
  }
  // An all-ASCII run is lowered byte by byte, skipping the conversion to UTF-16 and back.
  bool ascii = true;
  for (char ch : run) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char ch : run) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(run.data(), static_cast<int32_t>(run.size())));
  // The root locale: no language-specific rules (Turkish, Lithuanian), full mappings and the
  // final-sigma context rule.
  u.toLower(icu::Locale::getRoot());
  // toUTF8String appends to out.
  u.toUTF8String(out);
}

}  // namespace

std::string to_lower_full(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run_start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const Utf8Char c = decode_utf8(s, i);
    if (c.valid) {
      i += c.len;
      continue;
    }
    // An invalid subpart flushes the pending valid run, is copied unchanged, and starts a new run.
    // Context such as final sigma is therefore judged within each run only.
    lower_valid_run(s.substr(run_start, i - run_start), out);
    out.append(s.substr(i, c.len));
    i += c.len;
    run_start = i;
  }
  // Flushes the last run, which is all of s when s is valid; an empty run appends nothing.
  lower_valid_run(s.substr(run_start), out);
  return out;
}

}  // namespace fh::common
