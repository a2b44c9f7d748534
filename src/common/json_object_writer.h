// Streaming writers for JSON objects and arrays: members go straight into a text buffer, in call
// order, with no value tree in between. Every printer of the engine writes its objects through
// these, so separators and escaping are done in one place.
//
//   json::ObjectWriter w(out);           // writes {
//   w.string("decision", "Allow");
//   json::ObjectWriter inner = w.object("details");
//   ...
//   inner.close();                       // or let it go out of scope
//   w.close();                           // writes }
//
// ObjectBuilder and ArrayBuilder take the same calls and build a json::Value instead, for a
// printer that must give both forms from one description of its members.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

constexpr bool needs_no_escape(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Writes the opening bracket on construction and the closing one once, on close() or at the end
// of the scope; `next()` writes the separator before each element after the first.
//
// Closing at the end of the scope appends, which can fail for want of memory: the destructor lets
// that failure out (a text cut short must not pass for a whole one). When the scope ends by an
// exception the text is abandoned, and the bracket is written only where it needs no allocation,
// as a second exception in flight would end the process. (A writer is not used inside a
// destructor that runs while an exception is in flight.)
template <char Open, char Close>
class Container {
 public:
  explicit Container(std::string& out) : out_(out) { out_.push_back(Open); }
  ~Container() noexcept(false) {
    if (open_ && (out_.size() < out_.capacity() || std::uncaught_exceptions() == 0)) close();
  }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  void close() {
    if (open_) out_.push_back(Close);
    open_ = false;
  }
  // Writes no closing bracket: the text is continued and closed elsewhere (a prepared head).
  void leave_open() { open_ = false; }

 protected:
  // Continues a container whose opening and first elements are already in `out`.
  Container(std::string& out, bool /*continued*/) : out_(out), first_(false) {}

  std::string& next() {
    if (!first_) out_.push_back(',');
    first_ = false;
    return out_;
  }
  // Whether no element was written yet; counts as writing one.
  bool take_first() {
    const bool first = first_;
    first_ = false;
    return first;
  }
  // Appends elements written beforehand, each after its separator (",a,b"); the first one's
  // separator is dropped when nothing precedes it.
  void append_separated(std::string_view text) {
    if (text.empty()) return;
    if (first_) text.remove_prefix(1);
    first_ = false;
    out_.append(text);
  }
  std::string& out_;

 private:
  bool first_ = true;
  bool open_ = true;
};

}  // namespace detail

// A member's key. A literal key is checked for escapes when compiled and then copied as it is;
// any other key (a string or string_view; a bare `const char*` must be a literal) is escaped as it
// is written.
class Key {
 public:
  consteval Key(const char* literal) : text_(literal), plain_(detail::needs_no_escape(text_)) {}
  Key(std::string_view text) : text_(text) {}
  Key(const std::string& text) : text_(text) {}

  std::string_view text() const { return text_; }
  bool plain() const { return plain_; }

 private:
  std::string_view text_;
  bool plain_ = false;
};

class ArrayWriter;

class ObjectWriter : public detail::Container<'{', '}'> {
 public:
  using Container::Container;
  static constexpr size_t MAX_SHORT_KEY = 60;

  // Continues an object whose opening and first members are already in `out` (a prepared head).
  struct Continued {};
  ObjectWriter(std::string& out, Continued) : Container(out, true) {}
  // Writes members only, each with its leading comma and no brackets (,"k":v,"k2":v2): text to
  // be added later to an open object with raw_members.
  struct Members {};
  ObjectWriter(std::string& out, Members) : Container(out, true) { leave_open(); }

  // Writes the separator and `"k":`, and returns the buffer for the member's value.
  std::string& key(Key k) {
    const std::string_view t = k.text();
    if (k.plain() && t.size() <= MAX_SHORT_KEY) {
      // Separator, quotes and colon in one append.
      char buf[MAX_SHORT_KEY + 4];
      buf[0] = ',';
      buf[1] = '"';
      std::memcpy(buf + 2, t.data(), t.size());
      buf[t.size() + 2] = '"';
      buf[t.size() + 3] = ':';
      const size_t skip = take_first() ? 1 : 0;
      out_.append(buf + skip, t.size() + 4 - skip);
      return out_;
    }
    std::string& o = next();
    write_escaped_string(o, t);
    o.push_back(':');
    return o;
  }

  void string(Key k, std::string_view v) { write_escaped_string(key(k), v); }
  // A member that is null when the text is absent.
  void string_or_null(Key k, const std::optional<std::string>& v) {
    if (v) {
      string(k, *v);
    } else {
      null(k);
    }
  }
  void u64(Key k, uint64_t v) { detail::append_integer(key(k), v); }
  void i64(Key k, int64_t v) { detail::append_integer(key(k), v); }
  // Non-finite numbers have no JSON form and are written as null, as the value writer does.
  void f64(Key k, double v) {
    std::string& o = key(k);
    if (std::isfinite(v)) {
      write_double(o, v);
    } else {
      o.append("null");
    }
  }
  void boolean(Key k, bool v) { key(k).append(v ? "true" : "false"); }
  void null(Key k) { key(k).append("null"); }
  void value(Key k, const Value& v) { write(key(k), v); }
  // A member whose value is JSON text written beforehand (a prepared fragment).
  void raw(Key k, std::string_view json_text) { key(k).append(json_text); }
  // Members written beforehand, each with its leading comma: ,"k":v,"k2":v2.
  void raw_members(std::string_view text) { append_separated(text); }
  // A nested object or array under `k`, open until it is closed or leaves its scope; nothing else
  // may be written to this object meanwhile.
  ObjectWriter object(Key k) { return ObjectWriter(key(k)); }
  ArrayWriter array(Key k);
};

class ArrayWriter : public detail::Container<'[', ']'> {
 public:
  using Container::Container;

  // Writes the separator, and returns the buffer for the element.
  std::string& element() { return next(); }
  void string(std::string_view v) { write_escaped_string(next(), v); }
  void value(const Value& v) { write(next(), v); }
  void raw(std::string_view json_text) { next().append(json_text); }
  ObjectWriter object() { return ObjectWriter(next()); }
};

inline ArrayWriter ObjectWriter::array(Key k) { return ArrayWriter(key(k)); }

class ArrayBuilder;

// The calls of ObjectWriter, building an Object in place. Nested builders stay valid while their
// parent grows: a Value holds its object or array by pointer.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(Object& target) : o_(target) {}
  ObjectBuilder(const ObjectBuilder&) = delete;
  ObjectBuilder& operator=(const ObjectBuilder&) = delete;

  void close() {}

  void string(std::string_view k, std::string_view v) { add(k, Value(v)); }
  void string_or_null(std::string_view k, const std::optional<std::string>& v) {
    add(k, v ? Value(*v) : Value());
  }
  void u64(std::string_view k, uint64_t v) { add(k, Value(static_cast<unsigned long long>(v))); }
  void i64(std::string_view k, int64_t v) { add(k, Value(static_cast<long long>(v))); }
  // Null for a non-finite number, as its text form is.
  void f64(std::string_view k, double v) { add(k, std::isfinite(v) ? Value(v) : Value()); }
  void boolean(std::string_view k, bool v) { add(k, Value(v)); }
  void null(std::string_view k) { add(k, Value()); }
  void value(std::string_view k, Value v) { add(k, std::move(v)); }
  ObjectBuilder object(std::string_view k) { return ObjectBuilder(add(k, Value(Object())).as_object()); }
  ArrayBuilder array(std::string_view k);

 private:
  Value& add(std::string_view k, Value v) { return o_.push_back(std::string(k), std::move(v)); }
  Object& o_;
};

// The calls of ArrayWriter, building an Array in place.
class ArrayBuilder {
 public:
  explicit ArrayBuilder(Array& target) : a_(target) {}
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  void close() {}

  void string(std::string_view v) { a_.emplace_back(v); }
  void value(Value v) { a_.push_back(std::move(v)); }
  ObjectBuilder object() { return ObjectBuilder(a_.emplace_back(Object()).as_object()); }

 private:
  Array& a_;
};

inline ArrayBuilder ObjectBuilder::array(std::string_view k) { return ArrayBuilder(add(k, Value(Array())).as_array()); }

// Writes a list of texts as an array of strings.
template <class Texts>
void write_string_array(std::string& out, const Texts& texts) {
  ArrayWriter a(out);
  for (const auto& t : texts) a.string(t);
}

}  // namespace fh::common::json
