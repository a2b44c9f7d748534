// Entities, the entity collection with schema conformance, and the JSON value format.
//
// Decisions on points the formats leave open:
// - A cycle in the parent relation (an entity among its own ancestors) refuses the collection.
// - In the entity JSON format "uid", "attrs" and "parents" are required and "tags" is optional;
//   other keys are refused.
// - JSON null, numbers with a fraction or exponent, and integers outside the signed 64-bit range
//   are refused.
// - Without a schema, an object {"type": ..., "id": ...} in attribute data is an ordinary record;
//   only the "__entity" escape makes an entity reference.
// - Record shapes are closed at every depth: an undeclared attribute in a nested record is
//   refused like one at the top.
// - An object is an escape only in the escape's shape: {"__entity": {"type": <string>, "id":
//   <string>}} or {"__extn": {"fn": <string>, "arg": <value>}} / {..., "args": [<value>, ...]}, as
//   the only key, with other keys beside those ignored; any other object, "__entity" or "__extn"
//   key or not, is an ordinary record.
#include "cedar/entities.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "cedar/evaluator.h"
#include "cedar/extensions.h"
#include "common/per_thread.h"
#include "common/scratch.h"
#include "common/stack.h"

namespace fh::cedar {

using common::json::Object;
using JsonValue = common::json::Value;

Entity::Entity(EntityUid uid, std::vector<std::pair<std::string, Value>> attrs,
               std::vector<EntityUid> parents, std::vector<std::pair<std::string, Value>> tags)
    : uid_(std::move(uid)),
      attrs_(Value::record(std::move(attrs))),
      parents_(std::move(parents)),
      tags_(Value::record(std::move(tags))) {}

Entity Entity::with_record(EntityUid uid, Value attrs) {
  return Entity(RecordTag{}, std::move(uid), std::move(attrs));
}

namespace {

struct Failure {
  std::string message;
};
[[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

// Where a JSON value sits ("context.addr.zip"), rendered only when a message needs it, so that
// reading does not build a string per value.
struct Path {
  explicit Path(std::string_view root) : root(root) {}
  Path(const Path* parent, std::string_view key) : parent(parent), key(key) {}
  std::string_view root;
  const Path* parent = nullptr;
  std::string_view key;
  std::string str() const {
    if (!parent) return std::string(root);
    return parent->str() + "." + std::string(key);
  }
};

bool enum_allows(const Schema& schema, const EntityUid& uid) {
  const EntityTypeDecl* d = schema.entity_type(uid.type);
  if (!d || !d->enum_ids) return true;
  return std::find(d->enum_ids->begin(), d->enum_ids->end(), uid.id) != d->enum_ids->end();
}

// Where a checked value sits ("value", "entity `User::\"a\"`, attribute `age`"), rendered only
// when a message needs it, so that a successful check builds no text.
struct Where {
  Where(const char* text) : text(text) {}
  explicit Where(const EntityUid* entity) : entity(entity) {}
  Where(const Where* parent, std::string_view label, std::string_view name)
      : parent(parent), label(label), name(name) {}
  std::string str() const {
    if (parent) return fmt::format("{}, {} `{}`", parent->str(), label, name);
    if (entity) return fmt::format("entity `{}`", entity->to_string());
    return std::string(text);
  }
  std::string_view text;
  const EntityUid* entity = nullptr;
  const Where* parent = nullptr;
  std::string_view label;
  std::string_view name;
};

// Checks that v has type t; `where` names the place for messages. Recurses with the nesting of v:
// a walk starts under common::with_call_stack, as do those of read_value and reads_plainly.
void conform(const Value& v, const SchemaType& t, const Schema* schema, const Where& where) {
  auto mismatch = [&]() {
    fail(fmt::format("{}: type mismatch: value {} does not have the expected type {}", where.str(),
                     v.to_string(), t.to_string()));
  };
  switch (t.kind) {
    case SchemaType::Kind::String: if (!v.is_string()) mismatch(); return;
    case SchemaType::Kind::Long: if (!v.is_long()) mismatch(); return;
    case SchemaType::Kind::Bool: if (!v.is_bool()) mismatch(); return;
    case SchemaType::Kind::Set:
      if (!v.is_set()) mismatch();
      for (const auto& e : v.as_set()) conform(e, *t.element, schema, where);
      return;
    case SchemaType::Kind::Record: {
      if (!v.is_record()) mismatch();
      // Declared attributes and record entries are both sorted by name in byte order: one merged
      // walk finds each declared attribute's value and the first undeclared entry, which is
      // reported after the declared attributes, as a lookup per name would.
      const RecordEntries& entries = v.as_record();
      auto it = entries.begin();
      const std::string* undeclared = nullptr;
      for (const auto& [k, a] : t.attributes) {
        // The usual entry is the declared one: a byte test settles it before any ordering compare.
        for (; it != entries.end() && !detail::same_text(it->first, k) && it->first < k; ++it) {
          if (!undeclared) undeclared = &it->first;
        }
        if (it == entries.end() || !detail::same_text(it->first, k)) {
          if (a.required) fail(fmt::format("{}: missing required attribute `{}`", where.str(), k));
          continue;
        }
        conform(it->second, *a.type, schema, Where(&where, "attribute", k));
        ++it;
      }
      if (!undeclared && it != entries.end()) undeclared = &it->first;
      if (undeclared) fail(fmt::format("{}: unexpected attribute `{}`", where.str(), *undeclared));
      return;
    }
    case SchemaType::Kind::Entity:
      if (!v.is_entity() || v.as_entity().type.str() != t.name) mismatch();
      if (schema && !enum_allows(*schema, v.as_entity())) {
        fail(fmt::format("{}: `{}` is not a member of its enumerated type", where.str(), v.as_entity().to_string()));
      }
      return;
    case SchemaType::Kind::Extension:
      if (!v.is_extension() || t.name != extension_type_name(v.as_extension())) mismatch();
      return;
  }
}

// True for an action the schema declares, whose parents check_given_actions checks later.
bool check_entity(const Entity& e, const Schema& schema) {
  const EntityUid& uid = e.uid();
  const Where where(&uid);
  if (schema.action(uid)) {
    if (!e.attrs().as_record().empty() || !e.tags().as_record().empty()) {
      fail(fmt::format("{}: does not match the action's declaration in the schema", where.str()));
    }
    return true;
  }
  const EntityTypeDecl* d = schema.entity_type(uid.type);
  if (!d) {
    for (const ActionDecl* a : schema.actions()) {
      if (a->uid.type == uid.type) fail(fmt::format("{}: undeclared action", where.str()));
    }
    fail(fmt::format("{}: entity type `{}` is not declared in the schema", where.str(), uid.type.str()));
  }
  if (d->enum_ids) {
    if (!enum_allows(schema, uid)) fail(fmt::format("{}: not a member of its enumerated type", where.str()));
    if (!e.attrs().as_record().empty() || !e.parents().empty() || !e.tags().as_record().empty()) {
      fail(fmt::format("{}: an enumerated entity has no attributes, parents or tags", where.str()));
    }
    return false;
  }
  common::with_call_stack([&] { conform(e.attrs(), *d->shape, &schema, where); });
  for (const auto& p : e.parents()) {
    if (std::find(d->member_of.begin(), d->member_of.end(), p.type) == d->member_of.end()) {
      fail(fmt::format("{}: `{}` is not an allowed parent type of `{}`", where.str(), p.to_string(), uid.type.str()));
    }
    if (!enum_allows(schema, p)) fail(fmt::format("{}: parent `{}` is not a member of its enumerated type", where.str(), p.to_string()));
  }
  if (!e.tags().as_record().empty()) {
    if (!d->tags) fail(fmt::format("{}: entity type `{}` does not allow tags", where.str(), uid.type.str()));
    for (const auto& tag : e.tags().as_record()) {
      common::with_call_stack([&] { conform(tag.second, *d->tags, &schema, Where(&where, "tag", tag.first)); });
    }
  }
  return false;
}

// A key that `o` holds twice, or nullopt.
std::optional<std::string_view> duplicate_key(const Object& o) {
  if (o.size() < 2) return std::nullopt;
  // Every context is checked once per request: objects of the usual size compare their keys
  // pairwise (lengths first), larger ones sort them in a buffer kept per thread. Either way the
  // least duplicated key is the one reported.
  constexpr size_t PAIRWISE = 16;
  if (o.size() <= PAIRWISE) {
    // A key's length and three of its bytes in one word: words that differ settle most pairs.
    std::array<uint64_t, PAIRWISE> prints;
    const Object::Entry* entries = o.begin();
    const size_t n = o.size();
    for (size_t i = 0; i < n; ++i) {
      std::string_view k = entries[i].key;
      prints[i] = k.empty() ? 0
                            : (uint64_t{k.size()} << 24) | (uint64_t{static_cast<uint8_t>(k.front())} << 16) |
                                  (uint64_t{static_cast<uint8_t>(k[k.size() / 2])} << 8) |
                                  static_cast<uint8_t>(k.back());
    }
    std::optional<std::string_view> least;
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (prints[i] != prints[j]) continue;
        std::string_view a = entries[i].key;
        if (detail::same_text(a, entries[j].key) && (!least || a < *least)) least = a;
      }
    }
    return least;
  }
  std::vector<std::string_view>& keys = common::PerThread<std::vector<std::string_view>, struct KeysTag>::get();
  keys.clear();
  for (const auto& e : o) keys.push_back(e.key);
  std::sort(keys.begin(), keys.end());
  auto dup = std::adjacent_find(keys.begin(), keys.end());
  std::optional<std::string_view> least;
  if (dup != keys.end()) least = *dup;
  common::trim_scratch(keys);
  return least;
}

void check_no_duplicate_keys(const Object& o, const Path& where) {
  if (auto dup = duplicate_key(o)) fail(fmt::format("{}: duplicate key `{}`", where.str(), *dup));
}

EntityUid uid_from(const JsonValue& json, const Path& where) {
  const JsonValue* inner = &json;
  // Where a reference is expected, an "__entity" key names it whatever else the object holds.
  if (const JsonValue* escaped = json.is_object() ? json.find("__entity") : nullptr) inner = escaped;
  if (!inner->is_object()) fail(fmt::format("{}: expected an entity reference {{\"type\": ..., \"id\": ...}}", where.str()));
  const Object& o = inner->as_object();
  const JsonValue* type = o.find("type");
  const JsonValue* id = o.find("id");
  if (!type || !id || !type->is_string() || !id->is_string()) {
    fail(fmt::format("{}: expected an entity reference {{\"type\": ..., \"id\": ...}}", where.str()));
  }
  auto name = parse_entity_type_name(type->as_string());
  if (!name) fail(fmt::format("{}: {}", where.str(), name.error().text()));
  return EntityUid{std::move(name).value(), id->as_string()};
}

Value extension_from(std::string_view fn, const JsonValue& arg, const Path& where) {
  const BuiltinInfo* info = all_extensions().function(fn);
  if (!info) fail(fmt::format("{}: unknown extension function `{}`", where.str(), fn));
  if (!arg.is_string()) fail(fmt::format("{}: the argument of `{}` must be a string", where.str(), fn));
  auto v = all_extensions().construct(info->id, arg.as_string());
  if (!v) fail(fmt::format("{}: error in `{}`: {}", where.str(), fn, v.error().text()));
  return std::move(v).value();
}

// With `borrow`, strings point into `json` instead of being copied.
Value read_value(const JsonValue& json, const SchemaType* t, const Path& where, int depth, bool borrow = false);

// The functions an `__extn` escape may call: the constructors and the extension types' methods
// (receiver first), not the set and tag methods.
const BuiltinInfo* escape_function(std::string_view fn) {
  for (const auto& b : all_extensions().all()) {
    if (fn != b.name) continue;
    switch (b.id) {
      case Builtin::Contains: case Builtin::ContainsAll: case Builtin::ContainsAny:
      case Builtin::IsEmpty: case Builtin::HasTag: case Builtin::GetTag:
        return nullptr;
      default:
        return &b;
    }
  }
  return nullptr;
}

// The value of an `__extn` escape whose inner object is `inner`, or nullopt when `inner` does not
// have the escape's shape (the enclosing object is then a record). `arg` wins over `args`. The
// arguments are values themselves (escapes nest) and the call is checked as in a policy: arity,
// argument types, overflow.
std::optional<Value> extn_escape(const JsonValue& inner, const Path& where, int depth) {
  if (!inner.is_object()) return std::nullopt;
  const JsonValue* fn = inner.find("fn");
  const JsonValue* arg = inner.find("arg");
  const JsonValue* args = inner.find("args");
  if (!fn || !fn->is_string() || (!arg && !(args && args->is_array()))) return std::nullopt;
  const BuiltinInfo* info = escape_function(fn->as_string());
  if (!info) fail(fmt::format("{}: unknown extension function `{}`", where.str(), fn->as_string()));
  detail::Expr call;
  call.kind = detail::ExprKind::Call;
  call.builtin = info->id;
  auto add = [&](const JsonValue& a) {
    auto lit = std::make_unique<detail::Expr>();
    lit->lit = read_value(a, nullptr, where, depth + 1);
    call.kids.push_back(std::move(lit));
  };
  if (arg) {
    add(*arg);
  } else {
    for (const auto& a : args->as_array()) add(a);
  }
  static const Entities no_entities;
  const Request no_request;
  detail::Evaluator ev(no_request, no_entities);
  Value out;
  if (!ev.eval(call, out)) fail(fmt::format("{}: error in `{}`: {}", where.str(), info->name, ev.error()));
  return out;
}

bool is_uid_shape(const JsonValue& json) {
  if (!json.is_object()) return false;
  const JsonValue* type = json.find("type");
  const JsonValue* id = json.find("id");
  return type && id && type->is_string() && id->is_string();
}

Value read_value(const JsonValue& json, const SchemaType* t, const Path& where, int depth, bool borrow) {
  if (depth > MAX_VALUE_DEPTH) fail(fmt::format("{}: value nested too deeply", where.str()));
  switch (json.kind()) {
    case common::json::Kind::Null:
      fail(fmt::format("{}: null is not a valid value", where.str()));
    case common::json::Kind::Bool:
      return Value(json.as_bool());
    case common::json::Kind::Int:
      return Value(static_cast<long long>(json.as_int()));
    case common::json::Kind::UInt:
      fail(fmt::format("{}: integer {} is out of the 64-bit signed range", where.str(), json.as_uint()));
    case common::json::Kind::Double:
      fail(fmt::format("{}: number {} is not an integer (floating-point numbers are not supported)", where.str(),
                       json.as_double()));
    case common::json::Kind::String:
      if (t && t->kind == SchemaType::Kind::Extension) {
        return extension_from(t->name == "ipaddr" ? "ip" : t->name, json, where);
      }
      return borrow ? Value::string_ref(json.as_string()) : Value(json.as_string());
    case common::json::Kind::Array: {
      const SchemaType* el = t && t->kind == SchemaType::Kind::Set ? t->element.get() : nullptr;
      std::vector<Value> elems;
      elems.reserve(json.as_array().size());
      for (const auto& e : json.as_array()) elems.push_back(read_value(e, el, where, depth + 1, borrow));
      return Value::set(std::move(elems));
    }
    case common::json::Kind::Object:
      break;
  }
  const Object& o = json.as_object();
  check_no_duplicate_keys(o, where);
  if (o.size() == 1) {
    if (const JsonValue* inner = o.find("__entity"); inner && is_uid_shape(*inner)) return Value(uid_from(*inner, where));
    if (const JsonValue* inner = o.find("__extn")) {
      if (auto v = extn_escape(*inner, where, depth)) return std::move(*v);
    }
    // The retired expression escape stays reserved, so old data fails loudly instead of becoming
    // a record.
    if (o.find("__expr")) fail(fmt::format("{}: the `__expr` escape is not supported", where.str()));
  }
  if (t && t->kind == SchemaType::Kind::Entity) return Value(uid_from(json, where));
  // Where an extension value is expected, the escape's inner object stands for it alone.
  if (t && t->kind == SchemaType::Kind::Extension) {
    if (auto v = extn_escape(json, where, depth)) return std::move(*v);
  }
  std::vector<std::pair<std::string, Value>> entries;
  entries.reserve(o.size());
  for (const auto& e : o) {
    const SchemaType* at = nullptr;
    if (t && t->kind == SchemaType::Kind::Record) {
      auto it = t->attributes.find(e.key);
      if (it != t->attributes.end()) at = it->second.type.get();
    }
    entries.emplace_back(e.key, read_value(e.value, at, Path(&where, e.key), depth + 1, borrow));
  }
  return Value::record(std::move(entries));
}

}  // namespace

namespace {

// Every uid reached from `parents`, sorted: a walk with a visited set, so cycles end.
// `parents_of(uid)` gives the parents of a uid, or nullptr for one that is not held.
template <class ParentsOf>
std::vector<EntityUid> closure_of(const std::vector<EntityUid>& parents, const ParentsOf& parents_of) {
  std::unordered_set<EntityUid, EntityUidHash> seen;
  std::vector<const EntityUid*> stack;
  for (const auto& p : parents) stack.push_back(&p);
  while (!stack.empty()) {
    const EntityUid* u = stack.back();
    stack.pop_back();
    if (!seen.insert(*u).second) continue;
    if (const std::vector<EntityUid>* ps = parents_of(*u)) {
      for (const auto& p : *ps) stack.push_back(&p);
    }
  }
  std::vector<EntityUid> out(seen.begin(), seen.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Fills the ancestors of every entry of `map`, refusing a cycle. Parents are looked up in `map`,
// then in `shared` (entries of `shared` that `map` also holds are hidden by it).
template <class Map>
void close_ancestors(Map& map, const Map* shared) {
  auto parents_of = [&](const EntityUid& u) -> const std::vector<EntityUid>* {
    if (auto it = map.find(u); it != map.end()) return &it->second.entity.parents();
    if (shared) {
      if (auto it = shared->find(u); it != shared->end()) return &it->second.entity.parents();
    }
    return nullptr;
  };
  const EntityUid* in_cycle = nullptr;  // the least, so that the message does not hang on map order
  for (auto& [uid, entry] : map) {
    if (entry.entity.parents().empty()) continue;
    entry.ancestors = closure_of(entry.entity.parents(), parents_of);
    if (std::binary_search(entry.ancestors.begin(), entry.ancestors.end(), uid) && (!in_cycle || uid < *in_cycle)) {
      in_cycle = &uid;
    }
  }
  if (in_cycle) fail(fmt::format("the entity hierarchy has a cycle through `{}`", in_cycle->to_string()));
}

bool same_parents(std::vector<EntityUid> a, std::vector<EntityUid> b) {
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

// Adds `e` to `map`, or checks it against the entry already there: identical entries for one
// entity (equal attributes and tags, the same parents in any order) are one entity, conflicting
// ones refuse the collection. The parents of an action (a type named `Action`, in any namespace)
// must be actions too.
template <class Map>
void insert_entity(Map& map, Entity e) {
  if (e.uid().type.basename() == "Action") {
    for (const auto& p : e.parents()) {
      if (p.type.basename() != "Action") {
        fail(fmt::format("entity `{}`: an action's parent `{}` is not an action", e.uid().to_string(), p.to_string()));
      }
    }
  }
  auto [it, fresh] = map.try_emplace(e.uid());
  if (fresh) {
    it->second.entity = std::move(e);
    return;
  }
  const Entity& held = it->second.entity;
  if (!(held.attrs() == e.attrs()) || !(held.tags() == e.tags()) || !same_parents(held.parents(), e.parents())) {
    fail(fmt::format("duplicate entity entry `{}`", e.uid().to_string()));
  }
}

// An action given in the data must have, closed over the data, the ancestors that the schema
// declares for it, closed over the schema; its direct parents may differ.
template <class Map>
void check_given_actions(const Map& map, const Schema& schema) {
  auto data_parents = [&](const EntityUid& u) -> const std::vector<EntityUid>* {
    auto it = map.find(u);
    return it != map.end() ? &it->second.entity.parents() : nullptr;
  };
  auto declared_parents = [&](const EntityUid& u) -> const std::vector<EntityUid>* {
    const ActionDecl* a = schema.action(u);
    return a ? &a->member_of : nullptr;
  };
  for (const auto& [uid, entry] : map) {
    const ActionDecl* a = schema.action(uid);
    if (!a) continue;
    if (closure_of(entry.entity.parents(), data_parents) != closure_of(a->member_of, declared_parents)) {
      fail(fmt::format("entity `{}`: does not match the action's declaration in the schema", uid.to_string()));
    }
  }
}

}  // namespace

common::Expected<Entities, Error> Entities::create(std::vector<Entity> entities,
                                                   const Schema* schema) {
  try {
    auto map = std::make_shared<Map>();
    map->reserve(entities.size());
    bool given_actions = false;
    for (auto& e : entities) {
      if (schema && check_entity(e, *schema)) given_actions = true;
      insert_entity(*map, std::move(e));
    }
    if (given_actions) check_given_actions(*map, *schema);
    if (schema) {
      for (const ActionDecl* a : schema->actions()) {
        if (!map->count(a->uid)) map->emplace(a->uid, Entry{Entity(a->uid, {}, a->member_of), {}});
      }
    }
    close_ancestors(*map, static_cast<const Map*>(nullptr));
    Entities out;
    out.entries_ = std::move(map);
    return out;
  } catch (const Failure& f) {
    return failure(Error::Kind::Entity, f.message);
  }
}

Entities Entities::schema_actions(const Schema& schema) {
  auto map = std::make_shared<Map>();
  for (const ActionDecl* a : schema.actions()) {
    if (!map->count(a->uid)) map->emplace(a->uid, Entry{Entity(a->uid, {}, a->member_of), {}});
  }
  close_ancestors(*map, static_cast<const Map*>(nullptr));
  auto unheld = std::make_shared<std::vector<EntityUid>>();
  for (const auto& [uid, entry] : *map) {
    for (const auto& p : entry.entity.parents()) {
      if (!map->count(p)) unheld->push_back(p);
    }
  }
  std::sort(unheld->begin(), unheld->end());
  unheld->erase(std::unique(unheld->begin(), unheld->end()), unheld->end());
  Entities out;
  out.entries_ = std::move(map);
  out.unheld_parents_ = std::move(unheld);
  return out;
}

common::Expected<Entities, Error> Entities::create(std::vector<Entity> entities, const Schema& schema,
                                                   const Entities& actions) {
  // Only a collection made by schema_actions can be shared as it stands.
  if (!actions.entries_ || actions.shared_ || !actions.unheld_parents_) {
    return create(std::move(entities), &schema);
  }
  try {
    if (entities.size() <= IN_PLACE) {
      std::array<Entity*, IN_PLACE> given{};
      for (size_t i = 0; i < entities.size(); ++i) given[i] = &entities[i];
      Entities out;
      if (create_in_place(std::span(given.data(), entities.size()), schema, actions, out)) return out;
    }
    auto map = std::make_shared<Map>();
    map->reserve(entities.size());
    bool given_actions = false;
    for (auto& e : entities) {
      if (check_entity(e, schema)) given_actions = true;
      insert_entity(*map, std::move(e));
    }
    if (given_actions) check_given_actions(*map, schema);
    const Map& shared = *actions.entries_;
    const auto& unheld = *actions.unheld_parents_;
    size_t hidden = 0;
    for (const auto& [uid, entry] : *map) {
      // An entity that an action names as a parent without the schema declaring it would lengthen
      // that action's ancestors: such a collection is built whole. (A given action hides its
      // shared entry; its ancestors equal the declared ones, so the shared ancestors stay right.)
      if (std::binary_search(unheld.begin(), unheld.end(), uid)) {
        std::vector<Entity> again;
        again.reserve(map->size());
        for (auto& [u, en] : *map) again.push_back(std::move(en.entity));
        return create(std::move(again), &schema);
      }
      if (shared.count(uid)) ++hidden;
    }
    close_ancestors(*map, &shared);
    Entities out;
    out.entries_ = std::move(map);
    out.shared_ = actions.entries_;
    out.shared_count_ = shared.size() - hidden;
    return out;
  } catch (const Failure& f) {
    return failure(Error::Kind::Entity, f.message);
  }
}

bool Entities::create_in_place(std::span<Entity* const> entities, const Schema& schema, const Entities& actions,
                               Entities& out) {
  if (entities.size() > IN_PLACE) return false;
  const auto& unheld = *actions.unheld_parents_;
  for (const Entity* e : entities) {
    if (!e->parents().empty() || std::binary_search(unheld.begin(), unheld.end(), e->uid())) return false;
  }
  // The checks in the order the general path makes them; a refusal here is its refusal too.
  for (const Entity* e : entities) {
    if (check_entity(*e, schema)) return false;  // a given action
  }
  for (Entity* e : entities) {
    if (out.own_count_ > 0 && out.own_[0]->entity.uid() == e->uid()) {
      const Entity& held = out.own_[0]->entity;
      if (!(held.attrs() == e->attrs()) || !(held.tags() == e->tags())) {
        fail(fmt::format("duplicate entity entry `{}`", e->uid().to_string()));
      }
      continue;
    }
    out.own_[out.own_count_++].emplace(Entry{std::move(*e), std::vector<EntityUid>{}});
  }
  // None of them is an action, so none hides a shared entry.
  out.shared_ = actions.entries_;
  out.shared_count_ = actions.entries_->size();
  return true;
}

common::Expected<Entities, Error> Entities::create_for_request(Entity principal, Entity resource,
                                                               const Schema& schema, const Entities& actions) {
  // Filled where it is returned from (every path returns it), so that the usual collection is
  // built in place and its entities are moved only once.
  common::Expected<Entities, Error> out{Entities{}};
  if (actions.entries_ && !actions.shared_ && actions.unheld_parents_) {
    Entity* const both[] = {&principal, &resource};
    bool done = false;
    try {
      done = create_in_place(both, schema, actions, *out);
    } catch (const Failure& f) {
      out = failure(Error::Kind::Entity, f.message);
      done = true;
    }
    if (done) return out;
  }
  std::vector<Entity> members;
  members.reserve(2);
  members.push_back(std::move(principal));
  members.push_back(std::move(resource));
  out = create(std::move(members), schema, actions);
  return out;
}

const Entities::Entry* Entities::find_entry(const EntityUid& uid) const {
  for (size_t i = 0; i < own_count_; ++i) {
    if (own_[i]->entity.uid() == uid) return &*own_[i];
  }
  if (entries_) {
    auto it = entries_->find(uid);
    if (it != entries_->end()) return &it->second;
  }
  if (shared_) {
    auto it = shared_->find(uid);
    if (it != shared_->end()) return &it->second;
  }
  return nullptr;
}

const Entity* Entities::find(const EntityUid& uid) const {
  const Entry* e = find_entry(uid);
  return e ? &e->entity : nullptr;
}

bool Entities::is_ancestor(const EntityUid& uid, const EntityUid& ancestor) const {
  const Entry* e = find_entry(uid);
  if (!e) return false;
  return std::binary_search(e->ancestors.begin(), e->ancestors.end(), ancestor);
}

const std::vector<EntityUid>* Entities::ancestors_of(const EntityUid& uid) const {
  const Entry* e = find_entry(uid);
  return e ? &e->ancestors : nullptr;
}

const Entity* Entities::find(const EntityUid& uid, const std::vector<EntityUid>*& ancestors) const {
  // The shared action entries count too: a request's action is usually one of them.
  const Entry* e = find_entry(uid);
  ancestors = e ? &e->ancestors : nullptr;
  return e ? &e->entity : nullptr;
}

common::Expected<Value, Error> value_from_json(const common::json::Value& json,
                                               const SchemaType* expected) {
  try {
    return common::with_call_stack([&] {
      Value v = read_value(json, expected, Path{"value"}, 0);
      if (expected) conform(v, *expected, nullptr, "value");
      return v;
    });
  } catch (const Failure& f) {
    return failure(Error::Kind::Value, f.message);
  }
}

common::Expected<void, Error> check_value_type(const Value& v, const SchemaType& t,
                                               const Schema* schema) {
  try {
    common::with_call_stack([&] { conform(v, t, schema, "value"); });
    return {};
  } catch (const Failure& f) {
    return failure(Error::Kind::Value, f.message);
  }
}

namespace {

// context_from_json, with the strings borrowed from `json` when `borrow`.
common::Expected<Context, Error> read_context(const common::json::Value& json, const Schema* schema,
                                              const EntityUid* action, bool borrow) {
  try {
    if (!json.is_object()) fail("context must be a JSON object");
    const SchemaType* t = nullptr;
    if (schema && action) {
      const ActionDecl* a = schema->action(*action);
      if (!a) fail(fmt::format("action `{}` is not declared in the schema", action->to_string()));
      t = a->context.get();
    }
    return common::with_call_stack([&] {
      Value v = read_value(json, t, Path{"context"}, 0, borrow);
      if (!v.is_record()) fail("context must be a record");
      if (t) conform(v, *t, schema, "context");
      return Context(std::move(v));
    });
  } catch (const Failure& f) {
    return failure(Error::Kind::Context, f.message);
  }
}

}  // namespace

common::Expected<Context, Error> context_from_json(const common::json::Value& json,
                                                   const Schema* schema,
                                                   const EntityUid* action) {
  return read_context(json, schema, action, false);
}

namespace {

// Whether read_value without a schema type reads `json` as plain data that it cannot refuse: no
// null, no number outside the signed 64-bit integers, no escape (any one-key object whose key
// starts with "__" counts), no duplicate key, no nesting beyond read_value's limit.
bool reads_plainly(const JsonValue& json, int depth) {
  if (depth > MAX_VALUE_DEPTH) return false;
  switch (json.kind()) {
    case common::json::Kind::Bool:
    case common::json::Kind::Int:
    case common::json::Kind::String:
      return true;
    case common::json::Kind::Array:
      for (const auto& e : json.as_array()) {
        if (!reads_plainly(e, depth + 1)) return false;
      }
      return true;
    case common::json::Kind::Object: {
      const Object& o = json.as_object();
      if (o.size() == 1 && o.begin()->key.starts_with("__")) return false;
      if (duplicate_key(o)) return false;
      for (const auto& e : o) {
        if (!reads_plainly(e.value, depth + 1)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

common::Expected<Context, Error> context_from_json_deferred(const common::json::Value& json) {
  if (!json.is_object() || !common::with_call_stack([&] { return reads_plainly(json, 0); })) {
    return context_from_json(json);
  }
  return Context(&json);
}

Value Context::read_deferred() const {
  // context_from_json_deferred made sure that this read cannot fail. `json_` outlives the
  // context, so its strings are borrowed rather than copied.
  auto read = read_context(*json_, nullptr, nullptr, true);
  return read ? read->value() : Value::empty_record();
}

common::Expected<EntityUid, Error> entity_uid_from_json(const common::json::Value& json) {
  try {
    return uid_from(json, Path{"entity reference"});
  } catch (const Failure& f) {
    return failure(Error::Kind::Entity, f.message);
  }
}

common::Expected<Entities, Error> entities_from_json(const common::json::Value& json,
                                                     const Schema* schema) {
  try {
    if (!json.is_array()) fail("entities must be a JSON array");
    std::vector<Entity> out;
    out.reserve(json.as_array().size());
    for (const auto& ej : json.as_array()) {
      if (!ej.is_object()) fail("each entity must be a JSON object");
      const Object& o = ej.as_object();
      check_no_duplicate_keys(o, Path{"entity"});
      for (const auto& e : o) {
        if (e.key != "uid" && e.key != "attrs" && e.key != "parents" && e.key != "tags") {
          fail(fmt::format("entity: unexpected key `{}`", e.key));
        }
      }
      for (const char* key : {"uid", "attrs", "parents"}) {
        if (!o.find(key)) fail(fmt::format("entity: missing `{}`", key));
      }
      const JsonValue* uidj = o.find("uid");
      EntityUid uid = uid_from(*uidj, Path{"entity uid"});
      std::string where = fmt::format("entity `{}`", uid.to_string());
      const EntityTypeDecl* decl = schema ? schema->entity_type(uid.type) : nullptr;
      // `shape` types the whole record (attrs); `each` types every value (tags).
      auto record = [&](const char* key, const SchemaType* shape, const SchemaType* each) {
        std::vector<std::pair<std::string, Value>> entries;
        const JsonValue* rj = o.find(key);
        if (!rj) return entries;
        if (!rj->is_object()) fail(fmt::format("{}: `{}` must be a JSON object", where, key));
        check_no_duplicate_keys(rj->as_object(), Path{where});
        for (const auto& e : rj->as_object()) {
          const SchemaType* at = each;
          if (shape) {
            auto it = shape->attributes.find(e.key);
            at = it != shape->attributes.end() ? it->second.type.get() : nullptr;
          }
          std::string root_text = fmt::format("{} {}", where, key);
          Path root{root_text};
          const Path here(&root, e.key);
          entries.emplace_back(e.key, common::with_call_stack([&] { return read_value(e.value, at, here, 0); }));
        }
        return entries;
      };
      auto attrs = record("attrs", decl ? decl->shape.get() : nullptr, nullptr);
      auto tags = record("tags", nullptr, decl ? decl->tags.get() : nullptr);
      std::vector<EntityUid> parents;
      if (const JsonValue* pj = o.find("parents")) {
        if (!pj->is_array()) fail(fmt::format("{}: `parents` must be a JSON array", where));
        std::string parent_where = where + " parent";
        for (const auto& p : pj->as_array()) parents.push_back(uid_from(p, Path{parent_where}));
      }
      out.emplace_back(std::move(uid), std::move(attrs), std::move(parents), std::move(tags));
    }
    return Entities::create(std::move(out), schema);
  } catch (const Failure& f) {
    return failure(Error::Kind::Entity, f.message);
  }
}

}  // namespace fh::cedar
