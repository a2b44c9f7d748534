#include "common/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <vector>

namespace fh::common::json {

namespace {

// Escape for each byte: 0 = as is, 'u' = \u00xx, else the letter after the backslash.
struct EscapeTable {
  char esc[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) esc[c] = 'u';
    esc[uint8_t('"')] = '"';
    esc[uint8_t('\\')] = '\\';
    esc[uint8_t('\b')] = 'b';
    esc[uint8_t('\f')] = 'f';
    esc[uint8_t('\n')] = 'n';
    esc[uint8_t('\r')] = 'r';
    esc[uint8_t('\t')] = 't';
  }
};
constexpr EscapeTable ESCAPES;

void write_int(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Whether any of the eight bytes of x needs an escape: below 0x20, '"' or '\\'. Exact as a
// whole-word test (never a false answer), though it does not say which byte.
inline bool any_escape(uint64_t x) {
  constexpr uint64_t ONES = 0x0101010101010101ULL;
  constexpr uint64_t HIGH = 0x8080808080808080ULL;
  const uint64_t below_space = (x - ONES * 0x20) & ~x & HIGH;
  const uint64_t q = x ^ (ONES * uint8_t('"'));
  const uint64_t b = x ^ (ONES * uint8_t('\\'));
  const uint64_t quote = (q - ONES) & ~q & HIGH;
  const uint64_t backslash = (b - ONES) & ~b & HIGH;
  return (below_space | quote | backslash) != 0;
}

}  // namespace

namespace {

// Copies data[0, n) to p while no byte needs an escape, eight bytes at a time; returns whether it
// got to the end (p then holds the whole text).
bool copy_plain(char* p, const char* data, size_t n) {
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t x;
    std::memcpy(&x, data + i, 8);
    if (any_escape(x)) return false;
    std::memcpy(p + i, &x, 8);
  }
  if (i < n && n >= 8) {
    // The last few bytes, read as the word that ends the string (it overlaps bytes already read).
    uint64_t x;
    std::memcpy(&x, data + n - 8, 8);
    if (any_escape(x)) return false;
    std::memcpy(p + n - 8, &x, 8);
    return true;
  }
  for (; i < n; ++i) {
    if (ESCAPES.esc[uint8_t(data[i])] != 0) return false;
    p[i] = data[i];
  }
  return true;
}

// Escapes are made a piece at a time, into room for the worst case of the piece (six bytes for
// each byte in).
constexpr size_t ESCAPE_PIECE = 1024;

// Writes the escaped text of data[0, n) (n at most ESCAPE_PIECE) at p; returns the end.
char* escape_piece(char* p, const char* data, size_t n) {
  static constexpr char HEX[] = "0123456789abcdef";
  size_t i = 0;
  while (i < n) {
    // Plain text is copied eight bytes at a time; a word that holds an escape is taken apart.
    if (n - i >= 8) {
      uint64_t x;
      std::memcpy(&x, data + i, 8);
      if (!any_escape(x)) {
        std::memcpy(p, &x, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    const size_t stop = std::min(n, i + 8);
    for (; i < stop; ++i) {
      const uint8_t c = uint8_t(data[i]);
      const char e = ESCAPES.esc[c];
      if (e == 0) {
        *p++ = char(c);
      } else if (e == 'u') {
        const char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        std::memcpy(p, u, 6);
        p += 6;
      } else {
        p[0] = '\\';
        p[1] = e;
        p += 2;
      }
    }
  }
  return p;
}

// The escaped text of s with its quotes.
void write_with_escapes(std::string& out, const char* data, size_t n) {
  out.push_back('"');
  for (size_t i = 0; i < n; i += ESCAPE_PIECE) {
    const size_t k = std::min(ESCAPE_PIECE, n - i);
    const size_t at = out.size();
    out.resize(at + 6 * k);
    char* d = out.data() + at;
    out.resize(size_t(escape_piece(d, data + i, k) - out.data()));
  }
  out.push_back('"');
}

}  // namespace

void write_escaped_string(std::string& out, std::string_view s) {
  // Most strings need no escape: they are checked and copied in one pass, quotes and all.
  const size_t at = out.size();
  out.resize(at + s.size() + 2);
  char* d = out.data() + at;
  if (copy_plain(d + 1, s.data(), s.size())) {
    d[0] = '"';
    d[s.size() + 1] = '"';
    return;
  }
  out.resize(at);
  write_with_escapes(out, s.data(), s.size());
}

// Shortest round-trip digits laid out as the reader's companion printer does:
//   integral values below 1e16 as "123.0"; other values with a decimal point when the point falls
//   within the first 16 digits ("12.34", "0.001234" down to 1e-5); otherwise scientific with the
//   shortest exponent ("1e16", "1.5e-7", "-1.2345e300").
void write_double(std::string& out, double d) {
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // buf: [-]D[.DDD]e[+-]XX
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int len = 0;
  const char* q = p;
  for (; q < r.ptr && *q != 'e'; ++q)
    if (*q != '.') digits[len++] = *q;
  int exp10 = 0;
  std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), r.ptr, exp10);
  // value = 0.DIGITS x 10^kk
  const int kk = exp10 + 1;
  const int k = kk - len;  // value = DIGITS x 10^k
  if (k >= 0 && kk <= 16) {
    out.append(digits, size_t(len));
    out.append(size_t(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, size_t(kk));
    out.push_back('.');
    out.append(digits + kk, size_t(len - kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(size_t(-kk), '0');
    out.append(digits, size_t(len));
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits + 1, size_t(len - 1));
    }
    out.push_back('e');
    write_int(out, kk - 1);
  }
}

namespace {

// Appends to a string through a pointer: the string is grown ahead in steps and cut to the text
// written when the sink ends, so that each token is one bounds check and a copy.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), start_(s.size()), len_(s.size()) {}
  ~Sink() { s_.resize(len_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for k more bytes at the end of the text.
  char* room(size_t k) {
    if (s_.size() - len_ < k) grow(k);
    return s_.data() + len_;
  }
  void advance(size_t k) { len_ += k; }
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(const char* p, size_t k) {
    std::memcpy(room(k), p, k);
    len_ += k;
  }
  void put(std::string_view t) { put(t.data(), t.size()); }
  // A string literal with its quotes; `prefix` (',' or 0) first and `suffix` (':' or 0) after.
  void put_string(std::string_view t, char prefix, char suffix) {
    char* d = room(t.size() + 4);
    char* p = d;
    if (prefix) *p++ = prefix;
    *p++ = '"';
    if (copy_plain(p, t.data(), t.size())) {
      p += t.size();
      *p++ = '"';
      if (suffix) *p++ = suffix;
      len_ += size_t(p - d);
      return;
    }
    if (prefix) put(prefix);
    put('"');
    for (size_t i = 0; i < t.size(); i += ESCAPE_PIECE) {
      const size_t k = std::min(ESCAPE_PIECE, t.size() - i);
      char* e = room(6 * k);
      len_ += size_t(escape_piece(e, t.data() + i, k) - e);
    }
    put('"');
    if (suffix) put(suffix);
  }
  // The string cut to the text so far, for writers that append to it directly; they must not
  // leave it shorter.
  std::string& text() {
    s_.resize(len_);
    return s_;
  }
  void resync() { len_ = s_.size(); }

 private:
  void grow(size_t k) {
    // Geometric in what this sink has written, so that a small value after a long text costs little.
    const size_t step = std::max<size_t>(k, std::max<size_t>(len_ - start_, 128));
    s_.resize(len_ + step);
  }

  std::string& s_;
  size_t start_;
  size_t len_;
};

template <class T>
void put_integer(Sink& out, T i) {
  char* d = out.room(24);
  auto r = std::to_chars(d, d + 24, i);
  out.advance(size_t(r.ptr - d));
}

}  // namespace

void write(std::string& text, const Value& root) {
  // Iterative, so that deep values built in code cannot exhaust the stack. A frame walks its
  // container with pointers: the answers' contexts are written on every request. The frames of
  // the usual few levels live here; deeper values move them to the heap.
  struct Frame {
    bool is_array;
    bool first;
    const Value* elem;
    const Value* elem_end;
    const Object::Entry* entry;
    const Object::Entry* entry_end;
  };
  constexpr size_t INLINE_DEPTH = 16;
  Frame inline_frames[INLINE_DEPTH];
  std::vector<Frame> deep;
  Frame* frames = inline_frames;
  size_t capacity = INLINE_DEPTH;
  size_t depth = 0;
  auto push = [&](const Frame& f) {
    if (depth == capacity) {
      if (deep.empty()) deep.assign(inline_frames, inline_frames + INLINE_DEPTH);
      deep.resize(capacity * 2);
      capacity = deep.size();
      frames = deep.data();
    }
    frames[depth++] = f;
  };

  Sink out(text);
  const Value* v = &root;
  for (;;) {
    switch (v->kind()) {
      case Kind::Null: out.put("null"); break;
      case Kind::Bool: out.put(v->as_bool() ? std::string_view("true") : std::string_view("false")); break;
      case Kind::Int: put_integer(out, v->as_int()); break;
      case Kind::UInt: put_integer(out, v->as_uint()); break;
      case Kind::Double:
        if (std::isfinite(v->as_double())) {
          write_double(out.text(), v->as_double());
          out.resync();
        } else {
          out.put("null");
        }
        break;
      case Kind::String: out.put_string(v->as_string(), 0, 0); break;
      case Kind::Array: {
        out.put('[');
        const Array& a = v->as_array();
        push({true, true, a.data(), a.data() + a.size(), nullptr, nullptr});
        break;
      }
      case Kind::Object: {
        out.put('{');
        const Object& o = v->as_object();
        push({false, true, nullptr, nullptr, o.begin(), o.end()});
        break;
      }
    }
    // Find the next value to write, closing finished containers.
    v = nullptr;
    while (depth > 0) {
      Frame& f = frames[depth - 1];
      if (f.is_array) {
        if (f.elem != f.elem_end) {
          if (!f.first) out.put(',');
          f.first = false;
          v = f.elem++;
          break;
        }
        out.put(']');
      } else {
        if (f.entry != f.entry_end) {
          const Object::Entry& e = *f.entry++;
          out.put_string(e.key, f.first ? 0 : ',', ':');
          f.first = false;
          v = &e.value;
          break;
        }
        out.put('}');
      }
      --depth;
    }
    if (!v) return;
  }
}

std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace fh::common::json
