// JSON values: null, bool, signed and unsigned 64-bit integers, doubles, strings, arrays and
// objects that keep the insertion order of their keys.
//
// Values read from text carry the position (line, column, both from 1) of their last character,
// and object entries the position of the closing quote of their key, so that record readers can
// report failures where a streaming reader would have met them. Values built in code have no
// position (line 0).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fh::common::json {

enum class Kind : uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };

struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Pos&, const Pos&) = default;
};

class Value;

// Key equality with the cheap tests first: most keys differ in length or first byte.
inline bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a.compare(b) == 0));
}

// Insertion-ordered map from text keys to values. Lookups are linear for small objects and use a
// hash index for large ones; the index is kept up to date by the mutating calls, so const lookups
// never write and concurrent readers of one unchanged object are safe.
// With duplicate keys (push_back), lookups find the last entry under the key.
class Object {
 public:
  struct Entry;

  Object() noexcept;
  // Takes the entries as they are, duplicate keys included (lookups find the last one).
  explicit Object(std::vector<Entry> entries);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  size_t size() const;
  bool empty() const;

  // Returns the value under key, or nullptr. The pointer lives until the object changes.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // A new key goes last; a key already held keeps its place and takes the new value.
  // Returns the stored value.
  Value& insert_or_replace(std::string key, Value value);
  // Removes key by swap: the last entry takes the removed entry's place. Returns whether the key
  // was held.
  bool swap_remove(std::string_view key);
  // Room for n entries in all, so that a known number of appends does not regrow the object.
  void reserve(size_t n);
  // Appends without looking for an existing key (a reader that keeps duplicates uses this).
  Value& push_back(std::string key, Value value, Pos key_pos = {});

  const Entry& at(size_t i) const;
  Entry& at(size_t i);
  const Entry* begin() const;
  const Entry* end() const;
  Entry* begin();
  Entry* end();

  friend bool operator==(const Object& a, const Object& b);  // same entries in the same order

 private:
  struct Index;
  Value& append(std::string&& key, Value&& value, Pos key_pos);
  long find_index(std::string_view key) const;
  void after_append();
  void reindex();
  // The entries in order; the index exists only while the object is large.
  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
};

using Array = std::vector<Value>;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool) { u_.b = b; }
  Value(int i) : kind_(Kind::Int) { u_.i = i; }
  Value(long i) : kind_(Kind::Int) { u_.i = i; }
  Value(long long i) : kind_(Kind::Int) { u_.i = i; }
  Value(unsigned u) : kind_(Kind::Int) { u_.i = u; }
  // Unsigned 64-bit values above the signed range are kept as UInt; smaller ones as Int, so that a
  // number has one representation whatever way it was made.
  Value(unsigned long u) { set_unsigned(u); }
  Value(unsigned long long u) { set_unsigned(u); }
  Value(double d) : kind_(Kind::Double) { u_.d = d; }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string_view s);
  Value(std::string s);
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept { move_from(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Value tmp(std::move(other));  // other may live inside *this
      if (owns_heap()) destroy();
      move_from(tmp);
    }
    return *this;
  }
  ~Value() {
    if (owns_heap()) destroy();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_uint() const { return kind_ == Kind::UInt; }
  bool is_double() const { return kind_ == Kind::Double; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::UInt || kind_ == Kind::Double; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors assert the kind.
  bool as_bool() const;
  int64_t as_int() const;      // Kind::Int
  uint64_t as_uint() const;    // Kind::UInt (always above INT64_MAX)
  double as_double() const;    // Kind::Double
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object member lookup; nullptr when this is not an object or the key is absent.
  const Value* find(std::string_view key) const;

  Pos pos() const { return pos_; }
  void set_pos(Pos p) { pos_ = p; }
  // Position of the value's first character (the opening bracket or quote, the first character
  // of a number or literal) for values read from text; unknown for values built in code.
  Pos start_pos() const;
  // Sets both positions (the reader's call); start must not be after end.
  void set_span(Pos start, Pos end);

  // Structural equality; Int 1 and Double 1.0 differ. Positions are ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  void set_unsigned(uint64_t u);
  bool owns_heap() const { return kind_ >= Kind::String; }
  // Frees what a String, Array or Object holds; leaves the value null.
  void destroy();
  void copy_from(const Value& other);
  // Takes other's contents whole (bytes and positions); other is left null.
  void move_from(Value& other) {
    kind_ = other.kind_;
    start_dline_hi_ = other.start_dline_hi_;
    start_dline_lo_ = other.start_dline_lo_;
    pos_ = other.pos_;
    start_column_ = other.start_column_;
    u_ = other.u_;
    other.kind_ = Kind::Null;
  }

  // Field order keeps the value at 24 bytes: the start position lives in padding, as a line
  // distance back from pos_ (24 bits, saturating) and a column.
  Kind kind_ = Kind::Null;
  uint8_t start_dline_hi_ = 0;
  uint16_t start_dline_lo_ = 0;
  Pos pos_{};
  uint32_t start_column_ = 0;
  union U {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    std::string* s;
    Array* a;
    Object* o;
  } u_{};
};

struct Object::Entry {
  std::string key;
  Value value;
  Pos key_pos{};
};

// Takes about the bytes `v` takes in memory (its own and what it owns) from `budget`. Returns false,
// with `budget` left unspecified, once they pass it: the walk stops there, so that it costs no more
// than the budget allows however large the value.
bool take_footprint(const Value& v, size_t& budget);
// About the bytes `v` takes in memory, its own and what it owns (take_footprint without a budget).
size_t footprint(const Value& v);

inline size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline const Object::Entry* Object::begin() const { return entries_.data(); }
inline const Object::Entry* Object::end() const { return entries_.data() + entries_.size(); }
inline Object::Entry* Object::begin() { return entries_.data(); }
inline Object::Entry* Object::end() { return entries_.data() + entries_.size(); }

}  // namespace fh::common::json
