// Turning a request's principal or resource into a Cedar entity: a fixed table per entity type
// maps top-level keys of a flat JSON object (the attribute source) to attributes, with kinds and
// defaults. Entities built here have no parents. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "apdp/error/result.h"
#include "cedar/entities.h"
#include "common/json.h"

namespace fh::apdp {

// The authority class of an agent whose attributes give none.
inline constexpr std::string_view DEFAULT_AUTHORITY_CLASS = "Constrained";

// A literal attribute value: text, long, boolean or set of text (elements in source order,
// duplicates kept; the set collapses them).
using AttrValue = std::variant<std::string, int64_t, bool, std::vector<std::string>>;
using AttributeMap = std::unordered_map<std::string, AttrValue>;

// The JSON strings among `elements`, in order, duplicates included; other kinds are skipped.
std::vector<std::string> string_set_expr(const common::json::Array& elements);

// The attributes of an entity of type `type_name` (compared byte for byte; unlisted types get
// only "tenant_id") built from the top-level keys of `source`. A key whose value has another kind
// than the attribute counts as absent. Never fails.
AttributeMap entity_attributes(std::string_view type_name, std::string_view entity_id,
                               const common::json::Value& source);

struct AttributeRow;

// What an entity is built from: its type and id, and the value of its attribute source under each
// key its type's table reads (nullptr where absent, or for a source that is not an object). Views:
// the names and the source must outlive it. Entities built from equal such inputs are equal.
class EntitySource {
 public:
  // The most keys a type's table reads.
  static constexpr size_t MOST_KEYS = 16;

  EntitySource(std::string_view entity_id, std::string_view type_name, const common::json::Value& source);

  std::string_view id() const { return id_; }
  std::string_view type_name() const { return type_name_; }
  size_t size() const { return count_; }
  const common::json::Value* value(size_t i) const { return values_[i]; }

 private:
  friend Result<cedar::Entity> build_entity(const EntitySource& source, bool borrow);
  std::string_view id_;
  std::string_view type_name_;
  const AttributeRow* rows_;
  uint8_t count_;
  bool named_;  // the type is one a table names, a valid type name as it stands
  std::array<const common::json::Value*, MOST_KEYS> values_;
};

// The entity built from `source`, as build_entity below makes it; with `borrow`, as
// build_entity_borrowing makes it.
Result<cedar::Entity> build_entity(const EntitySource& source, bool borrow);

// The entity type_name::"entity_id" with the attributes of entity_attributes and no parents.
// Fails with ApdpError::CedarEntityCreation "Invalid entity type '{}': {}" when the type name
// does not parse.
Result<cedar::Entity> build_entity(std::string_view entity_id, std::string_view type_name,
                                   const common::json::Value& source);
// The same entity with its string attributes not copied but pointing into `source`, which must
// outlive the entity and every value taken from it (one request's evaluation).
Result<cedar::Entity> build_entity_borrowing(std::string_view entity_id, std::string_view type_name,
                                             const common::json::Value& source);

// A Cedar value for an attribute value.
cedar::Value to_cedar_value(const AttrValue& v);

}  // namespace fh::apdp
