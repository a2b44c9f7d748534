// Schema reading, entity JSON, context JSON and schema conformance.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "builtin_schema_fixture.h"
#include "common/json_writer.h"
#include "small_stack.h"
#include "test_util.h"

namespace fh::cedar {
namespace {

using testing::json;
using testing::uid;

// Reads a schema from JSON text and throws the error text if it is refused, so that it can be used
// where a gtest assertion cannot, such as the fixture's member initializer below; the test in
// progress then fails on the exception.
Schema load(const char* text) {
  auto s = Schema::from_json(json(text));
  if (!s) throw std::runtime_error(s.error().text());
  return *s;
}

// Pins the shape of the built-in schema fixture: any change to its declarations must also update
// the 24 entity types, the 26 actions and the attributes checked here.
TEST(SchemaTest, BuiltinSchemaLoads) {
  auto s = Schema::from_json(json(testing::BUILTIN_SCHEMA_JSON));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->entity_types().size(), 24u);
  EXPECT_EQ(s->actions().size(), 26u);
  const EntityTypeDecl* agent = s->entity_type(EntityTypeName("Agent"));
  ASSERT_NE(agent, nullptr);
  // `authority_class` must be present on every Agent entity, while `name` may be left out.
  EXPECT_TRUE(agent->shape->attributes.at("authority_class").required);
  EXPECT_FALSE(agent->shape->attributes.at("name").required);
  EXPECT_EQ(agent->shape->attributes.at("capabilities").type->to_string(), "Set<String>");
  const ActionDecl* tunnel = s->action(uid("Action", "tunnel"));
  ASSERT_NE(tunnel, nullptr);
  ASSERT_EQ(tunnel->resource_types.size(), 1u);
  EXPECT_EQ(tunnel->resource_types[0].str(), "Connect");
}

// Names written without a namespace inside "NS" resolve within it: the parent type `Group`, the
// common types `Alias` and `Addr`, and the action parent `all` are all looked up under NS.
TEST(SchemaTest, NamespacesCommonTypesAndActions) {
  Schema s = load(R"({
    "NS": {
      "commonTypes": {"Addr": {"type": "Record", "attributes": {"city": {"type": "String"}}},
                      "Alias": {"type": "Addr"}},
      "entityTypes": {
        "User": {"memberOfTypes": ["Group"], "shape": {"type": "Record", "attributes": {
          "addr": {"type": "Alias"}, "ip": {"type": "Extension", "name": "ipaddr", "required": false},
          "mgr": {"type": "EntityOrCommon", "name": "User", "required": false}}}},
        "Group": {}
      },
      "actions": {
        "all": {},
        "read": {"memberOf": [{"id": "all"}], "appliesTo": {"principalTypes": ["User"], "resourceTypes": ["Group"],
                 "context": {"type": "Record", "attributes": {"n": {"type": "Long"}}}}}
      }
    }
  })");
  const EntityTypeDecl* user = s.entity_type(EntityTypeName("NS::User"));
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->member_of.at(0).str(), "NS::Group");
  // `Alias` names `Addr`, which is a record, so the attribute's type resolves through two common
  // types to `{city: String}`.
  EXPECT_EQ(user->shape->attributes.at("addr").type->to_string(), "{city: String}");
  // An EntityOrCommon name resolves to the entity type NS::User, since no common type of that name
  // is declared.
  EXPECT_EQ(user->shape->attributes.at("mgr").type->to_string(), "NS::User");
  const ActionDecl* read = s.action(uid("NS::Action", "read"));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->member_of.at(0), uid("NS::Action", "all"));
}

// Each text breaks one rule, in order: not an object, missing `actions`, an unknown key, a bad
// namespace name, a reserved word as a type name, a non-record shape, an unknown type, an
// undeclared parent type, a common-type cycle, a common type named like a built-in, an undeclared
// action parent, an action-membership cycle, an unknown principal type, missing principalTypes,
// `A` in two namespaces, an unknown extension, and a repeated key.
TEST(SchemaTest, RefusesMalformedSchemas) {
  const char* bad[] = {
      R"([])",
      R"({"": {"entityTypes": {}}})",
      R"({"": {"entityTypes": {}, "actions": {}, "extra": 1}})",
      R"({"bad ns": {"entityTypes": {}, "actions": {}}})",
      R"({"": {"entityTypes": {"if": {}}, "actions": {}}})",
      R"({"": {"entityTypes": {"A": {"shape": {"type": "Long"}}}, "actions": {}}})",
      R"({"": {"entityTypes": {"A": {"shape": {"type": "Record", "attributes": {"x": {"type": "Nope"}}}}}, "actions": {}}})",
      R"({"": {"entityTypes": {"A": {"memberOfTypes": ["B"]}}, "actions": {}}})",
      R"({"": {"commonTypes": {"X": {"type": "Y"}, "Y": {"type": "X"}}, "entityTypes": {}, "actions": {}}})",
      R"({"": {"commonTypes": {"String": {"type": "Long"}}, "entityTypes": {}, "actions": {}}})",
      R"({"": {"entityTypes": {}, "actions": {"a": {"memberOf": [{"id": "missing"}]}}}})",
      R"({"": {"entityTypes": {}, "actions": {"a": {"memberOf": [{"id": "b"}]}, "b": {"memberOf": [{"id": "a"}]}}}})",
      R"({"": {"entityTypes": {}, "actions": {"a": {"appliesTo": {"principalTypes": ["Nope"], "resourceTypes": []}}}}})",
      R"({"": {"entityTypes": {}, "actions": {"a": {"appliesTo": {"resourceTypes": []}}}}})",
      R"({"": {"entityTypes": {"A": {}}, "actions": {}}, "NS": {"entityTypes": {"A": {}}, "actions": {}}})",
      R"({"": {"entityTypes": {"A": {"shape": {"type": "Record", "attributes": {"x": {"type": "Extension", "name": "float"}}}}}, "actions": {}}})",
      R"({"": {"entityTypes": {"A": {}, "A": {}}, "actions": {}}})",
  };
  for (const char* text : bad) {
    auto s = Schema::from_json(json(text));
    EXPECT_FALSE(s) << text;
    // The kind is checked only on refusal; an unexpected acceptance is already reported above, and
    // its result holds no error to read.
    if (!s) EXPECT_EQ(s.error().kind(), Error::Kind::Schema) << text;
  }
}

// The shared schema: User needs `age`, its other attributes are optional and its tags are Strings.
// Group declares no tags, Color is an enum of red and blue, and `view` needs an ipaddr `ip` in its
// context.
class ConformanceTest : public ::testing::Test {
 protected:
  // Built afresh for each test; a refused schema throws out of the fixture's construction.
  Schema schema_ = load(R"({"": {
    "entityTypes": {
      "User": {"memberOfTypes": ["Group"], "shape": {"type": "Record", "attributes": {
        "age": {"type": "Long"}, "nick": {"type": "String", "required": false},
        "tags": {"type": "Set", "element": {"type": "String"}, "required": false},
        "home": {"type": "Record", "required": false, "attributes": {"zip": {"type": "Long"}}},
        "boss": {"type": "Entity", "name": "User", "required": false},
        "ip": {"type": "Extension", "name": "ipaddr", "required": false},
        "color": {"type": "Entity", "name": "Color", "required": false}}},
        "tags": {"type": "String"}},
      "Group": {},
      "Color": {"enum": ["red", "blue"]}
    },
    "actions": {"view": {"memberOf": [{"id": "all"}], "appliesTo": {"principalTypes": ["User"], "resourceTypes": ["Group"],
                 "context": {"type": "Record", "attributes": {"ip": {"type": "Extension", "name": "ipaddr"}}}}},
                "all": {}}
  }})");

  // Reads entity JSON against the fixture's schema, so that attribute forms are chosen by the
  // declared types.
  common::Expected<Entities, Error> from(const std::string& entity_json) {
    return entities_from_json(json(entity_json), &schema_);
  }
};

TEST_F(ConformanceTest, AcceptsConformingEntitiesWithImplicitForms) {
  // Two forms are read only because of the schema: `boss` written as a bare {"type", "id"} object
  // becomes an entity because it is declared Entity, and `ip` written as a plain string becomes an
  // extension value because it is declared ipaddr. Without a schema the first stays a record, as
  // ValueFormsWithoutSchema shows.
  auto e = from(R"([{"uid": {"type": "User", "id": "a"}, "parents": [{"type": "Group", "id": "g"}],
                     "attrs": {"age": 3, "tags": ["x"], "home": {"zip": 1}, "boss": {"type": "User", "id": "b"},
                               "ip": "10.0.0.1", "color": {"type": "Color", "id": "red"}},
                     "tags": {"t": "v"}}])");
  ASSERT_TRUE(e) << e.error();
  const Entity* a = e->find(uid("User", "a"));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->attrs().record_find("boss")->is_entity());
  EXPECT_TRUE(a->attrs().record_find("ip")->is_extension());
  // The schema's actions are added with their groups.
  EXPECT_NE(e->find(uid("Action", "view")), nullptr);
  EXPECT_TRUE(e->is_ancestor(uid("Action", "view"), uid("Action", "all")));
}

// One fault per text: an unknown type, a missing `age`, an undeclared attribute, a wrong type, a
// bad set element, and a record with an extra or missing field. Then a wrong entity type, bad ip
// text, a decimal where ipaddr is declared, an unlisted enum member, a parent type User does not
// declare, a non-String tag, tags on Group, an enum entity outside the list, an undeclared action,
// `view` without its declared parent, and a repeated uid.
TEST_F(ConformanceTest, RefusesNonConformingEntities) {
  const char* bad[] = {
      R"([{"uid": {"type": "Nope", "id": "a"}, "attrs": {}, "parents": []}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {}, "parents": []}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {"age": 1, "extra": 1}, "parents": []}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {"age": "1"}, "parents": []}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {"age": 1, "tags": ["x", 1]}, "parents": []}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {"age": 1, "home": {"zip": 1, "x": 2}}, "parents": []}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {"age": 1, "home": {}}, "parents": []}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {"age": 1, "boss": {"type": "Group", "id": "g"}}, "parents": []}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {"age": 1, "ip": "nope"}, "parents": []}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {"age": 1, "ip": {"__extn": {"fn": "decimal", "arg": "1.0"}}}, "parents": []}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {"age": 1, "color": {"type": "Color", "id": "green"}}, "parents": []}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {"age": 1}, "parents": [{"type": "User", "id": "b"}]}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {"age": 1}, "tags": {"t": 1}, "parents": []}])",
      R"([{"uid": {"type": "Group", "id": "g"}, "tags": {"t": "v"}, "attrs": {}, "parents": []}])",
      R"([{"uid": {"type": "Color", "id": "green"}, "attrs": {}, "parents": []}])",
      R"([{"uid": {"type": "Action", "id": "nope"}, "attrs": {}, "parents": []}])",
      R"([{"uid": {"type": "Action", "id": "view"}, "parents": [], "attrs": {}}])",
      R"([{"uid": {"type": "User", "id": "a"}, "attrs": {"age": 1}, "parents": []}, {"uid": {"type": "User", "id": "a"}, "attrs": {"age": 2}, "parents": []}])",
  };
  for (const char* text : bad) {
    auto e = from(text);
    EXPECT_FALSE(e) << text;
  }
  // A matching action entity is accepted.
  EXPECT_TRUE(from(R"([{"uid": {"type": "Action", "id": "view"}, "parents": [{"type": "Action", "id": "all"}], "attrs": {}}])"));
}

// With a schema and an action, the context is read against that action's context type. The string
// `ip` becomes an ipaddr, while a missing required attribute, an undeclared one, or an action the
// schema lacks each refuse it.
TEST_F(ConformanceTest, ContextAgainstTheActionsContextType) {
  auto view = uid("Action", "view");
  auto ok = context_from_json(json(R"({"ip": "1.2.3.4"})"), &schema_, &view);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->value().record_find("ip")->is_extension());
  EXPECT_FALSE(context_from_json(json(R"({})"), &schema_, &view));
  EXPECT_FALSE(context_from_json(json(R"({"ip": "1.2.3.4", "x": 1})"), &schema_, &view));
  auto undeclared = uid("Action", "nope");
  EXPECT_FALSE(context_from_json(json(R"({})"), &schema_, &undeclared));
}

// validate_request checks the principal, the action and the resource against the schema, and the
// context against the action's context type.
TEST_F(ConformanceTest, RequestValidation) {
  auto view = uid("Action", "view");
  auto ctx = context_from_json(json(R"({"ip": "1.2.3.4"})"), &schema_, &view);
  ASSERT_TRUE(ctx) << ctx.error();
  Request ok{uid("User", "a"), view, uid("Group", "g"), *ctx};
  EXPECT_TRUE(validate_request(ok, schema_));
  // The context is checked against the action's context type, however it was built.
  Request no_context{uid("User", "a"), view, uid("Group", "g"), {}};
  // An empty context lacks the required `ip`.
  EXPECT_FALSE(validate_request(no_context, schema_));
  auto plain = context_from_json(json(R"({"ip": "1.2.3.4"})"));
  ASSERT_TRUE(plain);
  Request string_ip{uid("User", "a"), view, uid("Group", "g"), *plain};
  // Read without a schema, `ip` stays a String, which is not the declared ipaddr.
  EXPECT_FALSE(validate_request(string_ip, schema_));
  Request wrong_principal{uid("Group", "a"), uid("Action", "view"), uid("Group", "g"), {}};
  auto refused = validate_request(wrong_principal, schema_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Request);
  Request group_action{uid("User", "a"), uid("Action", "all"), uid("Group", "g"), {}};
  // `all` declares no appliesTo, and the request is refused.
  EXPECT_FALSE(validate_request(group_action, schema_));
}

// A context read on first use gives what the eager read gives, value or message, escapes and
// refusals nested anywhere included.
TEST(EntityJsonTest, DeferredContextMatchesTheEagerRead) {
  // The rows mix contexts that read with ones refused for integer overflow, a fraction, a repeated
  // key, a badly spaced type name, an unknown extension and so on. Each pair of results must
  // agree, value for value or error for error.
  std::vector<common::json::Value> rows;
  for (const char* text : {
           R"({})",
           R"({"b": 1, "a": [true, "x"], "r": {"n": {"m": -3}}})",
           R"({"a": {"b": null}})",
           R"({"a": [1, [9223372036854775808]]})",
           R"({"a": 1.5})",
           R"({"a": 1, "a": 2})",
           R"({"r": {"x": 1, "x": 2}})",
           R"({"u": {"__entity": {"type": "NS::User", "id": "x"}}})",
           R"({"u": [{"__entity": {"type": "NS :: User", "id": "x"}}]})",
           R"({"d": {"__extn": {"fn": "decimal", "arg": "1.50"}}})",
           R"({"d": {"__extn": {"fn": "nope", "arg": "1"}}})",
           R"({"e": {"__expr": "1"}})",
           R"({"__other": 1})",
           R"([1])",
       }) {
    rows.push_back(json(text));
  }
  // Deeper than any reader admits, so built by hand.
  common::json::Value deep(1);
  // 130 nested arrays around the integer 1, built as a value because the JSON text reader would
  // refuse it before the context reader is reached.
  for (int i = 0; i < 130; ++i) deep = common::json::Value(common::json::Array{deep});
  common::json::Object holder;
  holder.push_back("deep", deep);
  rows.emplace_back(std::move(holder));

  for (const auto& source : rows) {
    // Both reads must succeed or fail together; the deferred one must already report the failure
    // here.
    auto eager = context_from_json(source);
    auto deferred = context_from_json_deferred(source);
    ASSERT_EQ(bool(eager), bool(deferred)) << common::json::to_string(source);
    if (eager) {
      EXPECT_EQ(deferred->value(), eager->value()) << common::json::to_string(source);
    } else {
      EXPECT_EQ(deferred.error(), eager.error()) << common::json::to_string(source);
    }
  }
}

// The rows cover the edges of value reading without a schema. The 64-bit range is exact, and
// fractions, exponents and null are refused at any depth. Sets are deduplicated and sorted, as [2,
// 1, 2] gives [1, 2], and records come out sorted by key. Escapes are recognized only when fully
// shaped.
TEST(EntityJsonTest, ValueFormsWithoutSchema) {
  struct Row {
    const char* json;
    const char* expected;  // Value::to_string, or nullptr for refusal
  };
  const Row rows[] = {
      {R"("s")", R"("s")"},
      {R"(-9223372036854775808)", "-9223372036854775808"},
      {R"(9223372036854775808)", nullptr},
      {R"(1.5)", nullptr},
      {R"(1e3)", nullptr},
      {R"(null)", nullptr},
      {R"([1, [null]])", nullptr},
      {R"({"a": {"b": null}})", nullptr},
      {R"([2, 1, 2])", "[1, 2]"},
      {R"({"b": 1, "a": true})", R"({"a": true, "b": 1})"},
      {R"({"a": 1, "a": 2})", nullptr},
      {R"({"__entity": {"type": "NS::User", "id": "x"}})", R"(NS::User::"x")"},
      {R"({"__entity": {"type": "NS :: User", "id": "x"}})", nullptr},
      {R"({"__entity": {"type": "__cedar::User", "id": "x"}})", nullptr},
      {R"({"type": "User", "id": "x"})", R"({"id": "x", "type": "User"})"},
      {R"({"__extn": {"fn": "decimal", "arg": "1.50"}})", R"(decimal("1.5"))"},
      {R"({"__extn": {"fn": "ip", "arg": "10.0.0.300"}})", nullptr},
      {R"({"__extn": {"fn": "nope", "arg": "1"}})", nullptr},
      {R"({"__extn": {"fn": "duration", "arg": "1h"}})", R"(duration("1h"))"},
      // The multi-argument form calls an extension method on nested values.
      {R"({"__extn": {"fn": "offset", "args": [{"__extn": {"fn": "datetime", "arg": "2024-01-01"}},
                                               {"__extn": {"fn": "duration", "arg": "1h"}}]}})",
       R"(datetime("2024-01-01T01:00:00.000Z"))"},
      {R"({"__extn": {"fn": "isIpv4", "args": [{"__extn": {"fn": "ip", "arg": "1.2.3.4"}}]}})", "true"},
      {R"({"__extn": {"fn": "offset", "args": ["2024-01-01", "1h"]}})", nullptr},
      {R"({"__extn": {"fn": "isEmpty", "args": [[]]}})", nullptr},
      // Objects not shaped as an escape are records.
      {R"({"__extn": {"fn": "ip"}})", R"({"__extn": {"fn": "ip"}})"},
      {R"({"__entity": {"type": "A"}})", R"({"__entity": {"type": "A"}})"},
  };
  for (const auto& row : rows) {
    auto v = value_from_json(json(row.json));
    if (!row.expected) {
      // The streamed text is built only when the expectation fails, that is when `v` holds a
      // value, so `to_string` is never called on an error.
      EXPECT_FALSE(v) << row.json << " gave " << v->to_string();
    } else {
      ASSERT_TRUE(v) << row.json << ": " << v.error();
      EXPECT_EQ(v->to_string(), row.expected) << row.json;
    }
  }
}

// Parents are closed transitively: a → G1 → G2 → G3, so G3 is an ancestor of a. An entity is not
// its own ancestor, and the relation runs only upward.
TEST(EntityJsonTest, EntitiesFormAndParentClosure) {
  auto e = entities_from_json(json(R"([
    {"uid": {"__entity": {"type": "U", "id": "a"}}, "parents": [{"type": "G", "id": "1"}], "attrs": {}},
    {"uid": {"type": "G", "id": "1"}, "attrs": {}, "parents": [{"type": "G", "id": "2"}]},
    {"uid": {"type": "G", "id": "2"}, "parents": [{"type": "G", "id": "3"}], "attrs": {}}
  ])"));
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(e->is_ancestor(uid("U", "a"), uid("G", "3")));
  EXPECT_FALSE(e->is_ancestor(uid("G", "2"), uid("G", "2")));
  EXPECT_FALSE(e->is_ancestor(uid("G", "1"), uid("U", "a")));
  // A cycle refuses the collection.
  auto cycle = entities_from_json(json(R"([
    {"uid": {"type": "G", "id": "1"}, "parents": [{"type": "G", "id": "2"}], "attrs": {}},
    {"uid": {"type": "G", "id": "2"}, "parents": [{"type": "G", "id": "1"}], "attrs": {}}
  ])"));
  ASSERT_FALSE(cycle);
  EXPECT_NE(cycle.error().text().find("cycle through `G::\"1\"`"), std::string::npos) << cycle.error();
  // A key outside the entity form, a missing uid, and an object in place of the list are each
  // refused.
  EXPECT_FALSE(entities_from_json(json(R"([{"uid": {"type": "U", "id": "a"}, "extra": 1, "attrs": {}, "parents": []}])")));
  EXPECT_FALSE(entities_from_json(json(R"([{"attrs": {}}])")));
  EXPECT_FALSE(entities_from_json(json(R"({})")));
}

// Depth limits of the JSON value, entity and schema readers: a document nested exactly to a limit
// reads, one level more (or far more) fails with the clear message, never a stack overflow. The
// documents are built by hand: the JSON text reader would refuse them first.
namespace nesting {

using common::json::Array;
using common::json::Object;
using JsonValue = common::json::Value;

// Keeps the entries in the order given, which the chain below relies on.
JsonValue object(std::initializer_list<std::pair<const char*, JsonValue>> entries) {
  Object o;
  for (const auto& [k, v] : entries) o.push_back(k, v);
  return JsonValue(std::move(o));
}

// `levels` arrays around an integer: the integer lies `levels` containers below the top.
JsonValue arrays(int levels) {
  JsonValue v(1);
  for (int i = 0; i < levels; ++i) v = JsonValue(Array{v});
  return v;
}

// A schema with one entity type U and the common types `common` of the empty namespace.
JsonValue schema(JsonValue common) {
  // Only `commonTypes` varies, so a failure comes from the types passed in.
  return object({{"", object({{"entityTypes", object({{"U", object({})}})},
                              {"actions", object({})},
                              {"commonTypes", std::move(common)}})}});
}

// A Set type `levels` deep: Set levels around Long.
JsonValue sets(int levels) {
  // For example, sets(0) is Long and sets(2) is Set of Set of Long.
  JsonValue t = object({{"type", "Long"}});
  for (int i = 0; i < levels; ++i) t = object({{"type", "Set"}, {"element", t}});
  return t;
}

// The name of the i-th common type of a chain: C0000, C0001, ... (names sort in chain order).
std::string link(int i) {
  std::string digits = std::to_string(i);
  return "C" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

// `length` common types, each naming the next; the last is a Long. The reader resolves them in
// name order, so the first is read with all the others inside it.
JsonValue chain(int length) {
  Object types;
  // For example, chain(3) gives C0000 → C0001, C0001 → C0002 and C0002 → Long.
  for (int i = 0; i < length; ++i) types.push_back(link(i), object({{"type", i + 1 < length ? link(i + 1) : "Long"}}));
  return JsonValue(std::move(types));
}

// The error text, or nullopt on success, for any result with a boolean test and error().text().
template <class R>
std::optional<std::string> error_of(const R& r) {
  return r ? std::nullopt : std::optional<std::string>(r.error().text());
}

// One reader under test: its limit, a way to read a document a given number of levels deep, and
// the exact message expected past the limit.
struct Limit {
  const char* reader;
  int limit;
  // Reads a document `levels` deep; the error text, or nullopt when it reads.
  std::function<std::optional<std::string>(int levels)> read;
  // The message of every document deeper than the limit.
  std::string message;
};

}  // namespace nesting

// With `far_past`, documents far deeper than the limits too: the test's own documents that deep
// take more stack to build and copy than a small thread has.
void check_reader_limits(bool far_past) {
  using namespace nesting;
  // One entity whose `key` ("attrs" or "tags") holds the record.
  auto entity = [](const char* key, JsonValue record) {
    // For "tags" the record becomes the entity's tags and `attrs` is left empty. Otherwise the
    // record is the attributes. Either way the result is a one-entity list for U::"u".
    const bool tags = std::string_view(key) == "tags";
    JsonValue attrs = tags ? JsonValue(Object{}) : std::move(record);
    JsonValue e = object({{"uid", object({{"type", "U"}, {"id", "u"}})}, {"attrs", std::move(attrs)},
                          {"parents", JsonValue(Array{})}});
    if (tags) e.as_object().push_back("tags", std::move(record));
    return JsonValue(Array{std::move(e)});
  };
  // The failing path names MAX_TYPE_DEPTH + 1 elements, since the loop runs from 0 to
  // MAX_TYPE_DEPTH inclusive. The same path is expected at limit + 1 and at 1000, so the reader
  // must stop at the first level past the limit.
  std::string set_where = "common type `T`";
  for (int i = 0; i <= MAX_TYPE_DEPTH; ++i) set_where += " element";
  // The context record counts as a level, so it holds arrays(n - 1). The entity readers put
  // arrays(n) inside `attrs` or `tags`, which the expected messages name as a path rather than
  // count.
  const Limit limits[] = {
      {"value", MAX_VALUE_DEPTH, [](int n) { return error_of(value_from_json(arrays(n))); },
       "value: value nested too deeply"},
      // The context record is the first level.
      {"context", MAX_VALUE_DEPTH,
       [](int n) { return error_of(context_from_json(object({{"a", arrays(n - 1)}}))); },
       "context.a: value nested too deeply"},
      {"deferred context", MAX_VALUE_DEPTH,
       [](int n) {
         // value() is called so that a read put off until first use happens inside this lambda;
         // the result is checked after it.
         const JsonValue doc = object({{"a", arrays(n - 1)}});
         auto c = context_from_json_deferred(doc);
         if (c) (void)c->value();
         return error_of(c);
       },
       "context.a: value nested too deeply"},
      {"entity attribute", MAX_VALUE_DEPTH,
       [&](int n) { return error_of(entities_from_json(entity("attrs", object({{"a", arrays(n)}})))); },
       "entity `U::\"u\"` attrs.a: value nested too deeply"},
      {"entity tag", MAX_VALUE_DEPTH,
       [&](int n) { return error_of(entities_from_json(entity("tags", object({{"t", arrays(n)}})))); },
       "entity `U::\"u\"` tags.t: value nested too deeply"},
      {"schema type", MAX_TYPE_DEPTH,
       [](int n) { return error_of(Schema::from_json(schema(object({{"T", sets(n)}})))); },
       set_where + ": type nested too deeply"},
      {"schema common type chain", MAX_TYPE_NESTING,
       [](int n) { return error_of(Schema::from_json(schema(chain(n)))); },
       "common type `" + link(MAX_TYPE_NESTING) + "`: type nested too deeply"},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.reader);
    // Far past the limit first: a raised limit fails here, before the documents at it grow huge.
    if (far_past) {
      const auto far = l.read(1000);
      EXPECT_EQ(far, l.message);
      // A reader that fails far past its limit is not checked at its limit, which would build
      // documents near a raised limit.
      if (far != l.message) continue;
    }
    // Exactly at the limit the document reads; one level more gives the exact message.
    EXPECT_EQ(l.read(l.limit), std::nullopt);
    EXPECT_EQ(l.read(l.limit + 1), l.message);
  }
}

// Runs on the test's own thread, including the documents 1000 levels deep.
TEST(ReaderLimitsTest, NestingAtTheLimitReadsAndOneMoreFails) { check_reader_limits(true); }

// The readers recurse with the nesting: a thread with a small stack reaches every limit all the
// same.
TEST(ReaderLimitsTest, LimitsOnSmallStacks) {
  // Leaves out the 1000-level documents, which, as the comment above says, a small stack cannot
  // build.
  const auto at_the_limits = [] { check_reader_limits(false); };
  EXPECT_PASSES_ON_STACK(fh::stack_test::SMALL_STACK, at_the_limits);
  EXPECT_PASSES_WITHIN_BUDGET(at_the_limits);
}

// A name is one or more identifiers joined by `::` with no spaces, each starting with a letter or
// underscore. Reserved words, the `__cedar` namespace, empty parts and trailing characters are
// refused.
TEST(EntityTypeNameTest, Parse) {
  EXPECT_TRUE(parse_entity_type_name("User"));
  EXPECT_TRUE(parse_entity_type_name("NS::Sub::User"));
  EXPECT_TRUE(parse_entity_type_name("_a1"));
  for (const char* bad : {"", "Foo Bar", "NS::", "::User", "1User", "NS::if", "true", "__cedar::User",
                          "NS ::User", "User\n", "Us-er"}) {
    EXPECT_FALSE(parse_entity_type_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace fh::cedar
