// Entities (uid, attributes, parents, tags), the entity collection, and the JSON forms of
// entities, attribute values and contexts.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cedar/schema.h"
#include "cedar/value.h"
#include "common/json.h"
#include "cedar/error.h"
#include "common/result.h"

namespace fh::cedar {

class Entity {
 public:
  Entity() = default;
  // A later duplicate key in attrs or tags replaces the earlier one.
  explicit Entity(EntityUid uid, std::vector<std::pair<std::string, Value>> attrs = {},
                  std::vector<EntityUid> parents = {},
                  std::vector<std::pair<std::string, Value>> tags = {});

  // An entity without parents or tags whose attributes are the record `attrs`.
  static Entity with_record(EntityUid uid, Value attrs);

  const EntityUid& uid() const { return uid_; }
  // A record value holding the attributes.
  const Value& attrs() const { return attrs_; }
  const Value& tags() const { return tags_; }
  const std::vector<EntityUid>& parents() const { return parents_; }

 private:
  struct RecordTag {};
  Entity(RecordTag, EntityUid uid, Value attrs) : uid_(std::move(uid)), attrs_(std::move(attrs)) {}

  EntityUid uid_;
  Value attrs_ = Value::empty_record();
  std::vector<EntityUid> parents_;
  Value tags_ = Value::empty_record();
};

// An immutable collection of entities with the transitive closure of the parent relation
// computed once. A cycle in the parent relation is refused. Parents need not be present in the
// collection.
class Entities {
 public:
  Entities() = default;

  // Identical entries for one uid count once; conflicting ones are refused. With a schema, every
  // entity must conform to it (declared type, closed attribute shape with required attributes and
  // matching types, allowed parent types, tags, enumerated ids), and the schema's actions are added
  // with their groups as parents; an action given here too must have no attributes or tags and,
  // closed over the given entities, the ancestors its declaration gives it. Refusals are Errors of
  // kind Entity.
  static common::Expected<Entities, Error> create(std::vector<Entity> entities,
                                                  const Schema* schema = nullptr);
  // The same collection as create(entities, &schema), with the schema's action entities shared
  // from `actions` (made once by schema_actions(schema) for this same schema) instead of rebuilt:
  // the same checks, messages, members and answers, at the cost of the given entities only.
  static common::Expected<Entities, Error> create(std::vector<Entity> entities, const Schema& schema,
                                                  const Entities& actions);
  // create({principal, resource}, schema, actions), without a vector on the usual path.
  static common::Expected<Entities, Error> create_for_request(Entity principal, Entity resource,
                                                              const Schema& schema, const Entities& actions);
  // The schema's action entities with their groups as parents and the closure computed; the
  // `actions` argument of create above. Immutable and safe to share between threads.
  static Entities schema_actions(const Schema& schema);

  // nullptr when absent.
  const Entity* find(const EntityUid& uid) const;
  // True iff `ancestor` is a (transitive) ancestor of `uid`; false for an absent uid.
  bool is_ancestor(const EntityUid& uid, const EntityUid& ancestor) const;
  // All (transitive) ancestors of `uid` in ascending order, or nullptr for an absent uid. Valid
  // as long as this collection lives.
  const std::vector<EntityUid>* ancestors_of(const EntityUid& uid) const;
  // find() and ancestors_of() in one lookup.
  const Entity* find(const EntityUid& uid, const std::vector<EntityUid>*& ancestors) const;
  size_t size() const { return own_count_ + (entries_ ? entries_->size() : 0) + shared_count_; }
  // Whether this collection shares the action entries of `actions` (it was made by create or
  // create_for_request with them). A collection keeps what it shares alive, so the answer cannot
  // be true for another schema's actions that took the place of these.
  bool shares_actions_of(const Entities& actions) const { return shared_ != nullptr && shared_ == actions.entries_; }

 private:
  struct Entry {
    Entity entity;
    std::vector<EntityUid> ancestors;  // sorted, unique
  };
  using Map = std::unordered_map<EntityUid, Entry, EntityUidHash>;
  const Entry* find_entry(const EntityUid& uid) const;
  // create(entities, schema, actions) for a request's usual few entities without parents, moved
  // into `out` (an empty collection); false, with `out` and the entities untouched, when they need
  // the general path (more of them, parents, a given action, an entity that an action names as a
  // parent).
  static bool create_in_place(std::span<Entity* const> entities, const Schema& schema, const Entities& actions,
                              Entities& out);

  // A request's own entities (at most two, without parents), held in place and scanned first: a
  // request's collection then needs no map and no hashing of its uids.
  static constexpr size_t IN_PLACE = 2;
  std::array<std::optional<Entry>, IN_PLACE> own_;
  uint8_t own_count_ = 0;
  std::shared_ptr<const Map> entries_;
  // Entries shared with other collections (the schema's actions), looked up after entries_; those
  // that entries_ also holds are hidden by it.
  std::shared_ptr<const Map> shared_;
  size_t shared_count_ = 0;  // the entries of shared_ not hidden by entries_
  // Uids that entries of this collection name as parents without holding them.
  std::shared_ptr<const std::vector<EntityUid>> unheld_parents_;
};

// The request context: a record.
class Context {
 public:
  Context() : record_(Value::empty_record()) {}
  // Requires a record value.
  explicit Context(Value record) : record_(std::move(record)) {}
  // Read from `json` on first use (see context_from_json_deferred); `json` outlives the context.
  explicit Context(const common::json::Value* json) : json_(json) {}
  const Value& value() const {
    if (!record_) record_ = read_deferred();
    return *record_;
  }

 private:
  Value read_deferred() const;

  const common::json::Value* json_ = nullptr;
  // Filled once per request on a single thread, like the rest of a request's state.
  mutable std::optional<Value> record_;
};

// The readers of JSON values (value_from_json, contexts, entity attributes and tags) refuse a
// value with containers nested deeper than this below the value read ("value nested too deeply"),
// which bounds their recursion.
inline constexpr int MAX_VALUE_DEPTH = 128;

// Reads a value from the JSON value format: strings, integers (64-bit), booleans, arrays (sets),
// objects (records) and the escapes {"__entity": {"type", "id"}} and {"__extn": {"fn", "arg"}} or
// {"__extn": {"fn", "args": [...]}} (an extension function or method on nested values).
// With `expected` (from a schema) the implicit forms are accepted too and the value is checked
// against the type. JSON null, fractional numbers and integers outside 64 bits are refused (kind Value).
common::Expected<Value, Error> value_from_json(const common::json::Value& json,
                                               const SchemaType* expected = nullptr);

// Checks that `v` has the schema type `t`: exact primitive kinds, set elements, closed records with
// their required attributes, entity types and extension types; with `schema`, enumerated entity
// ids too. The Error (kind Value) names the first mismatch.
common::Expected<void, Error> check_value_type(const Value& v, const SchemaType& t,
                                               const Schema* schema = nullptr);

// A context from a JSON object. With a schema and an action, the context is read against the
// action's declared context type (implicit forms allowed, conformance checked). Refusals are
// Errors of kind Context.
common::Expected<Context, Error> context_from_json(const common::json::Value& json,
                                                   const Schema* schema = nullptr,
                                                   const EntityUid* action = nullptr);

// The same context without a schema, read only when a policy first reads it: most requests reach
// no condition that does. A JSON value the reading could refuse is read here at once, so a bad
// context fails here with context_from_json's message. `json` must outlive the context and every
// value taken from it: the context's strings point into it.
common::Expected<Context, Error> context_from_json_deferred(const common::json::Value& json);

// An entity uid from {"type": "T", "id": "I"} or {"__entity": {...}}; the type must be a
// normalized entity type name. Refusals are Errors of kind Entity.
common::Expected<EntityUid, Error> entity_uid_from_json(const common::json::Value& json);

// Entities from the entity JSON format: an array of {"uid", "attrs", "parents", "tags"}. With a
// schema, attribute values are read against the declared types and the collection is checked as
// Entities::create does.
common::Expected<Entities, Error> entities_from_json(const common::json::Value& json,
                                                     const Schema* schema = nullptr);

}  // namespace fh::cedar
