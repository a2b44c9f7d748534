#include "apdp/subagent_attenuation/validator.h"

#include <gtest/gtest.h>

#include <functional>

#include "attenuation/support.h"
#include "common/text.h"

namespace fh::apdp {
namespace {

using testing::at;
using testing::matchers;
using K = AttenuationViolationKind;

const common::UtcDateTime NOW = at("2025-01-01T00:00:00Z");

ParentContext context() {
  ParentContext ctx;
  ctx.parent_handle_id = "h-parent";
  ctx.parent_scope.allowed_tools = {"read", "write"};
  ctx.parent_scope.allowed_resources = matchers({"Doc::\"1\"", "Doc::\"2\""});
  ctx.parent_scope.allowed_intents = {"support"};
  ctx.parent_scope.max_depth = 3;
  ctx.parent_scope.time_budget_seconds = 600;
  ctx.parent_scope.deadline = at("2025-01-01T01:00:00Z");
  ctx.parent_scope.depth = 2;
  ctx.parent_tenant = ctx.child_tenant = "t";
  ctx.tenant_threshold_seconds = UINT64_MAX;
  ctx.now = NOW;
  return ctx;
}

RequestedScope request() {
  RequestedScope r;
  r.allowed_tools = {"read"};
  r.allowed_resources = matchers({"Doc::\"1\""});
  r.allowed_intents = {"support"};
  r.max_depth = 2;
  r.time_budget_seconds = 60;
  return r;
}

struct RefusalCase {
  const char* name;
  std::function<void(ParentContext&, RequestedScope&)> setup;
  std::vector<K> kinds;
  std::string message;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, KindsAndMessage) {
  auto ctx = context();
  auto req = request();
  GetParam().setup(ctx, req);
  auto r = validate_strict_subset(ctx, req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kinds, GetParam().kinds);
  EXPECT_EQ(r.error().message, GetParam().message);
  EXPECT_EQ(r.error().reason_code, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Refusals,
    ::testing::Values(
        RefusalCase{"missing_tools_counted_with_duplicates",
                    [](auto& c, auto& r) {
                      c.parent_scope.allowed_tools = {"q"};
                      r.allowed_tools = {"x", "x", "y", "z"};
                    },
                    {K::AllowedTools},
                    R"(4 tool(s) not in parent.allowed_tools (e.g. ["x", "x", "y"]))"},
        RefusalCase{"requested_wildcard_is_plain_text_without_parent_wildcard",
                    [](auto&, auto& r) { r.allowed_tools = {"*"}; },
                    {K::AllowedTools},
                    R"(1 tool(s) not in parent.allowed_tools (e.g. ["*"]))"},
        RefusalCase{"empty_parent_list_misses_everything",
                    [](auto& c, auto& r) {
                      c.parent_scope.allowed_tools = {};
                      r.allowed_tools = {"a", "b"};
                    },
                    {K::AllowedTools},
                    R"(2 tool(s) not in parent.allowed_tools (e.g. ["a", "b"]))"},
        RefusalCase{"resources_compared_as_plain_text",
                    [](auto&, auto& r) { r.allowed_resources = matchers({"Doc::*"}); },
                    {K::AllowedResources},
                    R"(1 resource(s) not in parent.allowed_resources (e.g. ["Doc::*"]))"},
        RefusalCase{"intents",
                    [](auto&, auto& r) { r.allowed_intents = {"billing", "support"}; },
                    {K::AllowedIntents},
                    R"(1 intent(s) not in parent.allowed_intents (e.g. ["billing"]))"},
        RefusalCase{"empty_resources_would_lift_restriction",
                    [](auto&, auto& r) { r.allowed_resources = {}; },
                    {K::AllowedResources},
                    "empty allowed_resources would lift the restriction of "
                    "parent.allowed_resources (2 resource(s))"},
        RefusalCase{"empty_intents_would_lift_restriction",
                    [](auto&, auto& r) { r.allowed_intents = {}; },
                    {K::AllowedIntents},
                    "empty allowed_intents would lift the restriction of "
                    "parent.allowed_intents (1 intent(s))"},
        RefusalCase{"parent_depth_zero_refuses_zero",
                    [](auto& c, auto& r) {
                      c.parent_scope.max_depth = 0;
                      r.max_depth = 0;
                    },
                    {K::MaxDepth}, "max_depth 0 exceeds parent.max_depth - 1 = 0"},
        RefusalCase{"parent_depth_one_refuses_one",
                    [](auto& c, auto& r) {
                      c.parent_scope.max_depth = 1;
                      r.max_depth = 1;
                    },
                    {K::MaxDepth}, "max_depth 1 exceeds parent.max_depth - 1 = 0"},
        RefusalCase{"depth_at_u32_max",
                    [](auto& c, auto& r) {
                      c.parent_scope.max_depth = 4294967295u;
                      r.max_depth = 4294967295u;
                    },
                    {K::MaxDepth},
                    "max_depth 4294967295 exceeds parent.max_depth - 1 = 4294967294"},
        RefusalCase{"budget_above_parent",
                    [](auto&, auto& r) { r.time_budget_seconds = 601; },
                    {K::TimeBudget}, "time_budget_seconds 601 exceeds parent.time_budget_seconds 600"},
        RefusalCase{"tools_depth_budget_together_in_order",
                    [](auto&, auto& r) {
                      r.allowed_tools = {"exec"};
                      r.max_depth = 3;
                      r.time_budget_seconds = 4294967295u;
                    },
                    {K::AllowedTools, K::MaxDepth, K::TimeBudget},
                    R"(1 tool(s) not in parent.allowed_tools (e.g. ["exec"]); )"
                    "max_depth 3 exceeds parent.max_depth - 1 = 2; "
                    "time_budget_seconds 4294967295 exceeds parent.time_budget_seconds 600"},
        RefusalCase{"cross_tenant_after_the_five_checks",
                    [](auto& c, auto& r) {
                      c.child_tenant = "other";
                      r.time_budget_seconds = 601;
                    },
                    {K::TimeBudget, K::CrossTenant},
                    "time_budget_seconds 601 exceeds parent.time_budget_seconds 600; "
                    R"(child tenant "other" differs from parent tenant "t")"},
        RefusalCase{"no_canonical_parent_deadline",
                    [](auto& c, auto&) { c.parent_scope.deadline.reset(); },
                    {K::TimeBudget},
                    "parent RunHandle has no canonical deadline; cannot bound child deadline"},
        RefusalCase{"deadline_overflow_checked_before_missing_deadline",
                    [](auto& c, auto&) {
                      c.now = common::UtcDateTime::max_value();
                      c.parent_scope.deadline.reset();
                    },
                    {K::TimeBudget}, "resolved time budget overflows wall-clock arithmetic"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AdmitCase {
  const char* name;
  std::function<void(ParentContext&, RequestedScope&)> setup;
};

class Admitted : public ::testing::TestWithParam<AdmitCase> {};

TEST_P(Admitted, ResolvesAChild) {
  auto ctx = context();
  auto req = request();
  GetParam().setup(ctx, req);
  auto r = validate_strict_subset(ctx, req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r.value().allowed_tools, req.allowed_tools);
  EXPECT_EQ(r.value().allowed_resources, req.allowed_resources);
  EXPECT_EQ(r.value().allowed_intents, req.allowed_intents);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Admitted,
    ::testing::Values(
        AdmitCase{"parent_tool_wildcard_admits_anything",
                  [](auto& c, auto& r) {
                    c.parent_scope.allowed_tools = {"x", "*"};
                    r.allowed_tools = {"*", "exec", "exec"};
                  }},
        AdmitCase{"parent_resource_wildcard_admits_empty",
                  [](auto& c, auto& r) {
                    c.parent_scope.allowed_resources = matchers({"*"});
                    r.allowed_resources = {};
                  }},
        AdmitCase{"unrestricted_parent_admits_empty_lists",
                  [](auto& c, auto& r) {
                    c.parent_scope.allowed_resources = {};
                    c.parent_scope.allowed_intents = {};
                    r.allowed_resources = {};
                    r.allowed_intents = {};
                  }},
        AdmitCase{"empty_requested_tools_is_only_advisory",
                  [](auto&, auto& r) { r.allowed_tools = {}; }},
        AdmitCase{"equal_budgets_pass", [](auto&, auto& r) { r.time_budget_seconds = 600; }},
        AdmitCase{"depth_limit_one_admits_zero",
                  [](auto& c, auto& r) {
                    c.parent_scope.max_depth = 1;
                    r.max_depth = 0;
                  }},
        AdmitCase{"order_and_duplicates_kept",
                  [](auto&, auto& r) {
                    r.allowed_tools = {"write", "read", "write"};
                    r.allowed_resources = matchers({"Doc::\"2\"", "Doc::\"1\"", "Doc::\"2\""});
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resolution, ChildFields) {
  auto ctx = context();
  auto req = request();
  req.max_depth = 0;
  auto r = validate_strict_subset(ctx, req);
  ASSERT_TRUE(r.has_value());
  const GrantedScope& child = r.value();
  EXPECT_EQ(child.max_depth, 0u);
  EXPECT_EQ(child.time_budget_seconds, 60u);
  EXPECT_EQ(child.deadline, at("2025-01-01T00:01:00Z"));
  EXPECT_EQ(child.parent_run_handle_id, "h-parent");
  EXPECT_EQ(child.depth, 3u);
}

struct BudgetCase {
  uint32_t requested;
  uint32_t parent;
  uint64_t threshold;
  const char* parent_deadline;
  uint32_t budget;
  const char* deadline;
};

class Budget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(Budget, SmallestBudgetAndEarliestDeadline) {
  const auto& p = GetParam();
  auto ctx = context();
  ctx.parent_scope.time_budget_seconds = p.parent;
  ctx.parent_scope.deadline = at(p.parent_deadline);
  ctx.tenant_threshold_seconds = p.threshold;
  auto req = request();
  req.time_budget_seconds = p.requested;
  auto r = validate_strict_subset(ctx, req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r.value().time_budget_seconds, p.budget);
  EXPECT_EQ(r.value().deadline->to_rfc3339_z(), p.deadline);
}

INSTANTIATE_TEST_SUITE_P(
    Resolution, Budget,
    ::testing::Values(
        BudgetCase{1, 600, UINT64_MAX, "2030-01-01T00:00:00Z", 1, "2025-01-01T00:00:01Z"},
        BudgetCase{4294967295u, 4294967295u, UINT64_MAX, "2300-01-01T00:00:00Z", 4294967295u,
                   "2161-02-07T06:28:15Z"},
        BudgetCase{600, 600, 30, "2030-01-01T00:00:00Z", 30, "2025-01-01T00:00:30Z"},
        BudgetCase{600, 600, 4294967296ull, "2030-01-01T00:00:00Z", 600, "2025-01-01T00:10:00Z"},
        // The parent's deadline bounds the child's when it is earlier.
        BudgetCase{600, 600, UINT64_MAX, "2025-01-01T00:00:30.5Z", 600,
                   "2025-01-01T00:00:30.500Z"}));

TEST(Resolution, DepthSaturates) {
  for (auto [parent, child] : {std::pair<uint32_t, uint32_t>{0, 1}, {1, 2},
                               {4294967294u, 4294967295u}, {4294967295u, 4294967295u}}) {
    auto ctx = context();
    ctx.parent_scope.depth = parent;
    auto r = validate_strict_subset(ctx, request());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value().depth, child) << parent;
  }
}

TEST(Unsatisfiable, ZeroBudget) {
  auto ctx = context();
  auto req = request();
  req.time_budget_seconds = 0;
  auto r = validate_strict_subset(ctx, req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kinds, std::vector<K>{K::TimeBudget});
  EXPECT_EQ(r.error().reason_code, ScopeReasonCode::UnsatisfiableScope);
  EXPECT_EQ(r.error().message,
            "unsatisfiable scope: the resolved time_budget_seconds is 0 \u2014 min(requested 0, "
            "parent 600, tenant threshold 18446744073709551615) \u2014 so the child's deadline "
            "would be its own spawn instant. Every call it makes, tool calls and its own model "
            "turns alike, would be denied. Set time_budget_seconds on the spawn request, or raise "
            "subagent_time_budget_threshold_seconds on the agent or tenant record. This is a "
            "deployment configuration error, not a policy decision.");
}

TEST(Unsatisfiable, ZeroTenantThreshold) {
  auto ctx = context();
  ctx.tenant_threshold_seconds = 0;
  auto r = validate_strict_subset(ctx, request());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("min(requested 60, parent 600, tenant threshold 0)"),
            std::string::npos);
}

TEST(Unsatisfiable, ParentAtOrPastDeadline) {
  for (const char* deadline : {"2024-12-31T23:59:59Z", "2025-01-01T00:00:00Z"}) {
    auto ctx = context();
    ctx.parent_scope.deadline = at(deadline);
    auto r = validate_strict_subset(ctx, request());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kinds, std::vector<K>{K::TimeBudget});
    EXPECT_EQ(r.error().reason_code, ScopeReasonCode::UnsatisfiableScope);
    const std::string shown = at(deadline).to_rfc3339_offset();
    EXPECT_EQ(r.error().message.substr(0, 100),
              ("unsatisfiable scope: the parent is already at its deadline (" + shown +
               "), so the child's deadline would be in the past. Every call")
                  .substr(0, 100));
  }
  UnsatisfiableScope fractional{UnsatisfiableScope::ParentAtDeadline{at("2024-12-31T23:59:59.25Z")}};
  EXPECT_EQ(fractional.inner_text(),
            "the parent is already at its deadline (2024-12-31T23:59:59.250+00:00), so the "
            "child's deadline would be in the past");
  UnsatisfiableScope unset{UnsatisfiableScope::ParentAtDeadline{}};
  EXPECT_NE(unset.inner_text().find("(unset)"), std::string::npos);
}

TEST(Messages, EntriesEscaped) {
  struct Case {
    std::string entry;
    std::string shown;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x7f\x01", R"("\u{7f}\u{1}")"},
      {"caf\u00e9 \u00fc", "\"caf\u00e9 \u00fc\""},        // letters unchanged
      {"e\u0301", R"("e\u{301}")"},                        // combining mark
      {"a\u00a0b\u200bc", R"("a\u{a0}b\u{200b}c")"},       // no-break space, format char
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_entry(c.entry), c.shown) << c.shown;
}

TEST(Messages, JoinedMessageCutAtCharacterBoundary) {
  auto ctx = context();
  auto req = request();
  // Three long missing tools of two-byte characters push the message past 512 bytes, with the
  // cut landing inside a character for one of the two offsets.
  for (size_t pad : {0u, 1u}) {
    std::string name(pad, 'x');
    for (int i = 0; i < 120; ++i) name += "\u00e9";
    req.allowed_tools = {name, name + "1", name + "2"};
    auto r = validate_strict_subset(ctx, req);
    ASSERT_FALSE(r.has_value());
    const std::string& m = r.error().message;
    EXPECT_LE(m.size(), MAX_SCOPE_MESSAGE_BYTES);
    EXPECT_GE(m.size(), MAX_SCOPE_MESSAGE_BYTES - 1);
    EXPECT_TRUE(common::is_valid_utf8(m));
    EXPECT_TRUE(m.starts_with("3 tool(s) not in parent.allowed_tools (e.g. [\""));
  }
  auto exact = ScopeViolation::make({K::TimeBudget}, std::string(512, 'a'));
  EXPECT_EQ(exact.message.size(), 512u);
  auto over = ScopeViolation::make({K::TimeBudget}, std::string(511, 'a') + "\u00e9");
  EXPECT_EQ(over.message, std::string(511, 'a'));

  // A character of three or four bytes that straddles byte 512 is dropped whole; one that ends
  // exactly at byte 512 is kept.
  struct Cut {
    size_t pad;
    const char* ch;
    size_t kept;
  };
  const Cut cuts[] = {{510, "\u20ac", 510}, {509, "\u20ac", 512}, {511, "\U0001F600", 511},
                      {509, "\U0001F600", 509}, {508, "\U0001F600", 512}};
  for (const auto& c : cuts) {
    auto v = ScopeViolation::make({K::TimeBudget}, std::string(c.pad, 'a') + c.ch + "tail");
    EXPECT_EQ(v.message.size(), c.kept) << c.pad << " " << c.ch;
    EXPECT_TRUE(common::is_valid_utf8(v.message));
  }
}

TEST(Names, DisplayAndWire) {
  EXPECT_EQ(display_name(K::AllowedResources), "AllowedResources");
  EXPECT_EQ(as_str(K::TimeBudget), "time_budget");
  EXPECT_EQ(as_str(K::CrossTenant), "cross_tenant");
  EXPECT_EQ(as_str(ScopeReasonCode::DelegationDepthExceeded), "DELEGATION_DEPTH_EXCEEDED");
  EXPECT_EQ(as_str(ScopeReasonCode::UnsatisfiableScope), "UNSATISFIABLE_SCOPE");
}

}  // namespace
}  // namespace fh::apdp
