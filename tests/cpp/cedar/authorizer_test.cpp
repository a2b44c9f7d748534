// Decisions, determining policies and evaluation errors.
#include <gtest/gtest.h>

#include <functional>

#include "small_stack.h"
#include "test_util.h"

namespace fh::cedar {
namespace {

using testing::json;
using testing::uid;

struct Case {
  const char* name;
  const char* policies;
  Decision decision;
  std::vector<std::string> determining;
  std::vector<std::string> errors;
};

TEST(AuthorizerTest, DecisionTable) {
  auto ents = entities_from_json(json(R"([
    {"uid": {"type": "User", "id": "alice"}, "attrs": {"level": 3}, "parents": [{"type": "Group", "id": "staff"}]},
    {"uid": {"type": "Action", "id": "read"}, "parents": [{"type": "Action", "id": "any"}], "attrs": {}}
  ])"));
  ASSERT_TRUE(ents) << ents.error();
  auto ctx = context_from_json(json(R"({"mfa": true})"));
  ASSERT_TRUE(ctx);
  Request req{uid("User", "alice"), uid("Action", "read"), uid("Doc", "d"), *ctx};
  const Case cases[] = {
      {"empty set denies", "", Decision::Deny, {}, {}},
      {"one permit", "permit(principal, action, resource);", Decision::Allow, {"policy0"}, {}},
      {"forbid overrides permit",
       "permit(principal, action, resource); forbid(principal in Group::\"staff\", action, resource);",
       Decision::Deny, {"policy1"}, {}},
      {"all satisfied permits determine",
       "permit(principal, action in Action::\"any\", resource); permit(principal is User, action, resource);"
       "permit(principal == User::\"bob\", action, resource);",
       Decision::Allow, {"policy0", "policy1"}, {}},
      {"erroring forbid is skipped",
       "permit(principal, action, resource); forbid(principal, action, resource) when { principal.nope };",
       Decision::Allow, {"policy0"}, {"policy1"}},
      {"erroring permit alone denies with empty reasons",
       "permit(principal, action, resource) when { principal.level + 9223372036854775807 > 0 };",
       Decision::Deny, {}, {"policy0"}},
      {"non-bool condition is an error", "permit(principal, action, resource) when { 1 };", Decision::Deny,
       {}, {"policy0"}},
      {"unless", "permit(principal, action, resource) unless { context.mfa };", Decision::Deny, {}, {}},
      {"false condition stops before a later error",
       "permit(principal, action, resource) when { false } when { principal.nope };", Decision::Deny, {}, {}},
      {"scope mismatch skips conditions",
       "permit(principal, action, resource is Folder) when { principal.nope };", Decision::Deny, {}, {}},
      {"errors are reported even under a deny",
       "forbid(principal, action, resource); permit(principal, action, resource) when { resource.x };",
       Decision::Deny, {"policy0"}, {"policy1"}},
  };
  for (const auto& c : cases) {
    auto ps = parse_policies(c.policies);
    ASSERT_TRUE(ps) << c.name << ": " << ps.error().to_string();
    PolicySet set;
    for (auto& p : *ps) ASSERT_TRUE(set.add(p));
    auto r = is_authorized(req, set, *ents);
    EXPECT_EQ(r.decision, c.decision) << c.name;
    EXPECT_EQ(r.determining, c.determining) << c.name;
    std::vector<std::string> errs;
    for (const auto& e : r.errors) {
      errs.push_back(e.policy_id);
      EXPECT_FALSE(e.message().empty()) << c.name;
    }
    EXPECT_EQ(errs, c.errors) << c.name;
  }
}

// An error's text names the entity or record it failed on. It is read after the request and the
// entities are gone, so it must not lean on them.
TEST(AuthorizerTest, ErrorTextsOutliveTheRequest) {
  struct Row {
    const char* condition;
    const char* message;
  };
  const Row rows[] = {
      {"principal.level", "`User::\"al\\\"ice\"` does not have the attribute `level`"},
      {"principal.getTag(context.tag)", "`User::\"al\\\"ice\"` does not have the tag `no such tag`"},
      {"resource.x", "entity `Doc::\"d\"` does not exist"},
      {"resource.hasTag(\"k\") || resource.getTag(\"k\")", "entity `Doc::\"d\"` does not exist"},
      {"principal.boss.x", "entity `User::\"bob\"` does not exist"},
      {"context.r.x", "record does not have the attribute `x`"},
  };
  PolicySet set;
  for (size_t i = 0; i < std::size(rows); ++i) {
    auto p = parse_policy("p" + std::to_string(i),
                          std::string("permit(principal, action, resource) when { ") + rows[i].condition + " };");
    ASSERT_TRUE(p) << rows[i].condition << ": " << p.error().to_string();
    ASSERT_TRUE(set.add(*p));
  }
  AuthorizationResult r;
  {
    auto ents = entities_from_json(json(R"([{"uid": {"type": "User", "id": "al\"ice"}, "tags": {"k": "v"},
                                            "attrs": {"boss": {"__entity": {"type": "User", "id": "bob"}}}, "parents": []}])"));
    ASSERT_TRUE(ents) << ents.error();
    auto ctx = context_from_json(json(R"({"tag": "no such tag", "r": {"y": 1}})"));
    ASSERT_TRUE(ctx) << ctx.error();
    r = is_authorized(Request{uid("User", "al\"ice"), uid("Action", "read"), uid("Doc", "d"), *ctx}, set, *ents);
  }
  ASSERT_EQ(r.errors.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(r.errors[i].policy_id, "p" + std::to_string(i));
    EXPECT_EQ(r.errors[i].message(), rows[i].message) << rows[i].condition;
  }
}

// The evaluator recurses with the height of the tree, which the parser bounds, and with the
// nesting of the values it compares: policies at the height limit, parsed here, evaluate on a
// thread with a small stack as they do here.
TEST(AuthorizerTest, TreesAtTheHeightLimitOnSmallStacks) {
  auto nest = [](int n, const char* open, const char* inner, const char* close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  // Each condition as deep as the parser takes it: the deepest that parses, checked against the
  // nesting error of one level more.
  const std::function<std::string(int)> forms[] = {
      [&](int n) { return nest(n, "(", "context.a", " < 2)"); },  // a type error deep down
      [&](int n) { return nest(n, "[", "context.a", "]") + " == [1]"; },
      [&](int n) { return nest(n, "{a: ", "context.a", "}") + " == {a: 1}"; },
      [&](int n) { return nest(n, "[", "context.a", "].contains(1)"); },
      [&](int n) { return nest(n, "!(", "context.a == 2", ")"); },
      [&](int n) { return nest(n, "(context.a == 1 && ", "true", ")"); },
      [&](int n) { return nest(n, "if context.a == 1 then ", "true", " else false"); },
      [&](int n) { return "context.a" + nest(n, "", "", " + 1") + " > 0"; },
      [](int) { return std::string("context.x == context.y && [context.x, context.y].contains(context.x)"); },
  };
  PolicySet set;
  for (size_t i = 0; i < std::size(forms); ++i) {
    auto policy = [&](int n) {
      return parse_policy("p" + std::to_string(i), "permit(principal, action, resource) when { " + forms[i](n) + " };");
    };
    int n = detail::MAX_NESTING;
    while (n > 0 && !policy(n)) --n;
    ASSERT_GT(n, 0) << i;
    if (n < detail::MAX_NESTING) {
      ASSERT_FALSE(policy(n + 1)) << i;
    }
    ASSERT_TRUE(set.add(*policy(n)));
  }
  // Two records as deep as the reader takes them below the context.
  common::json::Value deep(1);
  for (int i = 0; i < MAX_VALUE_DEPTH - 1; ++i) {
    common::json::Object o;
    o.push_back("a", std::move(deep));
    deep = common::json::Value(std::move(o));
  }
  common::json::Object context;
  context.push_back("a", 1);
  context.push_back("x", deep);
  context.push_back("y", deep);
  auto ctx = context_from_json(common::json::Value(std::move(context)));
  ASSERT_TRUE(ctx) << ctx.error();
  const Request request{uid("User", "u"), uid("Action", "read"), uid("Doc", "d"), *ctx};
  const Entities none;
  const auto here = is_authorized(request, set, none);
  ASSERT_EQ(here.decision, Decision::Allow);
  ASSERT_FALSE(here.errors.empty());
  auto same_answer = [&] {
    const auto there = is_authorized(request, set, none);
    EXPECT_EQ(there.decision, here.decision);
    EXPECT_EQ(there.determining, here.determining);
    ASSERT_EQ(there.errors.size(), here.errors.size());
    for (size_t i = 0; i < here.errors.size(); ++i) {
      EXPECT_EQ(there.errors[i].policy_id, here.errors[i].policy_id);
      EXPECT_EQ(there.errors[i].message(), here.errors[i].message());
    }
  };
  EXPECT_PASSES_ON_STACK(fh::stack_test::SMALL_STACK, same_answer);
  EXPECT_PASSES_WITHIN_BUDGET(same_answer);
}

// The engine builds entities from literal values and checks them against the built-in schema.
TEST(AuthorizerTest, EntitiesBuiltInCode) {
  Entity agent(uid("Agent", "a1"), {{"name", Value("a1")}, {"trust_level", Value(1)},
                                    {"capabilities", Value::string_set({"x", "y", "x"})},
                                    {"requires", Value(false)}});
  auto ents = Entities::create({agent});
  ASSERT_TRUE(ents) << ents.error();
  auto ps = parse_policies(
      "permit(principal is Agent, action, resource) when { principal.capabilities.contains(\"y\") && "
      "principal.trust_level >= 1 && principal.name like \"a*\" };");
  ASSERT_TRUE(ps);
  PolicySet set;
  ASSERT_TRUE(set.add((*ps)[0]));
  auto r = is_authorized(Request{uid("Agent", "a1"), uid("Action", "invoke"), uid("Tool", "t"), {}}, set, *ents);
  EXPECT_EQ(r.decision, Decision::Allow);
  // Identical entries for one uid are one entity; conflicting ones are refused.
  auto twice = Entities::create({agent, agent});
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->size(), 1u);
  EXPECT_FALSE(Entities::create({agent, Entity(uid("Agent", "a1"), {{"name", Value("a1")}})}));
}

// Determining policies are listed in byte order of their ids, whatever the order in which the
// policies were added or removed.
TEST(AuthorizerTest, DeterminingIdsInByteOrderAfterAddAndRemove) {
  auto p = parse_policy("x", "permit(principal, action, resource);");
  auto f = parse_policy("x", "forbid(principal, action, resource);");
  ASSERT_TRUE(p && f);
  PolicySet set;
  for (const char* id : {"b", "a10", "c", "a2", "B"}) ASSERT_TRUE(set.add((*p)->with_id(id)));
  Request req{uid("User", "u"), uid("Action", "a"), uid("Doc", "d"), {}};
  auto r = is_authorized(req, set, Entities());
  EXPECT_EQ(r.decision, Decision::Allow);
  EXPECT_EQ(r.determining, (std::vector<std::string>{"B", "a10", "a2", "b", "c"}));
  ASSERT_TRUE(set.remove("a10"));
  ASSERT_TRUE(set.remove("B"));
  ASSERT_TRUE(set.add((*p)->with_id("a1")));
  r = is_authorized(req, set, Entities());
  EXPECT_EQ(r.determining, (std::vector<std::string>{"a1", "a2", "b", "c"}));
  ASSERT_TRUE(set.add((*f)->with_id("z")));
  ASSERT_TRUE(set.add((*f)->with_id("0")));
  r = is_authorized(req, set, Entities());
  EXPECT_EQ(r.decision, Decision::Deny);
  EXPECT_EQ(r.determining, (std::vector<std::string>{"0", "z"}));

  // Ids that agree in their first eight bytes, or end within them, are ordered by what follows.
  PolicySet long_ids;
  for (const char* id : {"policy-10", "policy-9", "policy-1", "policy-", "polic", "policy-10a", "\xffpolicy"}) {
    ASSERT_TRUE(long_ids.add((*p)->with_id(id)));
  }
  r = is_authorized(req, long_ids, Entities());
  EXPECT_EQ(r.determining, (std::vector<std::string>{"polic", "policy-", "policy-1", "policy-10", "policy-10a",
                                                     "policy-9", "\xffpolicy"}));
}

// A context naming keys twice is refused naming the least of them, whatever the object's size;
// keys that differ only where a quick comparison does not look are not duplicates.
TEST(AuthorizerTest, DuplicateContextKeyNamesTheLeast) {
  for (int filler : {0, 20}) {
    std::string text = R"({"zeta": 1, "beta": 1, "abcd": 1, "aecd": 1)";
    for (int i = 0; i < filler; ++i) text += ", \"k" + std::to_string(i) + "\": 0";
    auto unique = context_from_json_deferred(json(text + "}"));
    EXPECT_TRUE(unique) << filler << ": " << unique.error();
    auto twice = context_from_json_deferred(json(text + R"(, "zeta": 2, "beta": 2})"));
    ASSERT_FALSE(twice) << filler;
    EXPECT_EQ(twice.error().kind(), Error::Kind::Context);
    EXPECT_EQ(twice.error().text(), "context: duplicate key `beta`") << filler;
  }
}

}  // namespace
}  // namespace fh::cedar
