#include "common/json.h"

#include <cassert>
#include <functional>

namespace fh::common::json {

static_assert(sizeof(Value) == 24, "Value keeps its start position in padding");

// ---------------------------------------------------------------------------------------------
// Object

namespace {
// Objects up to this size are searched linearly; larger ones keep a hash index.
constexpr size_t LINEAR_LIMIT = 16;
constexpr uint32_t EMPTY_SLOT = UINT32_MAX;
constexpr uint32_t DELETED_SLOT = UINT32_MAX - 1;

size_t hash_key(std::string_view k) { return std::hash<std::string_view>{}(k); }
}  // namespace

struct Object::Impl {
  std::vector<Entry> entries;
  // Open addressing with linear probing over entry indices; empty while the object is small.
  // Under a key held more than once, the slot names the last entry.
  std::vector<uint32_t> slots;
  size_t tombstones = 0;
  // Whether the index met a key twice (entries appended with push_back).
  bool has_duplicates = false;

  bool indexed() const { return !slots.empty(); }

  // Returns the slot holding key, or the first free slot (EMPTY) where it would go.
  size_t probe(std::string_view key, size_t h, bool* found) const {
    const size_t mask = slots.size() - 1;
    size_t i = h & mask;
    size_t first_deleted = SIZE_MAX;
    for (;;) {
      uint32_t s = slots[i];
      if (s == EMPTY_SLOT) {
        *found = false;
        return first_deleted != SIZE_MAX ? first_deleted : i;
      }
      if (s == DELETED_SLOT) {
        if (first_deleted == SIZE_MAX) first_deleted = i;
      } else if (entries[s].key == key) {
        *found = true;
        return i;
      }
      i = (i + 1) & mask;
    }
  }

  void rebuild() {
    slots.clear();
    tombstones = 0;
    has_duplicates = false;
    if (entries.size() <= LINEAR_LIMIT) return;
    size_t cap = 64;
    while (cap < entries.size() * 2) cap *= 2;
    slots.assign(cap, EMPTY_SLOT);
    for (size_t i = 0; i < entries.size(); ++i) index_entry(i);
  }

  // Points the key of entries[i] at i (later entries win).
  void index_entry(size_t i) {
    bool found = false;
    size_t s = probe(entries[i].key, hash_key(entries[i].key), &found);
    if (found) has_duplicates = true;
    else if (slots[s] == DELETED_SLOT) --tombstones;
    slots[s] = uint32_t(i);
  }

  // Call after appending entries.back().
  void after_append() {
    if (!indexed()) {
      if (entries.size() > LINEAR_LIMIT) rebuild();
      return;
    }
    if ((entries.size() + tombstones) * 2 > slots.size()) {
      rebuild();
      return;
    }
    index_entry(entries.size() - 1);
  }

  long find_index(std::string_view key) const {
    if (!indexed()) {
      for (size_t i = entries.size(); i-- > 0;)
        if (entries[i].key == key) return long(i);
      return -1;
    }
    bool found = false;
    size_t s = probe(key, hash_key(key), &found);
    return found ? long(slots[s]) : -1;
  }
};

Object::Object() = default;
Object::Object(const Object& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr) {}
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) impl_ = other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr;
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

std::vector<Object::Entry>& Object::entries() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return impl_->entries;
}
const std::vector<Object::Entry>& Object::entries() const {
  static const std::vector<Entry> none;
  return impl_ ? impl_->entries : none;
}
void Object::reindex() const {
  if (impl_) impl_->rebuild();
}

size_t Object::size() const { return impl_ ? impl_->entries.size() : 0; }
bool Object::empty() const { return size() == 0; }

const Value* Object::find(std::string_view key) const {
  if (!impl_) return nullptr;
  long i = impl_->find_index(key);
  return i < 0 ? nullptr : &impl_->entries[size_t(i)].value;
}
Value* Object::find(std::string_view key) {
  if (!impl_) return nullptr;
  long i = impl_->find_index(key);
  return i < 0 ? nullptr : &impl_->entries[size_t(i)].value;
}

Value& Object::insert_or_replace(std::string key, Value value) {
  entries();
  long i = impl_->find_index(key);
  if (i >= 0) {
    Value& slot = impl_->entries[size_t(i)].value;
    slot = std::move(value);
    return slot;
  }
  return push_back(std::move(key), std::move(value));
}

bool Object::swap_remove(std::string_view key) {
  if (!impl_) return false;
  Impl& im = *impl_;
  long found = im.find_index(key);
  if (found < 0) return false;
  const size_t i = size_t(found);
  const size_t last = im.entries.size() - 1;
  if (!im.indexed()) {
    if (i != last) im.entries[i] = std::move(im.entries[last]);
    im.entries.pop_back();
    return true;
  }
  // With duplicate keys the index is rebuilt so that it names the entries that remain.
  if (im.has_duplicates) {
    if (i != last) im.entries[i] = std::move(im.entries[last]);
    im.entries.pop_back();
    im.rebuild();
    return true;
  }
  bool hit = false;
  size_t s = im.probe(key, hash_key(key), &hit);
  im.slots[s] = DELETED_SLOT;
  ++im.tombstones;
  if (i != last) {
    // Look the moving key up while its entry still holds it.
    size_t t = im.probe(im.entries[last].key, hash_key(im.entries[last].key), &hit);
    assert(hit && im.slots[t] == last);
    im.slots[t] = uint32_t(i);
    im.entries[i] = std::move(im.entries[last]);
  }
  im.entries.pop_back();
  if (im.entries.size() <= LINEAR_LIMIT) im.rebuild();
  return true;
}

void Object::reserve(size_t n) { entries().reserve(n); }

Value& Object::push_back(std::string key, Value value, Pos key_pos) {
  std::vector<Entry>& es = entries();
  if (es.capacity() == 0) es.reserve(4);
  es.push_back(Entry{std::move(key), std::move(value), key_pos});
  impl_->after_append();
  return es.back().value;
}

const Object::Entry& Object::at(size_t i) const { return entries().at(i); }
Object::Entry& Object::at(size_t i) { return entries().at(i); }
const Object::Entry* Object::begin() const { return impl_ ? impl_->entries.data() : nullptr; }
const Object::Entry* Object::end() const {
  return impl_ ? impl_->entries.data() + impl_->entries.size() : nullptr;
}
Object::Entry* Object::begin() { return impl_ ? impl_->entries.data() : nullptr; }
Object::Entry* Object::end() { return impl_ ? impl_->entries.data() + impl_->entries.size() : nullptr; }

bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Object::Entry& x = a.entries()[i];
    const Object::Entry& y = b.entries()[i];
    if (x.key != y.key || !(x.value == y.value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(std::string s) : kind_(Kind::String) { u_.s = new std::string(std::move(s)); }
Value::Value(Array a) : kind_(Kind::Array) { u_.a = new Array(std::move(a)); }
Value::Value(Object o) : kind_(Kind::Object) { u_.o = new Object(std::move(o)); }

Value::Value(const Value& other) { copy_from(other); }
Value::Value(Value&& other) noexcept { move_from(other); }
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value tmp(other);  // other may live inside *this
    destroy();
    move_from(tmp);
  }
  return *this;
}
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value tmp(std::move(other));  // other may live inside *this
    destroy();
    move_from(tmp);
  }
  return *this;
}
Value::~Value() { destroy(); }

void Value::set_unsigned(uint64_t u) {
  if (u <= uint64_t(INT64_MAX)) {
    kind_ = Kind::Int;
    u_.i = int64_t(u);
  } else {
    kind_ = Kind::UInt;
    u_.u = u;
  }
}

void Value::destroy() {
  switch (kind_) {
    case Kind::String: delete u_.s; break;
    case Kind::Array: delete u_.a; break;
    case Kind::Object: delete u_.o; break;
    default: break;
  }
  kind_ = Kind::Null;
  u_.i = 0;
}

void Value::copy_from(const Value& other) {
  kind_ = other.kind_;
  start_dline_hi_ = other.start_dline_hi_;
  start_dline_lo_ = other.start_dline_lo_;
  pos_ = other.pos_;
  start_column_ = other.start_column_;
  switch (other.kind_) {
    case Kind::String: u_.s = new std::string(*other.u_.s); break;
    case Kind::Array: u_.a = new Array(*other.u_.a); break;
    case Kind::Object: u_.o = new Object(*other.u_.o); break;
    default: u_ = other.u_; break;
  }
}

void Value::move_from(Value& other) {
  kind_ = other.kind_;
  start_dline_hi_ = other.start_dline_hi_;
  start_dline_lo_ = other.start_dline_lo_;
  pos_ = other.pos_;
  start_column_ = other.start_column_;
  u_ = other.u_;
  other.kind_ = Kind::Null;
  other.u_.i = 0;
}

Pos Value::start_pos() const {
  if (start_column_ == 0) return {};
  uint32_t dline = (uint32_t(start_dline_hi_) << 16) | start_dline_lo_;
  return Pos{pos_.line > dline ? pos_.line - dline : 1, start_column_};
}

void Value::set_span(Pos start, Pos end) {
  pos_ = end;
  uint32_t dline = end.line >= start.line ? end.line - start.line : 0;
  if (dline > 0xFFFFFF) dline = 0xFFFFFF;
  start_dline_hi_ = uint8_t(dline >> 16);
  start_dline_lo_ = uint16_t(dline & 0xFFFF);
  start_column_ = start.column;
}

bool Value::as_bool() const { assert(kind_ == Kind::Bool); return u_.b; }
int64_t Value::as_int() const { assert(kind_ == Kind::Int); return u_.i; }
uint64_t Value::as_uint() const { assert(kind_ == Kind::UInt); return u_.u; }
double Value::as_double() const { assert(kind_ == Kind::Double); return u_.d; }
const std::string& Value::as_string() const { assert(kind_ == Kind::String); return *u_.s; }
std::string& Value::as_string() { assert(kind_ == Kind::String); return *u_.s; }
const Array& Value::as_array() const { assert(kind_ == Kind::Array); return *u_.a; }
Array& Value::as_array() { assert(kind_ == Kind::Array); return *u_.a; }
const Object& Value::as_object() const { assert(kind_ == Kind::Object); return *u_.o; }
Object& Value::as_object() { assert(kind_ == Kind::Object); return *u_.o; }

const Value* Value::find(std::string_view key) const {
  return kind_ == Kind::Object ? u_.o->find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.u_.b == b.u_.b;
    case Kind::Int: return a.u_.i == b.u_.i;
    case Kind::UInt: return a.u_.u == b.u_.u;
    case Kind::Double: return a.u_.d == b.u_.d;
    case Kind::String: return *a.u_.s == *b.u_.s;
    case Kind::Array: return *a.u_.a == *b.u_.a;
    case Kind::Object: return *a.u_.o == *b.u_.o;
  }
  return false;
}

}  // namespace fh::common::json
