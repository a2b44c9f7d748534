/*
 * Splits policy text into tokens and converts the bodies of string and pattern literals between
 * escaped and decoded form. The Lexer only finds token boundaries: a string token keeps its raw
 * body between the quotes, with its escapes unchecked. unescape_string and unescape_pattern decode
 * that body later, both through decode_escape, so strings and patterns accept the same escapes,
 * and patterns also accept \*. quote_string goes the other way, escaping a value for output.
 * line_column turns the byte offsets carried by tokens and errors into 1-based positions.
 */
#include "cedar/lexer.h"

#include <fmt/format.h>

#include "common/text.h"

namespace fh::cedar {

namespace {

// ASCII only: a byte of 0x80 or above never starts or continues an identifier, so it reaches the
// lexer's "unexpected character" error unless it is whitespace.
bool ident_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length in bytes of the whitespace character at text[pos], or 0. Whitespace is Unicode's
// White_Space set: the ASCII tab, line feed, vertical tab, form feed, carriage return and space,
// and the UTF-8 forms of U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000.
size_t whitespace_length(std::string_view text, size_t pos) {
  // Reads past the end yield 0, which no branch accepts as a following byte, so a multi-byte
  // sequence cut off by the end of the text counts as no whitespace and is never read out of
  // bounds.
  auto byte = [&](size_t k) { return pos + k < text.size() ? static_cast<unsigned char>(text[pos + k]) : 0u; };
  unsigned c = byte(0);
  // The range 0x09 to 0x0D covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  if (c == 0xE2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 ||
                                       byte(2) == 0xA9 || byte(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

// Returns -1 for a non-hex character, so callers test for a negative result instead of checking
// the character first.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one escape starting at body[i] == '\\'; appends to out and advances i. `star` is set
// when the escape is \* and stars are allowed.
bool decode_escape(std::string_view body, size_t& i, std::string& out, bool allow_star, bool& star,
                   UnescapeError& err) {
  // Cleared first so the caller sees false for every escape except an allowed \*.
  star = false;
  size_t start = i;
  // A backslash that is the last byte of the body has nothing to escape.
  if (i + 1 >= body.size()) {
    err = {"unterminated escape sequence", start};
    return false;
  }
  char c = body[i + 1];
  // From here i points just past the escape letter; the x and u cases read their digits from that
  // position.
  i += 2;
  switch (c) {
    case '"': out += '"'; return true;
    case '\'': out += '\''; return true;
    case '\\': out += '\\'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    // Appends a NUL byte: decoded strings may contain embedded NULs.
    case '0': out += '\0'; return true;
    case '*':
      if (allow_star) {
        star = true;
        return true;
      }
      err = {"invalid escape `\\*` (only allowed in a like pattern)", start};
      return false;
    case 'x': {
      // Exactly two hex digits, ASCII only: a byte above 0x7F would not be valid UTF-8 on its own.
      if (i + 2 > body.size() || hex_value(body[i]) < 0 || hex_value(body[i + 1]) < 0) {
        err = {"invalid escape `\\x`: expected two hex digits", start};
        return false;
      }
      // For example "\x41" gives 4 * 16 + 1 = 65, the letter A.
      int v = hex_value(body[i]) * 16 + hex_value(body[i + 1]);
      if (v > 0x7F) {
        err = {fmt::format("invalid escape `\\x{}`: above \\x7F", body.substr(i, 2)), start};
        return false;
      }
      out += static_cast<char>(v);
      i += 2;
      return true;
    }
    case 'u': {
      if (i >= body.size() || body[i] != '{') {
        err = {"invalid escape `\\u`: expected `{`", start};
        return false;
      }
      ++i;
      uint32_t cp = 0;
      size_t digits = 0;
      while (i < body.size() && hex_value(body[i]) >= 0 && digits < 7) {
        cp = cp * 16 + static_cast<uint32_t>(hex_value(body[i]));
        ++i;
        ++digits;
      }
      if (digits == 0 || digits > 6 || i >= body.size() || body[i] != '}') {
        err = {"invalid escape `\\u{...}`: expected 1 to 6 hex digits and `}`", start};
        return false;
      }
      ++i;
      // Surrogate code points and values past 0x10FFFF have no UTF-8 encoding, so they are
      // refused.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        err = {"invalid escape `\\u{...}`: not a Unicode scalar value", start};
        return false;
      }
      common::append_utf8(out, cp);
      return true;
    }
    default: {
      // The character after the backslash is shown whole: it may take several bytes.
      std::string message = "invalid escape `\\";
      common::append_whole_char(message, body, start + 1);
      err = {message + "`", start};
      return false;
    }
  }
}

}  // namespace

// Reserved words pass this test; callers that must refuse them also call is_reserved_word.
bool is_identifier_text(std::string_view s) {
  if (s.empty() || !ident_start(s[0])) return false;
  for (char c : s) {
    if (!ident_char(c)) return false;
  }
  return true;
}

bool is_reserved_word(std::string_view s) {
  return s == "true" || s == "false" || s == "if" || s == "then" || s == "else" || s == "in" ||
         s == "like" || s == "has" || s == "is" || s == "__cedar";
}

void line_column(std::string_view text, size_t offset, uint32_t& line, uint32_t& column) {
  line = 1;
  column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
}

// Once the text is used up, every call returns an End token whose offset is the text's size.
Token Lexer::next() {
  // Skip whitespace and line comments.
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (size_t ws = whitespace_length(text_, pos_)) {
      pos_ += ws;
    } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
      while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    } else {
      break;
    }
  }
  Token t;
  t.offset = pos_;
  // A default Token has kind End, so this returns the end-of-input token.
  if (pos_ >= text_.size()) return t;
  char c = text_[pos_];
  auto single = [&](Tok k, size_t len) {
    t.kind = k;
    t.text = text_.substr(pos_, len);
    pos_ += len;
    return t;
  };
  // n is '\0' at the end of the text, so two-character operators are never matched past the end.
  char n = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
  if (ident_start(c)) {
    size_t end = pos_;
    while (end < text_.size() && ident_char(text_[end])) ++end;
    return single(Tok::Ident, end - pos_);
  }
  // Only digits: a leading minus is a separate token that the parser folds into the literal, and
  // the parser also checks the range.
  if (is_digit(c)) {
    size_t end = pos_;
    while (end < text_.size() && is_digit(text_[end])) ++end;
    return single(Tok::Int, end - pos_);
  }
  switch (c) {
    case '"': {
      size_t i = pos_ + 1;
      // A backslash skips the byte after it so that \" does not close the string; whether the
      // escape is valid is checked only when the body is decoded. For example "a\"b" gives the
      // body a\"b.
      while (i < text_.size() && text_[i] != '"') {
        if (text_[i] == '\\') ++i;
        ++i;
      }
      // The error text is a fixed message rather than a view into the policy text, and moving pos_
      // to the end makes later calls return End.
      if (i >= text_.size()) {
        t.kind = Tok::Error;
        t.text = "unterminated string literal";
        pos_ = text_.size();
        return t;
      }
      t.kind = Tok::Str;
      t.text = text_.substr(pos_ + 1, i - pos_ - 1);
      pos_ = i + 1;
      return t;
    }
    case '@': return single(Tok::At, 1);
    case '(': return single(Tok::LParen, 1);
    case ')': return single(Tok::RParen, 1);
    case '[': return single(Tok::LBracket, 1);
    case ']': return single(Tok::RBracket, 1);
    case '{': return single(Tok::LBrace, 1);
    case '}': return single(Tok::RBrace, 1);
    case ',': return single(Tok::Comma, 1);
    case ';': return single(Tok::Semi, 1);
    case ':': return n == ':' ? single(Tok::ColonColon, 2) : single(Tok::Colon, 1);
    case '.': return single(Tok::Dot, 1);
    case '?': return single(Tok::Question, 1);
    // A lone `=` breaks out to the error branch below, which names `==`.
    case '=':
      if (n == '=') return single(Tok::Eq, 2);
      break;
    case '!': return n == '=' ? single(Tok::Ne, 2) : single(Tok::Not, 1);
    case '<': return n == '=' ? single(Tok::Le, 2) : single(Tok::Lt, 1);
    case '>': return n == '=' ? single(Tok::Ge, 2) : single(Tok::Gt, 1);
    case '&':
      if (n == '&') return single(Tok::And, 2);
      break;
    case '|':
      if (n == '|') return single(Tok::Or, 2);
      break;
    case '-': return single(Tok::Minus, 1);
    case '+': return single(Tok::Plus, 1);
    case '*': return single(Tok::Star, 1);
    default: break;
  }
  t.kind = Tok::Error;
  if (c == '=') {
    t.text = "unexpected `=` (use `==` for equality)";
  } else if (c == '/' && n == '*') {
    t.text = "unexpected `/*` (only // line comments are allowed)";
  } else {
    t.text = "unexpected character";
  }
  // Skipping one byte lets a caller that keeps going resume after the bad character.
  ++pos_;
  return t;
}

common::Expected<std::string, UnescapeError> unescape_string(std::string_view body) {
  std::string out;
  // Every escape is at least as long as the bytes it decodes to, so the output never outgrows this
  // capacity.
  out.reserve(body.size());
  UnescapeError err;
  for (size_t i = 0; i < body.size();) {
    if (body[i] != '\\') {
      out += body[i++];
      continue;
    }
    bool star = false;
    // allow_star is false, so \* is reported as an error in a plain string.
    if (!decode_escape(body, i, out, false, star, err)) return common::unexpected(std::move(err));
  }
  return out;
}

common::Expected<std::vector<PatternElem>, UnescapeError> unescape_pattern(std::string_view body) {
  std::vector<PatternElem> elems;
  UnescapeError err;
  // Returns the literal run to append to, opening a new element at the start or after a wildcard,
  // so adjacent literal text always lands in one element.
  auto literal = [&]() -> std::string& {
    if (elems.empty() || elems.back().wildcard) elems.push_back({});
    return elems.back().literal;
  };
  for (size_t i = 0; i < body.size();) {
    if (body[i] == '*') {
      // Consecutive wildcards mean the same as one.
      if (elems.empty() || !elems.back().wildcard) elems.push_back({true, {}});
      ++i;
    } else if (body[i] == '\\') {
      std::string decoded;
      bool star = false;
      if (!decode_escape(body, i, decoded, true, star, err)) return common::unexpected(std::move(err));
      // An escaped asterisk becomes ordinary text. For example a*\*b gives the literal "a", a
      // wildcard, then the literal "*b".
      literal() += star ? std::string("*") : decoded;
    } else {
      literal() += body[i++];
    }
  }
  return elems;
}

std::string quote_string(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          // Whole characters; a byte that is not valid UTF-8 is escaped.
          i += common::append_whole_char(out, s, i) - 1;
        }
    }
  }
  return out + "\"";
}

}  // namespace fh::cedar
