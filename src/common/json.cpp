#include "common/json.h"

#include <cassert>
#include <cstddef>
#include <new>
#include <functional>

#include "common/per_thread.h"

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

struct Object::Index {
  // Open addressing with linear probing over entry indices. Under a key held more than once, the
  // slot names the last entry.
  std::vector<uint32_t> slots;
  size_t tombstones = 0;
  // Whether the index met a key twice (entries appended with push_back).
  bool has_duplicates = false;

  // Returns the slot holding key, or the first free slot (EMPTY) where it would go.
  size_t probe(const std::vector<Entry>& entries, std::string_view key, size_t h, bool* found) const {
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

  void build(const std::vector<Entry>& entries) {
    tombstones = 0;
    has_duplicates = false;
    size_t cap = 64;
    while (cap < entries.size() * 2) cap *= 2;
    slots.assign(cap, EMPTY_SLOT);
    for (size_t i = 0; i < entries.size(); ++i) index_entry(entries, i);
  }

  // Points the key of entries[i] at i (later entries win).
  void index_entry(const std::vector<Entry>& entries, size_t i) {
    bool found = false;
    size_t s = probe(entries, entries[i].key, hash_key(entries[i].key), &found);
    if (found) has_duplicates = true;
    else if (slots[s] == DELETED_SLOT) --tombstones;
    slots[s] = uint32_t(i);
  }
};

// Builds the index when the object has grown past the linear limit, drops it when it has shrunk
// back.
void Object::reindex() {
  if (entries_.size() <= LINEAR_LIMIT) {
    index_.reset();
    return;
  }
  if (!index_) index_ = std::make_unique<Index>();
  index_->build(entries_);
}

// Call after appending entries_.back().
void Object::after_append() {
  if (!index_) {
    if (entries_.size() > LINEAR_LIMIT) reindex();
    return;
  }
  if ((entries_.size() + index_->tombstones) * 2 > index_->slots.size()) {
    reindex();
    return;
  }
  index_->index_entry(entries_, entries_.size() - 1);
}

long Object::find_index(std::string_view key) const {
  if (!index_) {
    const Entry* es = entries_.data();
    for (size_t i = entries_.size(); i-- > 0;)
      if (same_key(es[i].key, key)) return long(i);
    return -1;
  }
  bool found = false;
  size_t s = index_->probe(entries_, key, hash_key(key), &found);
  return found ? long(index_->slots[s]) : -1;
}

Object::Object() noexcept = default;
Object::Object(std::vector<Entry> entries) : entries_(std::move(entries)) {
  if (entries_.size() > LINEAR_LIMIT) reindex();
}
Object::Object(const Object& other)
    : entries_(other.entries_), index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

const Value* Object::find(std::string_view key) const {
  long i = find_index(key);
  return i < 0 ? nullptr : &entries_[size_t(i)].value;
}
Value* Object::find(std::string_view key) {
  long i = find_index(key);
  return i < 0 ? nullptr : &entries_[size_t(i)].value;
}

Value& Object::insert_or_replace(std::string key, Value value) {
  long i = find_index(key);
  if (i >= 0) {
    Value& slot = entries_[size_t(i)].value;
    slot = std::move(value);
    return slot;
  }
  return append(std::move(key), std::move(value), Pos{});
}

bool Object::swap_remove(std::string_view key) {
  long found = find_index(key);
  if (found < 0) return false;
  const size_t i = size_t(found);
  const size_t last = entries_.size() - 1;
  if (!index_) {
    if (i != last) entries_[i] = std::move(entries_[last]);
    entries_.pop_back();
    return true;
  }
  Index& ix = *index_;
  // With duplicate keys the index is rebuilt so that it names the entries that remain.
  if (ix.has_duplicates) {
    if (i != last) entries_[i] = std::move(entries_[last]);
    entries_.pop_back();
    reindex();
    return true;
  }
  bool hit = false;
  size_t s = ix.probe(entries_, key, hash_key(key), &hit);
  ix.slots[s] = DELETED_SLOT;
  ++ix.tombstones;
  if (i != last) {
    // Look the moving key up while its entry still holds it.
    size_t t = ix.probe(entries_, entries_[last].key, hash_key(entries_[last].key), &hit);
    assert(hit && ix.slots[t] == last);
    ix.slots[t] = uint32_t(i);
    entries_[i] = std::move(entries_[last]);
  }
  entries_.pop_back();
  if (entries_.size() <= LINEAR_LIMIT) reindex();
  return true;
}

void Object::reserve(size_t n) { entries_.reserve(n); }

Value& Object::push_back(std::string key, Value value, Pos key_pos) {
  return append(std::move(key), std::move(value), key_pos);
}

Value& Object::append(std::string&& key, Value&& value, Pos key_pos) {
  if (entries_.capacity() == 0) entries_.reserve(4);
  entries_.push_back(Entry{std::move(key), std::move(value), key_pos});
  after_append();
  return entries_.back().value;
}

const Object::Entry& Object::at(size_t i) const { return entries_.at(i); }
Object::Entry& Object::at(size_t i) { return entries_.at(i); }

bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Object::Entry& x = a.entries_[i];
    const Object::Entry& y = b.entries_[i];
    if (x.key != y.key || !(x.value == y.value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Value

namespace {

// The heap blocks of strings, arrays and objects (one size for all three) are kept on a short
// per-thread free list: a request's values are made and dropped together, dozens at a time, and
// the list spares the allocator that churn. Sanitizer builds use the allocator directly, so that
// a use after free is still caught.
constexpr size_t BOX_SIZE = 32;
static_assert(sizeof(std::string) <= BOX_SIZE && sizeof(Array) <= BOX_SIZE && sizeof(Object) <= BOX_SIZE);
static_assert(alignof(std::string) <= alignof(std::max_align_t) && alignof(Object) <= alignof(std::max_align_t));

#if FH_KEEP_FREED_MEMORY
// Freed boxes kept for reuse on their thread, and freed when it exits.
struct BoxCache {
  static constexpr size_t KEEP = 256;
  void* head = nullptr;
  // A cache made after the thread's scratch was dropped (for a value a later destructor frees)
  // keeps nothing, as nothing would free it.
  size_t count = detail::thread_scratch_dropped() ? KEEP : 0;
  ~BoxCache() {
    while (head) {
      void* next = *static_cast<void**>(head);
      ::operator delete(head);
      head = next;
    }
  }
};

void* box_alloc() {
  BoxCache& c = PerThread<BoxCache>::get();
  if (void* p = c.head) {
    c.head = *static_cast<void**>(p);
    --c.count;
    return p;
  }
  return ::operator new(BOX_SIZE);
}

// Called from destructors: never makes the cache (a value made on another thread may be freed
// on one that has none), so that freeing cannot fail.
void box_free(void* p) {
  BoxCache* c = PerThread<BoxCache>::existing();
  if (c != nullptr && c->count < BoxCache::KEEP) {
    *static_cast<void**>(p) = c->head;
    c->head = p;
    ++c->count;
    return;
  }
  ::operator delete(p);
}
#else
void* box_alloc() { return ::operator new(BOX_SIZE); }
void box_free(void* p) { ::operator delete(p); }
#endif

template <class T, class... A>
T* box_new(A&&... args) {
  void* p = box_alloc();
  try {
    return ::new (p) T(std::forward<A>(args)...);
  } catch (...) {
    box_free(p);
    throw;
  }
}

template <class T>
void box_delete(T* p) {
  p->~T();
  box_free(p);
}

}  // namespace

Value::Value(std::string_view s) : kind_(Kind::String) { u_.s = box_new<std::string>(s); }
Value::Value(std::string s) : kind_(Kind::String) { u_.s = box_new<std::string>(std::move(s)); }
Value::Value(Array a) : kind_(Kind::Array) { u_.a = box_new<Array>(std::move(a)); }
Value::Value(Object o) : kind_(Kind::Object) { u_.o = box_new<Object>(std::move(o)); }

Value::Value(const Value& other) { copy_from(other); }
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value tmp(other);  // other may live inside *this
    destroy();
    move_from(tmp);
  }
  return *this;
}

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
    case Kind::String: box_delete(u_.s); break;
    case Kind::Array: box_delete(u_.a); break;
    case Kind::Object: box_delete(u_.o); break;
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
    case Kind::String: u_.s = box_new<std::string>(*other.u_.s); break;
    case Kind::Array: u_.a = box_new<Array>(*other.u_.a); break;
    case Kind::Object: u_.o = box_new<Object>(*other.u_.o); break;
    default: u_ = other.u_; break;
  }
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

bool take_footprint(const Value& v, size_t& budget) {
  // A string, array or object lives in a box of its own.
  size_t own = sizeof(Value);
  if (v.is_string() || v.is_array() || v.is_object()) own += BOX_SIZE;
  if (v.is_string()) own += v.as_string().size();
  if (own > budget) return false;
  budget -= own;
  if (v.is_array()) {
    for (const Value& x : v.as_array()) {
      if (!take_footprint(x, budget)) return false;
    }
  } else if (v.is_object()) {
    for (const Object::Entry& e : v.as_object()) {
      // The entry's own bytes beside its value's, and its key's text.
      const size_t entry = sizeof(Object::Entry) - sizeof(Value) + e.key.size();
      if (entry > budget) return false;
      budget -= entry;
      if (!take_footprint(e.value, budget)) return false;
    }
  }
  return true;
}

size_t footprint(const Value& v) {
  size_t budget = SIZE_MAX;
  take_footprint(v, budget);
  return SIZE_MAX - budget;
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
