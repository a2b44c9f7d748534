// Values of the policy language: booleans, 64-bit integers ("longs"), strings, entity
// references, sets, records and extension values (decimal, ipaddr, datetime, duration).
//
// A Value is a small tagged handle: booleans and longs are held inline, everything else behind a
// shared pointer to an immutable payload, so copying a Value never copies its contents. Values
// are immutable and safe to share between threads.
#pragma once

#include <compare>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cedar/ext_datetime.h"
#include "cedar/ext_decimal.h"
#include "cedar/ext_ipaddr.h"
#include "cedar/error.h"
#include "common/result.h"

namespace fh::cedar {

namespace detail {
// Byte equality of two equally long runs, without a library call for the short ones that names,
// ids and attribute keys usually are (overlapping word loads cover every length up to 16).
inline bool same_bytes(const char* a, const char* b, size_t n) {
  auto load8 = [](const char* p) { uint64_t v; std::memcpy(&v, p, 8); return v; };
  auto load4 = [](const char* p) { uint32_t v; std::memcpy(&v, p, 4); return v; };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
inline bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}
}  // namespace detail

// An entity type path in normalized text form: identifiers joined by "::" ("User", "NS::Doc").
class EntityTypeName {
 public:
  EntityTypeName() = default;
  // Trusts `normalized` to be a valid path; use parse_entity_type_name for untrusted text.
  explicit EntityTypeName(std::string normalized) : name_(std::move(normalized)) {}

  const std::string& str() const { return name_; }
  // The last path component ("Doc" of "NS::Doc").
  std::string_view basename() const;
  // Everything before the last "::", empty for an unqualified name.
  std::string_view namespace_part() const;

  friend bool operator==(const EntityTypeName& a, const EntityTypeName& b) {
    return detail::same_text(a.name_, b.name_);
  }
  friend auto operator<=>(const EntityTypeName&, const EntityTypeName&) = default;

 private:
  std::string name_;
};

// Parses an entity type name: an identifier, or identifiers joined by "::", with no whitespace,
// comments or reserved words ("true", "if", "in", "__cedar", ...). Fails with an Error of kind Name.
common::Expected<EntityTypeName, Error> parse_entity_type_name(std::string_view text);

// An entity reference: type path plus entity id (any string, taken verbatim).
struct EntityUid {
  EntityTypeName type;
  std::string id;

  friend bool operator==(const EntityUid& a, const EntityUid& b) {
    return detail::same_text(a.id, b.id) && a.type == b.type;
  }
  friend auto operator<=>(const EntityUid&, const EntityUid&) = default;
  // Policy-text form: Type::"id" with the id escaped.
  std::string to_string() const;
};

struct EntityUidHash {
  size_t operator()(const EntityUid& uid) const noexcept;
  // The same hash from the hash of the uid's type name (std::hash of its text) and its id.
  static size_t of(size_t type_hash, std::string_view id) noexcept;
};

// The four extension types, one closed set.
using ExtensionValue = std::variant<Decimal, IpAddr, DateTime, Duration>;

enum class ValueKind : uint8_t { Bool, Long, String, Entity, Set, Record, Extension };

class Value;
// Set payload: elements in canonical order (see compare), no duplicates.
using SetElems = std::vector<Value>;
// Record payload: entries sorted by key in byte order, keys unique.
using RecordEntries = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  Value() : rep_(false) {}
  Value(bool b) : rep_(b) {}
  Value(int v) : rep_(int64_t{v}) {}
  Value(long v) : rep_(int64_t{v}) {}
  Value(long long v) : rep_(int64_t{v}) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s);
  Value(EntityUid uid);
  Value(ExtensionValue ext);

  // A set of the given elements; duplicates collapse.
  static Value set(std::vector<Value> elems);
  static Value string_set(const std::vector<std::string>& elems);
  // A record; when a key is given twice the later value is kept.
  static Value record(std::vector<std::pair<std::string, Value>> entries);
  // A record of entries already sorted by key in byte order, each key once (the caller vouches).
  static Value sorted_record(RecordEntries entries);
  // An empty record.
  static Value empty_record();
  // An entity reference that does not own `uid`: the uid must outlive the value and every copy
  // of it. Lets the evaluator bind the request's uids without copying them per request.
  static Value entity_ref(const EntityUid& uid);
  // A string that does not own `s`, on the same terms as entity_ref.
  static Value string_ref(const std::string& s);

  ValueKind kind() const { return static_cast<ValueKind>(rep_.index()); }
  bool is_bool() const { return kind() == ValueKind::Bool; }
  bool is_long() const { return kind() == ValueKind::Long; }
  bool is_string() const { return kind() == ValueKind::String; }
  bool is_entity() const { return kind() == ValueKind::Entity; }
  bool is_set() const { return kind() == ValueKind::Set; }
  bool is_record() const { return kind() == ValueKind::Record; }
  bool is_extension() const { return kind() == ValueKind::Extension; }

  // Accessors require the matching kind (checked with is_*).
  bool as_bool() const { return std::get<0>(rep_); }
  int64_t as_long() const { return std::get<1>(rep_); }
  const std::string& as_string() const { return *std::get<2>(rep_); }
  const EntityUid& as_entity() const { return *std::get<3>(rep_); }
  const SetElems& as_set() const { return *std::get<4>(rep_); }
  const RecordEntries& as_record() const { return *std::get<5>(rep_); }
  const ExtensionValue& as_extension() const { return *std::get<6>(rep_); }

  // Record lookup; nullptr when absent (requires is_record()).
  const Value* record_find(std::string_view key) const;
  // Set membership by language equality (requires is_set()).
  bool set_contains(const Value& v) const;

  // Language equality: same kind and same value; sets ignore order and duplicates.
  friend bool operator==(const Value& a, const Value& b);
  // A total order used to keep sets canonical (kind first, then value).
  friend std::strong_ordering compare(const Value& a, const Value& b);

  // Readable form for diagnostics and test output (policy-literal like: 1, "a", [1, 2],
  // {"k": true}, User::"x", decimal("1.5")).
  std::string to_string() const;

  // Name of a kind for messages: "bool", "long", "string", "entity", "set", "record",
  // "extension value"; extension values report their type ("decimal", "ipaddr", ...).
  std::string type_name() const;

 private:
  struct SetTag {};
  struct RecordTag {};
  using Rep = std::variant<bool, int64_t, std::shared_ptr<const std::string>,
                           std::shared_ptr<const EntityUid>, std::shared_ptr<const SetElems>,
                           std::shared_ptr<const RecordEntries>,
                           std::shared_ptr<const ExtensionValue>>;
  explicit Value(Rep rep) : rep_(std::move(rep)) {}
  Rep rep_;
};

std::strong_ordering compare(const Value& a, const Value& b);

// Extension type name as the schema writes it: "decimal", "ipaddr", "datetime", "duration".
const char* extension_type_name(const ExtensionValue& ext);

}  // namespace fh::cedar
