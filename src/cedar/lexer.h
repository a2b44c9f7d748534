// Tokens of the policy text, plus the lexical helpers shared with other readers (identifier and
// reserved-word tests, string escapes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace fh::cedar {

enum class Tok : uint8_t {
  End, Ident, Int, Str, At, LParen, RParen, LBracket, RBracket, LBrace, RBrace, Comma, Semi,
  Colon, ColonColon, Dot, Question, Eq, Ne, Lt, Le, Gt, Ge, And, Or, Not, Minus, Plus, Star,
  Error,
};

struct Token {
  Tok kind = Tok::End;
  std::string_view text;  // Ident: the name; Int: the digits; Str: the body between the quotes
  size_t offset = 0;      // byte offset of the token's first character
};

// Splits policy text into tokens. Whitespace and // comments are skipped. An unknown character
// or an unterminated string gives a Tok::Error token whose text is the message.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}
  Token next();

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// 1-based line and byte column of an offset.
void line_column(std::string_view text, size_t offset, uint32_t& line, uint32_t& column);

// [_a-zA-Z][_a-zA-Z0-9]*
bool is_identifier_text(std::string_view s);
// true false if then else in like has is __cedar
bool is_reserved_word(std::string_view s);

// Decodes the body of a string literal. Escapes: \" \' \\ \n \r \t \0, \xHH up to \x7F,
// \u{H..} with 1-6 hex digits naming a Unicode scalar value. Returns the message of the first bad
// escape and its offset within body.
struct UnescapeError {
  std::string message;
  size_t offset = 0;
};
common::Expected<std::string, UnescapeError> unescape_string(std::string_view body);

// A like pattern: literal text runs and wildcards. Same escapes as strings plus \* (a literal
// asterisk); an unescaped * is a wildcard.
struct PatternElem {
  bool wildcard = false;
  std::string literal;  // when !wildcard
};
common::Expected<std::vector<PatternElem>, UnescapeError> unescape_pattern(std::string_view body);

// Quotes and escapes a string for policy text; a byte that is not valid UTF-8 becomes \xNN.
std::string quote_string(std::string_view s);

}  // namespace fh::cedar
