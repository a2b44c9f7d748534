// Streaming writers for JSON objects and arrays: members go straight into a text buffer, in call
// order, with no value tree in between. Every printer of the engine writes its objects through
// these, so separators and escaping are done in one place.
//
//   json::ObjectWriter w(out);           // writes {
//   w.string("decision", "Allow");
//   json::ObjectWriter inner(w.key("details"));
//   ...
//   inner.close();                       // or let it go out of scope
//   w.close();                           // writes }
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json.h"
#include "common/json_writer.h"

namespace fh::common::json {

namespace detail {

// Appends the decimal digits of an integer.
template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  using U = std::make_unsigned_t<Int>;
  const bool negative = v < 0;
  U u = negative ? U(0) - static_cast<U>(v) : static_cast<U>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
}

// Writes the opening bracket on construction and the closing one once, on close() or at the end
// of the scope; `next()` writes the separator before each element after the first.
template <char Open, char Close>
class Container {
 public:
  explicit Container(std::string& out) : out_(out) { out_.push_back(Open); }
  ~Container() { close(); }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  void close() {
    if (open_) out_.push_back(Close);
    open_ = false;
  }

 protected:
  std::string& next() {
    if (!first_) out_.push_back(',');
    first_ = false;
    return out_;
  }
  std::string& out_;

 private:
  bool first_ = true;
  bool open_ = true;
};

}  // namespace detail

class ObjectWriter : public detail::Container<'{', '}'> {
 public:
  using Container::Container;

  // Writes the separator and `"k":`, and returns the buffer for the member's value.
  std::string& key(std::string_view k) {
    std::string& o = next();
    write_escaped_string(o, k);
    o.push_back(':');
    return o;
  }

  void string(std::string_view k, std::string_view v) { write_escaped_string(key(k), v); }
  // A member that is null when the text is absent.
  void string_or_null(std::string_view k, const std::optional<std::string>& v) {
    if (v) {
      string(k, *v);
    } else {
      null(k);
    }
  }
  void u64(std::string_view k, uint64_t v) { detail::append_integer(key(k), v); }
  void i64(std::string_view k, int64_t v) { detail::append_integer(key(k), v); }
  // Non-finite numbers have no JSON form and are written as null, as the value writer does.
  void f64(std::string_view k, double v) {
    std::string& o = key(k);
    if (std::isfinite(v)) {
      write_double(o, v);
    } else {
      o.append("null");
    }
  }
  void boolean(std::string_view k, bool v) { key(k).append(v ? "true" : "false"); }
  void null(std::string_view k) { key(k).append("null"); }
  void value(std::string_view k, const Value& v) { write(key(k), v); }
  // A member whose value is JSON text written beforehand (a prepared fragment).
  void raw(std::string_view k, std::string_view json_text) { key(k).append(json_text); }
};

class ArrayWriter : public detail::Container<'[', ']'> {
 public:
  using Container::Container;

  // Writes the separator, and returns the buffer for the element.
  std::string& element() { return next(); }
  void string(std::string_view v) { write_escaped_string(next(), v); }
  void value(const Value& v) { write(next(), v); }
  void raw(std::string_view json_text) { next().append(json_text); }
};

// Writes a list of texts as an array of strings.
template <class Texts>
void write_string_array(std::string& out, const Texts& texts) {
  ArrayWriter a(out);
  for (const auto& t : texts) a.string(t);
}

}  // namespace fh::common::json
