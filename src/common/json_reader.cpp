#include "common/json_reader.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "common/per_thread.h"
#include "common/scratch.h"

namespace fh::common::json {

// Every syntax message of the reader, in one place.
namespace msg {
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view UNEXPECTED_END_OF_HEX = "unexpected end of hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";
}  // namespace msg

std::string ParseError::display() const {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

namespace {

// Bytes that end the fast scan of a string: the quote, the backslash and control characters.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[uint8_t('"')] = true;
    stop[uint8_t('\\')] = true;
  }
};
constexpr StringStops STOPS;

int hex_val(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

struct Failure {
  std::string_view message;
  size_t index;  // position_of_index(index) is the reported position
};

// Room the reader keeps between calls on one thread: the members of the containers still open,
// so that a parse allocates only what it returns. Containers are built at their closing bracket
// with their exact size.
struct Scratch {
  std::vector<Value> values;           // elements of the open arrays, innermost last
  std::vector<Object::Entry> entries;  // entries of the open objects, innermost last

  void clear() {
    values.clear();
    entries.clear();
    // A huge document does not pin its room for the life of the thread.
    trim_scratch(values);
    trim_scratch(entries);
  }
};

class Parser {
 public:
  Parser(std::string_view text, ReadOptions opts, Scratch& scratch)
      : s_(reinterpret_cast<const uint8_t*>(text.data())), n_(text.size()), opts_(opts),
        values_(scratch.values), entries_(scratch.entries) {}

  Expected<Value, ParseError> run() {
    Value root;
    if (!parse_document(root)) {
      return unexpected(ParseError{std::string(fail_.message), position_of_index(fail_.index)});
    }
    return root;
  }

 private:
  // An open container; its members so far are values_[first..] or entries_[first..]. Plain
  // fields, so that the frame array costs nothing to set up.
  struct Frame {
    uint32_t first;
    bool is_object;
    uint32_t start_line;
    uint32_t start_column;
  };

  // ---- positions ----------------------------------------------------------------------------

  // Line and column of the character before index i (the last one consumed when the reader stands
  // at i); column 0 right after a line feed. Used for errors only: scans the text.
  Pos position_of_index(size_t i) const {
    if (i > n_) i = n_;
    uint32_t line = 1;
    size_t line_start = 0;
    for (size_t k = 0; k < i; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return Pos{line, uint32_t(i - line_start)};
  }
  // Position of the character at index i, on the current line (no line feed since line_start_).
  Pos here(size_t i) const { return Pos{line_, uint32_t(i + 1 - line_start_)}; }

  // The reader's two error kinds: at the last consumed character, or at the peeked one.
  bool error(std::string_view m) { fail_ = {m, i_}; return false; }
  bool peek_error(std::string_view m) { fail_ = {m, i_ < n_ ? i_ + 1 : n_}; return false; }
  bool error_at(std::string_view m, size_t index) { fail_ = {m, index}; return false; }

  // ---- scanning -----------------------------------------------------------------------------

  void skip_ws() {
    while (i_ < n_) {
      uint8_t c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  // Where the value that ends now goes: the root, the innermost object's last entry, or the last
  // element of the innermost array.
  Value& parent_slot(Value& root) {
    if (depth_ == 0) return root;
    return stack_[depth_ - 1].is_object ? entries_.back().value : values_.back();
  }

  Value make_array(size_t first) {
    Array a(std::make_move_iterator(values_.begin() + long(first)), std::make_move_iterator(values_.end()));
    values_.erase(values_.begin() + long(first), values_.end());
    return Value(std::move(a));
  }

  Value make_object(size_t first) {
    const auto b = entries_.begin() + long(first);
    if (opts_.duplicates == Duplicates::KeepAll) {
      Object o(std::vector<Object::Entry>(std::make_move_iterator(b), std::make_move_iterator(entries_.end())));
      entries_.erase(b, entries_.end());
      return Value(std::move(o));
    }
    // A key given again keeps its first place and takes the later value.
    Object o;
    o.reserve(size_t(entries_.end() - b));
    for (auto it = b; it != entries_.end(); ++it) {
      if (Value* held = o.find(it->key)) {
        *held = std::move(it->value);
      } else {
        o.push_back(std::move(it->key), std::move(it->value), it->key_pos);
      }
    }
    entries_.erase(b, entries_.end());
    return Value(std::move(o));
  }

  bool parse_document(Value& root) {
    skip_ws();
  value:
    // Reads one value into its place, or opens a container and continues with its first member.
    if (i_ >= n_) return peek_error(msg::EOF_VALUE);
    {
      const size_t start = i_;
      const uint8_t c = s_[i_];
      if (depth_ > 0 && !stack_[depth_ - 1].is_object) values_.emplace_back();
      if (c == '[' || c == '{') {
        if (depth_ >= size_t(MAX_DEPTH)) return peek_error(msg::RECURSION_LIMIT);
        ++i_;
        Frame& f = stack_[depth_++];
        const Pos p = here(start);
        f.start_line = p.line;
        f.start_column = p.column;
        f.is_object = c == '{';
        f.first = uint32_t(f.is_object ? entries_.size() : values_.size());
        skip_ws();
        if (c == '[') {
          if (i_ >= n_) return peek_error(msg::EOF_LIST);
          if (s_[i_] == ']') goto close;
          goto value;
        }
        if (i_ >= n_) return peek_error(msg::EOF_OBJECT);
        if (s_[i_] == '}') goto close;
        if (s_[i_] != '"') return peek_error(msg::KEY_MUST_BE_STRING);
        goto key;
      }
      Value& v = parent_slot(root);
      switch (c) {
        case '"': {
          ++i_;
          std::string text;
          if (!parse_string(text)) return false;
          v = Value(std::move(text));
          break;
        }
        case 'n':
          if (!parse_ident("null")) return false;
          break;
        case 't':
          if (!parse_ident("true")) return false;
          v = Value(true);
          break;
        case 'f':
          if (!parse_ident("false")) return false;
          v = Value(false);
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            if (!parse_number(v)) return false;
            break;
          }
          return peek_error(msg::EXPECTED_VALUE);
      }
      v.set_span(here(start), here(i_ - 1));
    }
  complete:
    // A value is finished and in its place: go on in the enclosing container, or end the document.
    if (depth_ == 0) {
      skip_ws();
      if (i_ < n_) return peek_error(msg::TRAILING_CHARACTERS);
      return true;
    }
    if (!stack_[depth_ - 1].is_object) {
      skip_ws();
      if (i_ >= n_) return peek_error(msg::EOF_LIST);
      if (s_[i_] == ']') goto close;
      if (s_[i_] != ',') return peek_error(msg::EXPECTED_LIST_COMMA_OR_END);
      ++i_;
      skip_ws();
      if (i_ >= n_) return peek_error(msg::EOF_VALUE);
      if (s_[i_] == ']') return peek_error(msg::TRAILING_COMMA);
      goto value;
    }
    skip_ws();
    if (i_ >= n_) return peek_error(msg::EOF_OBJECT);
    if (s_[i_] == '}') goto close;
    if (s_[i_] != ',') return peek_error(msg::EXPECTED_OBJECT_COMMA_OR_END);
    ++i_;
    skip_ws();
    if (i_ >= n_) return peek_error(msg::EOF_VALUE);
    if (s_[i_] == '}') return peek_error(msg::TRAILING_COMMA);
    if (s_[i_] != '"') return peek_error(msg::KEY_MUST_BE_STRING);
  key:
    // At the opening quote of a key of the innermost object.
    {
      ++i_;
      Object::Entry& e = entries_.emplace_back();
      if (!parse_string(e.key)) return false;
      e.key_pos = here(i_ - 1);
      skip_ws();
      if (i_ >= n_) return peek_error(msg::EOF_OBJECT);
      if (s_[i_] != ':') return peek_error(msg::EXPECTED_COLON);
      ++i_;
      skip_ws();
      goto value;
    }
  close:
    // At the closing bracket of the innermost container.
    {
      ++i_;
      const Frame f = stack_[--depth_];
      Value made = f.is_object ? make_object(f.first) : make_array(f.first);
      made.set_span(Pos{f.start_line, f.start_column}, here(i_ - 1));
      parent_slot(root) = std::move(made);
      goto complete;
    }
  }

  bool parse_ident(std::string_view word) {
    ++i_;  // the first letter, already matched
    for (size_t k = 1; k < word.size(); ++k) {
      if (i_ >= n_) return error(msg::EOF_VALUE);
      if (s_[i_++] != uint8_t(word[k])) return error(msg::EXPECTED_IDENT);
    }
    return true;
  }

  // After the opening quote; leaves i_ after the closing quote.
  bool parse_string(std::string& out) {
    size_t seg = i_;
    uint8_t high = 0;  // OR of the raw bytes, to know whether UTF-8 needs checking
    for (;;) {
      // Eight bytes at a time while none of them is a quote, a backslash or a control byte.
      while (n_ - i_ >= 8) {
        uint64_t w;
        std::memcpy(&w, s_ + i_, 8);
        constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
        const uint64_t q = w ^ (ONES * '"');
        const uint64_t b = w ^ (ONES * '\\');
        const uint64_t stops = (((w - ONES * 0x20) & ~w) | ((q - ONES) & ~q) | ((b - ONES) & ~b)) & HIGHS;
        if (stops) {
          // The lowest flagged byte is the first stop (a false flag can only follow a true one);
          // the bytes before it are plain.
          const unsigned k = unsigned(std::countr_zero(stops)) / 8;
          if (k > 0 && (w & HIGHS & ((uint64_t{1} << (8 * k)) - 1)) != 0) high |= 0x80;
          i_ += k;
          goto stop;
        }
        high |= uint8_t((w & HIGHS) != 0 ? 0x80 : 0);
        i_ += 8;
      }
      while (i_ < n_ && !STOPS.stop[s_[i_]]) high |= s_[i_++];
      if (i_ >= n_) return error_at(msg::EOF_STRING, n_);
    stop:
      const uint8_t c = s_[i_];
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(s_ + seg), i_ - seg);
        ++i_;
        if (high & 0x80) {
          // Escapes only add well-formed UTF-8, so checking the whole result is the same as
          // checking the raw bytes.
          if (!valid_utf8(reinterpret_cast<const uint8_t*>(out.data()), out.size()))
            return error(msg::INVALID_UNICODE);
        }
        return true;
      }
      if (c == '\\') {
        out.append(reinterpret_cast<const char*>(s_ + seg), i_ - seg);
        ++i_;
        if (!parse_escape(out)) return false;
        seg = i_;
        continue;
      }
      // A control character; the reported position is just after it.
      ++i_;
      return error(msg::CONTROL_CHARACTER);
    }
  }

  // Four hex digits after "\u". Fewer than four bytes left is the end of the string.
  bool hex4(uint32_t& out) {
    if (n_ - i_ < 4) return error_at(msg::EOF_STRING, n_);
    uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_val(s_[i_ + k]);
      if (h < 0) ok = false;
      v = (v << 4) | uint32_t(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return error(msg::INVALID_ESCAPE);
    out = v;
    return true;
  }

  // After the backslash.
  bool parse_escape(std::string& out) {
    if (i_ >= n_) return error_at(msg::EOF_STRING, n_);
    const uint8_t c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return error(msg::INVALID_ESCAPE);
    }
    uint32_t n1 = 0;
    if (!hex4(n1)) return false;
    // A trailing surrogate cannot start a pair; the reader reports it under the leading-surrogate
    // message.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(msg::LONE_LEADING_SURROGATE);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      push_utf8(out, n1);
      return true;
    }
    // A leading surrogate must be followed at once by "\u" and a trailing surrogate. The byte
    // that breaks the pair is consumed before the error is reported.
    if (i_ >= n_) return error_at(msg::EOF_STRING, n_);
    if (s_[i_++] != '\\') return error(msg::UNEXPECTED_END_OF_HEX);
    if (i_ >= n_) return error_at(msg::EOF_STRING, n_);
    if (s_[i_++] != 'u') return error(msg::UNEXPECTED_END_OF_HEX);
    uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(msg::LONE_LEADING_SURROGATE);
    push_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // At '-' or a digit. Integers that fit become Int/UInt; anything else a correctly rounded
  // Double ("-0" included). A value beyond the double range is "number out of range"; one too
  // small for it becomes zero.
  bool parse_number(Value& out) {
    const size_t start = i_;
    bool neg = false;
    if (s_[i_] == '-') {
      neg = true;
      ++i_;
    }
    if (i_ >= n_) return error(msg::EOF_VALUE);
    uint64_t sig = 0;
    bool big = false;      // the integer part does not fit in 64 bits
    bool nonzero = false;  // some digit of the significand is not zero
    const uint8_t first = s_[i_++];
    if (first == '0') {
      if (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') return peek_error(msg::INVALID_NUMBER);
    } else if (first >= '1' && first <= '9') {
      nonzero = true;
      sig = first - '0';
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
        uint64_t d = s_[i_] - '0';
        if (!big && (sig > (UINT64_MAX - d) / 10)) big = true;
        if (!big) sig = sig * 10 + d;
        ++i_;
      }
    } else {
      return error(msg::INVALID_NUMBER);
    }
    bool is_float = big;
    if (i_ < n_ && s_[i_] == '.') {
      is_float = true;
      ++i_;
      const size_t digits = i_;
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
        if (s_[i_] != '0') nonzero = true;
        ++i_;
      }
      if (i_ == digits) return peek_error(i_ >= n_ ? msg::EOF_VALUE : msg::INVALID_NUMBER);
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      bool neg_exp = false;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) neg_exp = s_[i_++] == '-';
      if (i_ >= n_) return error(msg::EOF_VALUE);
      const uint8_t e0 = s_[i_++];
      if (e0 < '0' || e0 > '9') return error(msg::INVALID_NUMBER);
      int64_t exp = e0 - '0';
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
        exp = exp * 10 + (s_[i_++] - '0');
        if (exp > INT32_MAX) {
          // The exponent alone is past any double: an error for a non-zero number growing,
          // zero otherwise.
          if (nonzero && !neg_exp) return error(msg::NUMBER_OUT_OF_RANGE);
          while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
          out = Value(neg ? -0.0 : 0.0);
          return true;
        }
      }
    }
    if (!is_float) {
      if (!neg) {
        out = Value(static_cast<unsigned long long>(sig));
        return true;
      }
      if (sig != 0 && sig <= uint64_t(INT64_MAX) + 1) {
        out = Value(static_cast<long long>(sig == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(sig)));
        return true;
      }
      // "-0" and integers below INT64_MIN fall through to Double.
    }
    double d = 0;
    const char* b = reinterpret_cast<const char*>(s_ + start);
    const char* e = reinterpret_cast<const char*>(s_ + i_);
    auto [ptr, ec] = std::from_chars(b, e, d);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(start)) return error(msg::NUMBER_OUT_OF_RANGE);
      d = neg ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != e) {
      return error(msg::INVALID_NUMBER);  // not reached: the literal was checked above
    }
    out = Value(d);
    return true;
  }

  // For a literal that does not fit a double: whether it is too large (rather than too small).
  bool overflows(size_t start) const {
    size_t k = start;
    if (s_[k] == '-') ++k;
    int64_t mag = 0;  // decimal exponent of the first non-zero digit, plus one
    bool found = false;
    int64_t int_digits = 0;
    for (; k < i_ && s_[k] >= '0' && s_[k] <= '9'; ++k) {
      if (!found && s_[k] != '0') {
        found = true;
        int_digits = 0;
      }
      if (found) ++int_digits;
    }
    if (found) {
      mag = int_digits;
    } else if (k < i_ && s_[k] == '.') {
      ++k;
      int64_t zeros = 0;
      for (; k < i_ && s_[k] == '0'; ++k) ++zeros;
      mag = -zeros;
    }
    while (k < i_ && s_[k] != 'e' && s_[k] != 'E') ++k;
    int64_t exp = 0;
    if (k < i_) {
      ++k;
      bool neg_exp = false;
      if (s_[k] == '+' || s_[k] == '-') neg_exp = s_[k++] == '-';
      for (; k < i_; ++k) exp = exp * 10 + (s_[k] - '0');  // at most INT32_MAX here
      if (neg_exp) exp = -exp;
    }
    return mag + exp > 0;
  }

  const uint8_t* s_;
  size_t n_;
  ReadOptions opts_;
  std::vector<Value>& values_;
  std::vector<Object::Entry>& entries_;
  Frame stack_[MAX_DEPTH];
  size_t depth_ = 0;
  size_t i_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  Failure fail_{};
};

}  // namespace

Expected<Value, ParseError> parse(std::string_view text, ReadOptions opts) {
  Scratch& scratch = PerThread<Scratch>::get();
  scratch.clear();  // after a failed parse it still holds the open containers
  Expected<Value, ParseError> r = Parser(text, opts, scratch).run();
  scratch.clear();
  return r;
}

}  // namespace fh::common::json
