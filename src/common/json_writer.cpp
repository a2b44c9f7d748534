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

void write_uint(std::string& out, uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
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

void write_escaped_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char* data = s.data();
  const size_t n = s.size();
  size_t i = 0;
  // Most strings need no escape: they are copied whole.
  while (n - i >= 8) {
    uint64_t x;
    std::memcpy(&x, data + i, 8);
    if (any_escape(x)) break;
    i += 8;
  }
  if (i < n && n >= 8 && n - i < 8) {
    // The last few bytes, read as the word that ends the string (it overlaps bytes already read).
    uint64_t x;
    std::memcpy(&x, data + n - 8, 8);
    if (!any_escape(x)) i = n;
  }
  while (i < n && ESCAPES.esc[uint8_t(data[i])] == 0) ++i;
  if (i == n) {
    out.push_back('"');
    out.append(data, n);
    out.push_back('"');
    return;
  }
  out.push_back('"');
  size_t seg = 0;
  while (i < n) {
    // Plain text is skipped eight bytes at a time; a word that holds an escape is taken apart.
    if (n - i >= 8) {
      uint64_t x;
      std::memcpy(&x, data + i, 8);
      if (!any_escape(x)) {
        i += 8;
        continue;
      }
    }
    const size_t stop = std::min(n, i + 8);
    for (; i < stop; ++i) {
      const uint8_t c = uint8_t(data[i]);
      const char e = ESCAPES.esc[c];
      if (e == 0) continue;
      out.append(data + seg, i - seg);
      seg = i + 1;
      out.push_back('\\');
      if (e == 'u') {
        const char u[5] = {'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        out.append(u, 5);
      } else {
        out.push_back(e);
      }
    }
  }
  out.append(data + seg, n - seg);
  out.push_back('"');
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

void write(std::string& out, const Value& root) {
  // Iterative, so that deep values built in code cannot exhaust the stack. A frame walks its
  // container with pointers: the answers' contexts are written on every request.
  struct Frame {
    bool is_array;
    bool first;
    const Value* elem;
    const Value* elem_end;
    const Object::Entry* entry;
    const Object::Entry* entry_end;
  };
  std::vector<Frame> stack;
  const Value* v = &root;
  for (;;) {
    switch (v->kind()) {
      case Kind::Null: out.append("null"); break;
      case Kind::Bool: out.append(v->as_bool() ? "true" : "false"); break;
      case Kind::Int: write_int(out, v->as_int()); break;
      case Kind::UInt: write_uint(out, v->as_uint()); break;
      case Kind::Double:
        if (std::isfinite(v->as_double())) {
          write_double(out, v->as_double());
        } else {
          out.append("null");
        }
        break;
      case Kind::String: write_escaped_string(out, v->as_string()); break;
      case Kind::Array: {
        out.push_back('[');
        const Array& a = v->as_array();
        if (stack.empty()) stack.reserve(8);
        stack.push_back({true, true, a.data(), a.data() + a.size(), nullptr, nullptr});
        break;
      }
      case Kind::Object: {
        out.push_back('{');
        const Object& o = v->as_object();
        if (stack.empty()) stack.reserve(8);
        stack.push_back({false, true, nullptr, nullptr, o.begin(), o.end()});
        break;
      }
    }
    // Find the next value to write, closing finished containers.
    v = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.is_array) {
        if (f.elem != f.elem_end) {
          if (!f.first) out.push_back(',');
          f.first = false;
          v = f.elem++;
          break;
        }
        out.push_back(']');
      } else {
        if (f.entry != f.entry_end) {
          if (!f.first) out.push_back(',');
          f.first = false;
          const Object::Entry& e = *f.entry++;
          write_escaped_string(out, e.key);
          out.push_back(':');
          v = &e.value;
          break;
        }
        out.push_back('}');
      }
      stack.pop_back();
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
