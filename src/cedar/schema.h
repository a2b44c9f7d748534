// Schemas read from the JSON schema format: namespaces, entity types with attribute shapes,
// parents and tags, common types, and actions with their groups and appliesTo.
//
// A Schema is immutable after from_json and cheap to copy (shared state); safe to share between
// threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cedar/value.h"
#include "common/json.h"
#include "cedar/error.h"
#include "common/result.h"

namespace fh::cedar {

// A resolved type (common types are already substituted).
struct SchemaType {
  enum class Kind : uint8_t { String, Long, Bool, Set, Record, Entity, Extension };
  struct Attr {
    std::shared_ptr<const SchemaType> type;
    bool required = true;
  };
  Kind kind = Kind::String;
  std::shared_ptr<const SchemaType> element;  // Set
  std::map<std::string, Attr> attributes;     // Record (byte order of names)
  std::string name;                           // Entity: type path; Extension: extension name

  // Text of the type for messages ("Long", "Set<String>", "User", "decimal", "{a: Long}").
  std::string to_string() const;
};

struct EntityTypeDecl {
  EntityTypeName name;
  std::vector<EntityTypeName> member_of;  // allowed direct parent types
  std::shared_ptr<const SchemaType> shape;  // a Record type (empty when absent)
  std::shared_ptr<const SchemaType> tags;   // nullptr: tags not allowed
  std::optional<std::vector<std::string>> enum_ids;  // enumerated entity type
};

struct ActionDecl {
  EntityUid uid;
  std::vector<EntityUid> member_of;
  bool has_applies_to = false;
  std::vector<EntityTypeName> principal_types;
  std::vector<EntityTypeName> resource_types;
  std::shared_ptr<const SchemaType> context;  // a Record type (empty when absent)
};

// Limits of the schema reader, which bound its recursion: a type nests at most MAX_TYPE_DEPTH
// Set and Record levels below it, and at most MAX_TYPE_NESTING types are read within one another,
// the types of a chain of common types included. Deeper types fail with "type nested too deeply".
inline constexpr int MAX_TYPE_DEPTH = 64;
inline constexpr int MAX_TYPE_NESTING = 256;

class Schema {
 public:
  // Reads the JSON schema format. Refuses, with an Error of kind Schema naming the offending place: unknown
  // keys, malformed names, unknown types, cyclic common types, undeclared parents/actions,
  // shadowing of empty-namespace names.
  static common::Expected<Schema, Error> from_json(const common::json::Value& json);

  const EntityTypeDecl* entity_type(const EntityTypeName& name) const;
  const ActionDecl* action(const EntityUid& uid) const;
  // Declarations in a stable order (sorted by name / uid).
  std::vector<const EntityTypeDecl*> entity_types() const;
  std::vector<const ActionDecl*> actions() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace fh::cedar
