#include <gtest/gtest.h>

#include <algorithm>

#include "apdp/policy/builtin_schema.h"
#include "apdp/policy/cedar_engine.h"
#include "policy_test_util.h"

namespace fh::apdp {
namespace {

using testing::json;
using testing::load;
using testing::new_engine;
using testing::run;
using testing::sorted;
using Strings = std::vector<std::string>;

// Evaluates against the engine's whole set with the given types and ids.
Result<CedarDecision> eval(CedarEngine& e, std::string ptype, std::string pid, std::string rtype, std::string rid,
                           std::string_view context = "{}", std::string_view attrs = "{}",
                           std::string atype = "Action", std::string aid = "read") {
  return run(e.evaluate(ptype, pid, atype, aid, rtype, rid, json(context), json(attrs),
                        e.loaded_unsynchronized().set));
}

constexpr std::string_view PERMIT_ALL = "permit(principal, action, resource);";
// Reading a context attribute that is absent raises an evaluation error.
constexpr std::string_view FORBID_ERRORS = "forbid(principal, action, resource) when { context.absent == 1 };";
constexpr std::string_view PERMIT_ERRORS = "permit(principal, action, resource) when { context.absent == 1 };";

TEST(Evaluate, DecisionsAndDeterminingPolicies) {
  auto engine = new_engine();
  load(engine, "allow_all", PERMIT_ALL);
  load(engine, "allow_alice", R"(permit(principal == User::"alice", action, resource);)");
  load(engine, "deny_bob", R"(forbid(principal == User::"bob", action, resource);)");

  auto alice = eval(engine, "User", "alice", "Resource", "r");
  ASSERT_TRUE(alice.has_value()) << alice.error().message();
  EXPECT_EQ(alice->decision, Decision::Allow);
  EXPECT_EQ(sorted(alice->determining_policies), (Strings{"allow_alice", "allow_all"}));

  auto bob = eval(engine, "User", "bob", "Resource", "r");
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(bob->decision, Decision::Deny);
  EXPECT_EQ(bob->determining_policies, (Strings{"deny_bob"}));
}

TEST(Evaluate, FailClosedRecheck) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string_view>> policies;
    Decision decision;
    Strings determining;  // sorted
    Strings errored;      // the erroring forbids, whatever decided; sorted
  } cases[] = {
      {"erroring forbid turns Allow into Deny",
       {{"allow", PERMIT_ALL}, {"f1", FORBID_ERRORS}},
       Decision::Deny,
       {"f1"},
       {"f1"}},
      {"every erroring forbid is listed",
       {{"allow", PERMIT_ALL}, {"f1", FORBID_ERRORS}, {"f2", FORBID_ERRORS}},
       Decision::Deny,
       {"f1", "f2"},
       {"f1", "f2"}},
      {"erroring permit leaves the Allow",
       {{"allow", PERMIT_ALL}, {"p_err", PERMIT_ERRORS}},
       Decision::Allow,
       {"allow"},
       {}},
      {"a Deny is never re-checked, but its erroring forbids are kept for the effects",
       {{"f_err", FORBID_ERRORS}, {"deny", "forbid(principal, action, resource);"}, {"allow", PERMIT_ALL}},
       Decision::Deny,
       {"deny"},
       {"f_err"}},
      {"no permit: default Deny", {{"f_err", FORBID_ERRORS}}, Decision::Deny, {}, {"f_err"}},
  };
  for (const auto& c : cases) {
    auto engine = new_engine();
    for (const auto& [id, code] : c.policies) load(engine, id, std::string(code));
    auto d = eval(engine, "User", "alice", "Resource", "r");
    ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->decision, c.decision) << c.name;
    EXPECT_EQ(sorted(d->determining_policies), c.determining) << c.name;
    EXPECT_EQ(sorted(d->errored_forbids), c.errored) << c.name;
  }
}

TEST(Evaluate, ErrorOfAPolicyNotLoadedTurnsAllowIntoDeny) {
  auto engine = new_engine();
  load(engine, "allow", PERMIT_ALL);
  load(engine, "p_err", PERMIT_ERRORS);
  cedar::AuthorizationResult answer{cedar::Decision::Allow, {"allow"}, {{"p_err", "e1"}, {"gone", "e2"}}};
  auto d = decide(engine.loaded_unsynchronized(), answer);
  EXPECT_EQ(d.decision, Decision::Deny);
  EXPECT_EQ(d.determining_policies, (Strings{"gone"}));
}

TEST(Evaluate, FailureMessages) {
  auto engine = new_engine();
  load(engine, "allow", PERMIT_ALL);
  struct Case {
    std::string_view name;
    std::string ptype, rtype, atype;
    std::string_view context;
    std::string prefix;
  } cases[] = {
      {"bad principal type", "Foo Bar", "Also Bad", "Action", "{}",
       "Cedar entity creation error: Principal entity creation failed: Cedar entity creation error: Invalid entity "
       "type 'Foo Bar': "},
      {"bad resource type", "User", "Also Bad", "Action", "{}",
       "Cedar entity creation error: Resource entity creation failed: Cedar entity creation error: Invalid entity "
       "type 'Also Bad': "},
      {"bad action type", "User", "Resource", "A B", "{}",
       "Cedar entity creation error: Invalid action type 'A B': "},
      {"null inside the context", "User", "Resource", "Action", R"({"a": {"b": null}})",
       "Cedar policy evaluation error: Context creation error: "},
      {"context that is not an object", "User", "Resource", "Action", "[1]",
       "Cedar policy evaluation error: Context creation error: "},
      {"undeclared entity type", "Widget", "Resource", "Action", "{}",
       "Cedar entity creation error: Failed to create entities collection: "},
  };
  for (const auto& c : cases) {
    auto d = run(engine.evaluate(c.ptype, "x", c.atype, "read", c.rtype, "y", json(c.context), json("{}"),
                                 engine.loaded_unsynchronized().set));
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_TRUE(d.error().message().starts_with(c.prefix)) << c.name << ": " << d.error().message();
  }
}

// A principal and a resource that name one entity are two entries of the collection: built alike
// they are that one entity and the request decides as usual; built differently they conflict.
TEST(Evaluate, PrincipalAndResourceNamingOneEntity) {
  auto engine = new_engine();
  load(engine, "self", R"(permit(principal, action, resource) when { principal == resource && resource.email == "a@x" };)");
  load(engine, "no_self_delete", R"(forbid(principal, action == Action::"delete", resource) when { principal == resource };)");

  auto read = eval(engine, "User", "alice", "User", "alice", R"({"email": "a@x"})", R"({"email": "a@x"})");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->decision, Decision::Allow);
  EXPECT_EQ(read->determining_policies, (Strings{"self"}));

  auto del = eval(engine, "Agent", "bot", "Agent", "bot", "{}", "{}", "Action", "delete");
  ASSERT_TRUE(del.has_value()) << del.error().message();
  EXPECT_EQ(del->decision, Decision::Deny);
  EXPECT_EQ(del->determining_policies, (Strings{"no_self_delete"}));

  auto differ = eval(engine, "User", "alice", "User", "alice", R"({"email": "b@x"})", R"({"email": "a@x"})");
  ASSERT_FALSE(differ.has_value());
  EXPECT_TRUE(differ.error().message().starts_with("Cedar entity creation error: Failed to create entities collection: "))
      << differ.error().message();
}

// Requests in a row that differ in one input of an entity (an attribute's value or kind, the last
// of duplicate keys, an id) decide on their own entities, never on those of the request before;
// and an engine with another schema checks the same entities against its own.
TEST(Evaluate, EachRequestDecidesOnItsOwnEntities) {
  auto engine = new_engine();
  load(engine, "low_risk", R"(permit(principal, action, resource) when { resource.risk_level < 3 };)");
  load(engine, "trusted_alice",
       R"(permit(principal == Agent::"alice", action, resource) when { principal.trust_level > 4 };)");
  struct Step {
    std::string_view name;
    std::string principal_id;
    std::string_view context;
    std::string_view attrs;
    Decision decision;
  } steps[] = {
      {"first", "bob", R"({"risk_level": 1})", "{}", Decision::Allow},
      {"the same again", "bob", R"({"risk_level": 1})", "{}", Decision::Allow},
      {"another value", "bob", R"({"risk_level": 5})", "{}", Decision::Deny},
      {"another kind (absent, so the default 1)", "bob", R"({"risk_level": "5"})", "{}", Decision::Allow},
      {"the last of duplicate keys", "bob", R"({"risk_level": 1, "risk_level": 5})", "{}", Decision::Deny},
      {"a principal attribute", "alice", R"({"risk_level": 5})", R"({"trust_level": 5})", Decision::Allow},
      {"another principal id", "bob", R"({"risk_level": 5})", R"({"trust_level": 5})", Decision::Deny},
  };
  for (const auto& s : steps) {
    auto d = eval(engine, "Agent", s.principal_id, "Tool", "search", s.context, s.attrs);
    ASSERT_TRUE(d.has_value()) << s.name << ": " << d.error().message();
    EXPECT_EQ(d->decision, s.decision) << s.name;
  }

  // Tool entities always carry attributes, which this schema's Tool does not declare.
  auto narrow = CedarEngine::create_with_schema(
      json(R"({"": {"entityTypes": {"User": {}, "Tool": {}}, "actions": {"read": {}}}})"));
  ASSERT_TRUE(narrow.has_value()) << narrow.error().message();
  load(*narrow, "allow", PERMIT_ALL);
  for (int round = 0; round < 2; ++round) {
    auto ok = eval(engine, "User", "u", "Tool", "search");
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->decision, Decision::Allow);
    auto refused = eval(*narrow, "User", "u", "Tool", "search");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with(
        "Cedar entity creation error: Failed to create entities collection: "))
        << refused.error().message();
  }
}

TEST(Evaluate, AbsentContextIsAnEmptyContext) {
  auto engine = new_engine();
  load(engine, "allow", PERMIT_ALL);
  auto d = eval(engine, "User", "alice", "Resource", "r", "null");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->decision, Decision::Allow);
  auto r = run(engine.evaluate_request("alice", "read", "doc", common::json::Value(), common::json::Value()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->decision, Decision::Allow);
}

// Every entity the attribute tables can build conforms to the built-in schema, whichever keys
// the source holds.
TEST(Evaluate, EveryBuiltInTypeConformsWithEveryTableKey) {
  auto engine = new_engine();
  load(engine, "allow", PERMIT_ALL);
  const std::string_view full_source = R"({
    "agent_name": "n", "provider": "p", "model": "m", "trust_level": 2, "trust_state": "trusted",
    "owner": "o", "tenant_id": "t", "authority_class": "Autonomous", "max_tokens": 5,
    "capabilities": ["c"], "allowed_tools": ["x"], "tool_name": "n", "tool_description": "d",
    "tool_category": "c", "risk_level": 2, "requires_approval": true, "email": "e", "department": "d",
    "name": "n", "api_name": "n", "api_version": "v", "rate_limit": 3, "model_name": "n",
    "model_provider": "p", "model_max_tokens": 7, "resource_name": "n", "resource_owner": "o",
    "classification": "c", "conversation_owner": "o", "connect_host": "h", "connect_port": 1,
    "connect_scheme": "s", "connect_resolved_ip": "i", "connect_is_ip_literal": false})";
  for (const auto& type : BUILTIN_CEDAR_SCHEMA.entity_types) {
    std::string t(type.name);
    for (std::string_view source : {std::string_view("{}"), full_source}) {
      auto as_resource = eval(engine, "Agent", "a1", t, "h:1", source, source);
      EXPECT_TRUE(as_resource.has_value()) << t << " as resource: " << as_resource.error().message();
      auto as_principal = eval(engine, t, "h:1", "Resource", "r", source, source);
      EXPECT_TRUE(as_principal.has_value()) << t << " as principal: " << as_principal.error().message();
    }
  }
}

TEST(BuiltinSchema, ConformanceIsStillChecked) {
  auto engine = new_engine();
  auto user = cedar::parse_entity_type_name("User");
  auto connect = cedar::parse_entity_type_name("Connect");
  ASSERT_TRUE(user && connect);
  cedar::Entity extra(cedar::EntityUid{*user, "u"}, {{"bogus", cedar::Value("x")}});
  EXPECT_FALSE(cedar::Entities::create({extra}, &engine.schema()).has_value());
  cedar::Entity missing(cedar::EntityUid{*connect, "c"}, {{"host", cedar::Value("h")}});
  EXPECT_FALSE(cedar::Entities::create({missing}, &engine.schema()).has_value());
  cedar::Entity wrong_type(cedar::EntityUid{*user, "u"}, {{"level", cedar::Value("high")}});
  EXPECT_FALSE(cedar::Entities::create({wrong_type}, &engine.schema()).has_value());
}

TEST(BuiltinSchema, Shape) {
  const auto& s = BUILTIN_CEDAR_SCHEMA;
  EXPECT_EQ(s.entity_types.size(), 24u);
  EXPECT_EQ(s.actions.size(), 26u);
  size_t attributes = 0, applies = 0;
  Strings required;
  for (const auto& t : s.entity_types) {
    attributes += t.attributes.size();
    for (const auto& a : t.attributes) {
      if (a.required) required.push_back(std::string(t.name) + "." + std::string(a.name));
    }
  }
  for (const auto& a : s.actions) applies += a.principal_types.size() + a.resource_types.size();
  EXPECT_EQ(attributes, 134u);  // 120 plus the 14 that entity building writes
  EXPECT_EQ(applies, 226u);
  EXPECT_EQ(required, (Strings{"Agent.authority_class", "Connect.host", "Connect.port"}));

  auto doc = builtin_schema_json();
  const auto* ns = doc.find("");
  ASSERT_NE(ns, nullptr);
  ASSERT_EQ(ns->as_object().size(), 2u);
  EXPECT_EQ(ns->as_object().at(0).key, "entityTypes");
  EXPECT_EQ(ns->as_object().at(1).key, "actions");
  const auto* tags = ns->find("entityTypes")->find("Role")->find("shape")->find("attributes")->find("permissions");
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(*tags, json(R"({"type": "Set", "element": {"type": "String"}, "required": false})"));
  const auto* tunnel = ns->find("actions")->find("tunnel");
  EXPECT_EQ(*tunnel, json(R"({"appliesTo": {"principalTypes": ["Agent", "Service", "Bot"],
                                           "resourceTypes": ["Connect"]}})"));

  // The rendered document: every attribute object carries an explicit boolean "required" (the
  // format's default would make it required), after "type" and a set's "element".
  size_t rendered_types = 0, rendered_attributes = 0, rendered_applies = 0;
  for (const auto& t : ns->find("entityTypes")->as_object()) {
    ++rendered_types;
    ASSERT_EQ(t.value.as_object().size(), 1u) << t.key;
    const auto& shape = *t.value.find("shape");
    ASSERT_EQ(shape.as_object().size(), 2u) << t.key;
    EXPECT_EQ(shape.as_object().at(0).key, "type");
    EXPECT_EQ(*shape.find("type"), json(R"("Record")"));
    for (const auto& a : shape.find("attributes")->as_object()) {
      ++rendered_attributes;
      const auto& fields = a.value.as_object();
      ASSERT_GE(fields.size(), 2u) << t.key << "." << a.key;
      EXPECT_EQ(fields.at(0).key, "type") << t.key << "." << a.key;
      EXPECT_EQ(fields.at(fields.size() - 1).key, "required") << t.key << "." << a.key;
      EXPECT_TRUE(fields.at(fields.size() - 1).value.is_bool()) << t.key << "." << a.key;
    }
  }
  for (const auto& a : ns->find("actions")->as_object()) {
    const auto& applies = *a.value.find("appliesTo");
    rendered_applies +=
        applies.find("principalTypes")->as_array().size() + applies.find("resourceTypes")->as_array().size();
  }
  EXPECT_EQ(rendered_types, 24u);
  EXPECT_EQ(rendered_attributes, 134u);
  EXPECT_EQ(ns->find("actions")->as_object().size(), 26u);
  EXPECT_EQ(rendered_applies, 226u);
}

}  // namespace
}  // namespace fh::apdp
