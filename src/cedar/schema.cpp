// Reader of the JSON schema format.
//
// Decisions on points the format leaves open:
// - Each namespace object must hold "entityTypes" and "actions"; "commonTypes" and "annotations"
//   are optional; any other key is refused, as are unknown keys inside type, entity type and
//   action objects (typos otherwise silently change meaning).
// - Within "appliesTo", "principalTypes" and "resourceTypes" are both required; an action without
//   "appliesTo" applies to nothing.
// - Cycles among common types, and in the action group hierarchy, are refused.
// - A duplicated key anywhere in the schema document is refused.
#include "cedar/schema.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "cedar/lexer.h"
#include "common/stack.h"

namespace fh::cedar {

using common::json::Object;
using JsonValue = common::json::Value;

struct Schema::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;  // types_by_name points into entity_types
  Impl& operator=(const Impl&) = delete;

  std::map<EntityTypeName, EntityTypeDecl> entity_types;
  std::map<EntityUid, ActionDecl> actions;
  // The entries of entity_types by name: every entity checked looks its type up, and hashing a
  // short name costs less than a walk down the tree.
  std::unordered_map<std::string_view, const EntityTypeDecl*> types_by_name;
};

namespace {

struct Failure {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

const Object& as_object(const JsonValue& v, const std::string& where) {
  if (!v.is_object()) fail(fmt::format("{}: expected a JSON object", where));
  const Object& o = v.as_object();
  for (size_t i = 0; i < o.size(); ++i) {
    for (size_t j = i + 1; j < o.size(); ++j) {
      if (o.at(i).key == o.at(j).key) fail(fmt::format("{}: duplicate key `{}`", where, o.at(i).key));
    }
  }
  return o;
}

void only_keys(const Object& o, std::initializer_list<std::string_view> allowed, const std::string& where) {
  for (const auto& e : o) {
    if (std::find(allowed.begin(), allowed.end(), e.key) == allowed.end()) {
      fail(fmt::format("{}: unexpected key `{}`", where, e.key));
    }
  }
}

const std::string& as_string(const JsonValue& v, const std::string& where) {
  if (!v.is_string()) fail(fmt::format("{}: expected a string", where));
  return v.as_string();
}

bool is_path(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = s.find("::", start);
    std::string_view part = s.substr(start, end == std::string_view::npos ? end : end - start);
    if (!is_identifier_text(part) || is_reserved_word(part)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 2;
  }
}

std::string qualify(const std::string& ns, std::string_view name) {
  return ns.empty() ? std::string(name) : ns + "::" + std::string(name);
}

bool is_builtin_type_name(std::string_view n) {
  return n == "Bool" || n == "Boolean" || n == "Entity" || n == "Extension" || n == "Long" ||
         n == "Record" || n == "Set" || n == "String";
}

bool is_extension_name(std::string_view n) {
  return n == "ipaddr" || n == "decimal" || n == "datetime" || n == "duration";
}

class Reader {
 public:
  std::shared_ptr<Schema::Impl> read(const JsonValue& json) {
    const Object& top = as_object(json, "schema");
    // Pass 1: names.
    for (const auto& ns_entry : top) {
      const std::string& ns = ns_entry.key;
      if (!ns.empty() && !is_path(ns)) fail(fmt::format("invalid namespace name `{}`", ns));
      std::string where = ns.empty() ? "empty namespace" : fmt::format("namespace `{}`", ns);
      const Object& body = as_object(ns_entry.value, where);
      only_keys(body, {"entityTypes", "actions", "commonTypes", "annotations"}, where);
      const JsonValue* ets = body.find("entityTypes");
      const JsonValue* acts = body.find("actions");
      if (!ets) fail(fmt::format("{}: missing `entityTypes`", where));
      if (!acts) fail(fmt::format("{}: missing `actions`", where));
      for (const auto& e : as_object(*ets, where + " entityTypes")) {
        if (!is_identifier_text(e.key) || is_reserved_word(e.key)) {
          fail(fmt::format("invalid entity type name `{}`", e.key));
        }
        std::string full = qualify(ns, e.key);
        if (!entity_json_.emplace(full, Pending{ns, &e.value}).second) {
          fail(fmt::format("entity type `{}` declared twice", full));
        }
      }
      if (const JsonValue* cts = body.find("commonTypes")) {
        for (const auto& e : as_object(*cts, where + " commonTypes")) {
          if (!is_identifier_text(e.key) || is_reserved_word(e.key) || is_builtin_type_name(e.key)) {
            fail(fmt::format("invalid common type name `{}`", e.key));
          }
          std::string full = qualify(ns, e.key);
          if (!common_json_.emplace(full, Pending{ns, &e.value}).second) {
            fail(fmt::format("common type `{}` declared twice", full));
          }
        }
      }
      for (const auto& e : as_object(*acts, where + " actions")) {
        EntityUid uid{EntityTypeName(qualify(ns, "Action")), e.key};
        if (!action_json_.emplace(uid, Pending{ns, &e.value}).second) {
          fail(fmt::format("action `{}` declared twice", uid.to_string()));
        }
      }
    }
    // Names of a named namespace may not shadow names of the empty namespace.
    for (const auto* names : {&entity_json_, &common_json_}) {
      for (const auto& [full, p] : *names) {
        if (p.ns.empty()) continue;
        std::string base = full.substr(full.rfind("::") + 2);
        if (entity_json_.count(base) || common_json_.count(base)) {
          fail(fmt::format("`{}` shadows `{}` of the empty namespace", full, base));
        }
      }
    }
    for (const auto& [uid, p] : action_json_) {
      if (!p.ns.empty() && action_json_.count(EntityUid{EntityTypeName("Action"), uid.id})) {
        fail(fmt::format("action `{}` shadows an action of the empty namespace", uid.to_string()));
      }
    }
    // Every common type is resolved, used or not, so cycles and unknown names are found.
    for (const auto& [full, p] : common_json_) common(full);
    auto impl = std::make_shared<Schema::Impl>();
    for (const auto& [full, p] : entity_json_) impl->entity_types[EntityTypeName(full)] = entity_type(full, p);
    impl->types_by_name.reserve(impl->entity_types.size());
    for (const auto& [name, decl] : impl->entity_types) impl->types_by_name.emplace(name.str(), &decl);
    for (const auto& [uid, p] : action_json_) impl->actions[uid] = action(uid, p);
    check_action_cycles(*impl);
    return impl;
  }

 private:
  struct Pending {
    std::string ns;
    const JsonValue* json;
  };

  // Resolves a name written in namespace ns to a declared entity type.
  std::optional<std::string> find_entity(const std::string& ns, const std::string& name) const {
    if (name.find("::") != std::string::npos) {
      if (entity_json_.count(name)) return name;
      return std::nullopt;
    }
    std::string q = qualify(ns, name);
    if (entity_json_.count(q)) return q;
    if (entity_json_.count(name)) return name;
    return std::nullopt;
  }
  std::optional<std::string> find_common(const std::string& ns, const std::string& name) const {
    if (name.find("::") != std::string::npos) {
      if (common_json_.count(name)) return name;
      return std::nullopt;
    }
    std::string q = qualify(ns, name);
    if (common_json_.count(q)) return q;
    if (common_json_.count(name)) return name;
    return std::nullopt;
  }

  std::string entity_name(const std::string& ns, const std::string& name, const std::string& where) const {
    auto r = find_entity(ns, name);
    if (!r) fail(fmt::format("{}: undeclared entity type `{}`", where, name));
    return *r;
  }

  std::shared_ptr<const SchemaType> primitive(SchemaType::Kind k, std::string name = {}) {
    auto t = std::make_shared<SchemaType>();
    t->kind = k;
    t->name = std::move(name);
    return t;
  }

  std::shared_ptr<const SchemaType> common(const std::string& full) {
    auto done = common_done_.find(full);
    if (done != common_done_.end()) return done->second;
    if (!common_visiting_.insert(full).second) fail(fmt::format("common type `{}` refers to itself", full));
    const Pending& p = common_json_.at(full);
    auto t = type(p.ns, *p.json, fmt::format("common type `{}`", full), 0);
    common_visiting_.erase(full);
    common_done_[full] = t;
    return t;
  }

  // Primitive or extension named by a bare name (as EntityOrCommon falls back to).
  std::shared_ptr<const SchemaType> builtin_by_name(std::string_view n) {
    if (n == "String") return primitive(SchemaType::Kind::String);
    if (n == "Long") return primitive(SchemaType::Kind::Long);
    if (n == "Bool" || n == "Boolean") return primitive(SchemaType::Kind::Bool);
    if (is_extension_name(n)) return primitive(SchemaType::Kind::Extension, std::string(n));
    return nullptr;
  }

  std::shared_ptr<const SchemaType> type(const std::string& ns, const JsonValue& json,
                                         const std::string& where, int depth) {
    // Bounds recursion through nested types and chains of common types alike.
    struct Guard {
      explicit Guard(int& d) : d(d) { ++d; }
      ~Guard() { --d; }
      int& d;
    } guard(nesting_);
    if (depth > MAX_TYPE_DEPTH || nesting_ > MAX_TYPE_NESTING) {
      fail(fmt::format("{}: type nested too deeply", where));
    }
    const Object& o = as_object(json, where);
    const JsonValue* tv = o.find("type");
    if (!tv) fail(fmt::format("{}: missing `type`", where));
    std::string tname = as_string(*tv, where + " type");
    constexpr std::string_view builtin_prefix = "__cedar::";
    bool forced_builtin = tname.rfind(builtin_prefix, 0) == 0;
    if (forced_builtin) tname = tname.substr(builtin_prefix.size());
    auto base_keys = [&](std::initializer_list<std::string_view> extra) {
      std::vector<std::string_view> keys{"type", "required", "annotations"};
      keys.insert(keys.end(), extra.begin(), extra.end());
      for (const auto& e : o) {
        if (std::find(keys.begin(), keys.end(), e.key) == keys.end()) {
          fail(fmt::format("{}: unexpected key `{}`", where, e.key));
        }
      }
    };
    if (tname == "String" || tname == "Long" || tname == "Boolean" || tname == "Bool") {
      base_keys({});
      return builtin_by_name(tname);
    }
    if (tname == "Set") {
      base_keys({"element"});
      const JsonValue* el = o.find("element");
      if (!el) fail(fmt::format("{}: Set needs `element`", where));
      auto t = std::make_shared<SchemaType>();
      t->kind = SchemaType::Kind::Set;
      t->element = type(ns, *el, where + " element", depth + 1);
      return t;
    }
    if (tname == "Record") {
      base_keys({"attributes", "additionalAttributes"});
      if (const JsonValue* add = o.find("additionalAttributes")) {
        if (!add->is_bool() || add->as_bool()) fail(fmt::format("{}: additional attributes are not supported", where));
      }
      auto t = std::make_shared<SchemaType>();
      t->kind = SchemaType::Kind::Record;
      if (const JsonValue* attrs = o.find("attributes")) {
        for (const auto& a : as_object(*attrs, where + " attributes")) {
          std::string aw = fmt::format("{} attribute `{}`", where, a.key);
          SchemaType::Attr attr;
          attr.type = type(ns, a.value, aw, depth + 1);
          if (const JsonValue* req = a.value.find("required")) {
            if (!req->is_bool()) fail(fmt::format("{}: `required` must be a boolean", aw));
            attr.required = req->as_bool();
          }
          t->attributes[a.key] = std::move(attr);
        }
      }
      return t;
    }
    if (tname == "Entity") {
      base_keys({"name"});
      const JsonValue* n = o.find("name");
      if (!n) fail(fmt::format("{}: Entity needs `name`", where));
      return primitive(SchemaType::Kind::Entity, entity_name(ns, as_string(*n, where), where));
    }
    if (tname == "Extension") {
      base_keys({"name"});
      const JsonValue* n = o.find("name");
      if (!n) fail(fmt::format("{}: Extension needs `name`", where));
      const std::string& en = as_string(*n, where);
      if (!is_extension_name(en)) fail(fmt::format("{}: unknown extension type `{}`", where, en));
      return primitive(SchemaType::Kind::Extension, en);
    }
    if (tname == "EntityOrCommon") {
      base_keys({"name"});
      const JsonValue* n = o.find("name");
      if (!n) fail(fmt::format("{}: EntityOrCommon needs `name`", where));
      std::string name = as_string(*n, where);
      if (name.rfind(builtin_prefix, 0) == 0) {
        auto b = builtin_by_name(name.substr(builtin_prefix.size()));
        if (!b) fail(fmt::format("{}: unknown type `{}`", where, name));
        return b;
      }
      if (auto c = find_common(ns, name)) return common(*c);
      if (auto e = find_entity(ns, name)) return primitive(SchemaType::Kind::Entity, *e);
      if (auto b = builtin_by_name(name)) return b;
      fail(fmt::format("{}: unknown type `{}`", where, name));
    }
    if (forced_builtin) fail(fmt::format("{}: unknown type `__cedar::{}`", where, tname));
    base_keys({});
    if (auto c = find_common(ns, tname)) return common(*c);
    fail(fmt::format("{}: unknown type `{}`", where, tname));
  }

  std::shared_ptr<const SchemaType> record_type(const std::string& ns, const JsonValue* json,
                                                const std::string& where) {
    if (!json) return primitive(SchemaType::Kind::Record);
    auto t = type(ns, *json, where, 0);
    if (t->kind != SchemaType::Kind::Record) fail(fmt::format("{}: must be a Record type", where));
    return t;
  }

  EntityTypeDecl entity_type(const std::string& full, const Pending& p) {
    std::string where = fmt::format("entity type `{}`", full);
    const Object& o = as_object(*p.json, where);
    only_keys(o, {"memberOfTypes", "shape", "tags", "annotations", "enum"}, where);
    EntityTypeDecl d;
    d.name = EntityTypeName(full);
    if (const JsonValue* m = o.find("memberOfTypes")) {
      if (!m->is_array()) fail(fmt::format("{}: `memberOfTypes` must be an array", where));
      for (const auto& v : m->as_array()) {
        d.member_of.emplace_back(entity_name(p.ns, as_string(v, where + " memberOfTypes"), where));
      }
    }
    d.shape = record_type(p.ns, o.find("shape"), where + " shape");
    if (const JsonValue* t = o.find("tags")) d.tags = type(p.ns, *t, where + " tags", 0);
    if (const JsonValue* en = o.find("enum")) {
      if (!en->is_array() || en->as_array().empty()) {
        fail(fmt::format("{}: `enum` must be a non-empty array of strings", where));
      }
      if (o.find("shape") || o.find("memberOfTypes") || o.find("tags")) {
        fail(fmt::format("{}: an enumerated type has no shape, parents or tags", where));
      }
      std::vector<std::string> ids;
      for (const auto& v : en->as_array()) ids.push_back(as_string(v, where + " enum"));
      d.enum_ids = std::move(ids);
    }
    return d;
  }

  ActionDecl action(const EntityUid& uid, const Pending& p) {
    std::string where = fmt::format("action `{}`", uid.to_string());
    const Object& o = as_object(*p.json, where);
    only_keys(o, {"memberOf", "appliesTo", "annotations"}, where);
    ActionDecl d;
    d.uid = uid;
    if (const JsonValue* m = o.find("memberOf")) {
      if (!m->is_array()) fail(fmt::format("{}: `memberOf` must be an array", where));
      for (const auto& v : m->as_array()) {
        const Object& mo = as_object(v, where + " memberOf");
        only_keys(mo, {"id", "type"}, where + " memberOf");
        const JsonValue* id = mo.find("id");
        if (!id) fail(fmt::format("{}: memberOf entry needs `id`", where));
        std::string type = qualify(p.ns, "Action");
        if (const JsonValue* t = mo.find("type")) {
          type = as_string(*t, where + " memberOf type");
          if (!is_path(type)) fail(fmt::format("{}: invalid action type `{}`", where, type));
          // An unqualified "Action" names this namespace's action type.
          if (type.find("::") == std::string::npos && !p.ns.empty()) {
            std::string q = qualify(p.ns, type);
            if (action_type_declared(q)) type = q;
          }
        }
        EntityUid parent{EntityTypeName(type), as_string(*id, where + " memberOf id")};
        if (!action_json_.count(parent)) {
          fail(fmt::format("{}: undeclared action group `{}`", where, parent.to_string()));
        }
        d.member_of.push_back(std::move(parent));
      }
    }
    if (const JsonValue* at = o.find("appliesTo")) {
      if (!at->is_null()) {
        std::string aw = where + " appliesTo";
        const Object& ao = as_object(*at, aw);
        only_keys(ao, {"principalTypes", "resourceTypes", "context"}, aw);
        d.has_applies_to = true;
        auto types = [&](const char* key, std::vector<EntityTypeName>& out) {
          const JsonValue* v = ao.find(key);
          if (!v) fail(fmt::format("{}: missing `{}`", aw, key));
          if (!v->is_array()) fail(fmt::format("{}: `{}` must be an array", aw, key));
          for (const auto& t : v->as_array()) {
            out.emplace_back(entity_name(p.ns, as_string(t, aw), aw));
          }
        };
        types("principalTypes", d.principal_types);
        types("resourceTypes", d.resource_types);
        d.context = record_type(p.ns, ao.find("context"), aw + " context");
      }
    }
    if (!d.context) d.context = primitive(SchemaType::Kind::Record);
    return d;
  }

  bool action_type_declared(const std::string& type) const {
    for (const auto& [uid, p] : action_json_) {
      if (uid.type.str() == type) return true;
    }
    return false;
  }

  static void check_action_cycles(const Schema::Impl& impl) {
    // Kahn's algorithm over the action group graph: whatever cannot be peeled off lies on or
    // behind a cycle. Iterative, so a long chain cannot exhaust the stack.
    std::map<EntityUid, int> pending_children;
    for (const auto& [uid, d] : impl.actions) {
      pending_children.emplace(uid, 0);
      for (const auto& p : d.member_of) ++pending_children[p];
    }
    std::vector<EntityUid> ready;
    for (const auto& [uid, n] : pending_children) {
      if (n == 0) ready.push_back(uid);
    }
    size_t peeled = 0;
    while (!ready.empty()) {
      EntityUid u = ready.back();
      ready.pop_back();
      ++peeled;
      auto it = impl.actions.find(u);
      if (it == impl.actions.end()) continue;
      for (const auto& p : it->second.member_of) {
        if (--pending_children[p] == 0) ready.push_back(p);
      }
    }
    if (peeled != pending_children.size()) fail("cycle in the action hierarchy");
  }

  std::map<std::string, Pending> entity_json_;
  std::map<std::string, Pending> common_json_;
  std::map<EntityUid, Pending> action_json_;
  std::map<std::string, std::shared_ptr<const SchemaType>> common_done_;
  std::set<std::string> common_visiting_;
  int nesting_ = 0;
};

}  // namespace

std::string SchemaType::to_string() const {
  switch (kind) {
    case Kind::String: return "String";
    case Kind::Long: return "Long";
    case Kind::Bool: return "Boolean";
    case Kind::Set: return "Set<" + element->to_string() + ">";
    case Kind::Entity:
    case Kind::Extension: return name;
    case Kind::Record: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, a] : attributes) {
        if (!first) out += ", ";
        first = false;
        out += k + (a.required ? ": " : "?: ") + a.type->to_string();
      }
      return out + "}";
    }
  }
  return "";
}

common::Expected<Schema, Error> Schema::from_json(const common::json::Value& json) {
  try {
    Schema s;
    // The reader's recursion follows the nesting of types and chains of common types.
    s.impl_ = common::with_call_stack([&] { return Reader().read(json); });
    return s;
  } catch (const Failure& f) {
    return failure(Error::Kind::Schema, f.message);
  }
}

const EntityTypeDecl* Schema::entity_type(const EntityTypeName& name) const {
  auto it = impl_->types_by_name.find(std::string_view(name.str()));
  return it == impl_->types_by_name.end() ? nullptr : it->second;
}

const ActionDecl* Schema::action(const EntityUid& uid) const {
  // Every declared action has the type Action of its namespace: other entities are settled
  // without a search.
  if (uid.type.basename() != "Action") return nullptr;
  auto it = impl_->actions.find(uid);
  return it == impl_->actions.end() ? nullptr : &it->second;
}

std::vector<const EntityTypeDecl*> Schema::entity_types() const {
  std::vector<const EntityTypeDecl*> out;
  for (const auto& [n, d] : impl_->entity_types) out.push_back(&d);
  return out;
}

std::vector<const ActionDecl*> Schema::actions() const {
  std::vector<const ActionDecl*> out;
  for (const auto& [n, d] : impl_->actions) out.push_back(&d);
  return out;
}

}  // namespace fh::cedar
