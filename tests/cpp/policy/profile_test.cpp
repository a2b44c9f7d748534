#include <gtest/gtest.h>

#include "apdp/policy/policy_profile.h"
#include "policy_test_util.h"

namespace fh::apdp {
namespace {

using testing::make_policy;
using Strings = std::vector<std::string>;

PolicyProfile analyze_ok(std::string_view code, std::string id = "p") {
  auto r = PolicyProfile::analyze(make_policy(id, std::string(code)));
  EXPECT_TRUE(r.has_value()) << code << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : PolicyProfile{};
}

TEST(PolicyProfile, EmptyScopePermitAndForbid) {
  auto p = analyze_ok("permit(principal, action, resource);", "id1");
  EXPECT_EQ(p.policy_id, "id1");
  EXPECT_EQ(p.principal_type, "User");
  EXPECT_EQ(p.action_type, "Action");
  EXPECT_EQ(p.resource_type, "Resource");
  EXPECT_TRUE(p.principal_refs.empty() && p.action_refs.empty() && p.resource_refs.empty());
  EXPECT_TRUE(p.context_attributes.empty());
  EXPECT_EQ(p.complexity, 1);
  EXPECT_FALSE(p.is_forbid);
  EXPECT_FALSE(p.enforcement_effect);
  EXPECT_TRUE(p.attenuation.is_none());
  EXPECT_FALSE(p.obligations);

  auto f = analyze_ok("forbid(principal, action, resource);");
  EXPECT_EQ(f.complexity, 2);
  EXPECT_TRUE(f.is_forbid);
}

TEST(PolicyProfile, ImpliedTypes) {
  struct Case {
    std::string_view code, principal, resource;
  } cases[] = {
      // The first row of the table that matches anywhere in the text wins, comments included.
      {R"(permit(principal == Agent::"a", action, resource); // User::)", "User", "Resource"},
      {R"(permit(principal == Agent::"a", action, resource == Connect::"h:1");)", "Agent", "Connect"},
      {"permit(principal is Service, action, resource is API);", "Service", "API"},
      {R"(permit(principal in Group::"g", action, resource in Album::"x");)", "Group", "Album"},
      {R"(permit(principal in Role::"r", action, resource) when { resource == Tool::"t" };)", "Role", "Tool"},
      {R"(permit(principal is Bot, action, resource == Document::"d" ) when { context.f == File::"x" };)", "Bot",
       "File"},
      {"permit(principal, action, resource is Widget);", "User", "Resource"},
      // Group and Role are implied only by a reference: an "is" test names neither.
      {"permit(principal is Group, action, resource is Connect);", "User", "Connect"},
      {"permit(principal is Role, action, resource);", "User", "Resource"},
  };
  for (const auto& c : cases) {
    auto p = analyze_ok(c.code);
    EXPECT_EQ(p.principal_type, c.principal) << c.code;
    EXPECT_EQ(p.resource_type, c.resource) << c.code;
  }
}

TEST(PolicyProfile, ScopeRefsAndContextAttributes) {
  auto p = analyze_ok(
      "permit(principal, action, resource)\n"
      "when { (principal.level >= 2) && principal.department == \"x\" && resource.owner == principal.name &&\n"
      "       context.time.hour > 1 && (context.region == \"eu\") };");
  EXPECT_EQ(p.principal_refs, (Strings{"(principal.level", "principal.department", "principal.name"}));
  EXPECT_EQ(p.resource_refs, (Strings{"resource.owner"}));
  EXPECT_TRUE(p.action_refs.empty());
  // "time" from the substring test and again from its token; "(context.region" starts no token.
  EXPECT_EQ(p.context_attributes, (Strings{"time", "time"}));
}

TEST(ContextAttributeNames, Tokens) {
  EXPECT_EQ(context_attribute_names("context.a.b context.c) (context.d context. context..x context.e"),
            (Strings{"a", "c)", "e"}));
}

TEST(ScopeRefs, ColonsBeforeDotsAndTokensListedTwice) {
  EXPECT_EQ(scope_refs("x principal::a.principal.b y principal.c", "principal"),
            (Strings{"principal::a.principal.b", "principal::a.principal.b", "principal.c"}));
  EXPECT_EQ(scope_refs("a\u00a0principal.x\u3000principal.y", "principal"), (Strings{"principal.x", "principal.y"}));
  // Every ASCII White_Space character separates tokens; other control characters do not.
  EXPECT_EQ(scope_refs("\tprincipal.a\nprincipal.b\vprincipal.c\fprincipal.d\rprincipal.e\x1fprincipal.f", "principal"),
            (Strings{"principal.a", "principal.b", "principal.c", "principal.d", "principal.e\x1fprincipal.f"}));
  // Bytes that are not UTF-8 belong to tokens like any other non-space character.
  EXPECT_EQ(scope_refs("\xffprincipal.x \xe2\x80", "principal"), (Strings{"\xffprincipal.x"}));
}

TEST(PolicyComplexity, Scores) {
  struct Case {
    std::string_view text;
    int expected;
  } cases[] = {
      {"permit(principal, action, resource);", 1},
      {"permit(principal, action, resource) when { 1 < 2 && true };", 2},
      {"permit(principal, action, resource); // forbid !", 3},
      {"permit(principal, action, resource); // begin here", 2},  // "in " inside a word
      {"(((", 2},
      {"((", 1},
      {"forbid(principal is User in Group::\"g\", action, resource) when { !(context.a <= 1) || "
       "principal.b == resource.c && action.d >= 1 } unless { (x) };",
       10},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_complexity(c.text), c.expected) << c.text;
}

TEST(EnforcementEffectText, RoundTrip) {
  for (int i = 0; i < 8; ++i) {
    auto e = static_cast<EnforcementEffect>(i);
    EXPECT_EQ(parse_enforcement_effect(as_str(e)), e);
  }
  EXPECT_EQ(as_str(EnforcementEffect::SeverSubtree), "sever_subtree");
  EXPECT_EQ(as_str(EnforcementEffect::RequireApproval), "require_approval");
  EXPECT_FALSE(parse_enforcement_effect("Observe"));
  EXPECT_FALSE(parse_enforcement_effect("observe "));
  EXPECT_FALSE(parse_enforcement_effect(""));
}

}  // namespace
}  // namespace fh::apdp
