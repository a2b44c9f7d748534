#include "apdp/subagent_attenuation/attenuate_scope.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "attenuation/support.h"

namespace fh::apdp {
namespace {

using testing::at;

const common::UtcDateTime NOW = at("2025-01-01T00:00:00Z");

// A parent scope text with the given extra members spliced in after "depth".
std::string parent(std::string_view extra = "", std::string_view tools = R"(["read","write"])",
                   uint64_t max_depth = 3, uint64_t budget = 600, uint64_t depth = 1) {
  return fmt::format(
      R"({{"allowed_tools":{},"allowed_resources":[{{"matcher":"Doc::\"1\""}}],)"
      R"("allowed_intents":["support"],"max_depth":{},"time_budget_seconds":{},"depth":{}{}}})",
      tools, max_depth, budget, depth, extra);
}

std::string requested(std::string_view tools = R"(["read"])", uint64_t max_depth = 2,
                      uint64_t budget = 60, std::string_view resources = R"([["Doc::\"1\""]])") {
  return fmt::format(
      R"({{"allowed_tools":{},"allowed_resources":{},"allowed_intents":["support"],)"
      R"("max_depth":{},"time_budget_seconds":{}}})",
      tools, resources, max_depth, budget);
}

std::string allow(std::string_view tools, uint64_t max_depth, uint64_t budget,
                  std::string_view deadline, std::string_view handle, uint64_t depth) {
  return fmt::format(
      R"({{"decision":"Allow","granted_scope":{{"allowed_tools":{},)"
      R"("allowed_resources":[{{"matcher":"Doc::\"1\""}}],"allowed_intents":["support"],)"
      R"("max_depth":{},"time_budget_seconds":{},"deadline":"{}","parent_run_handle_id":"{}",)"
      R"("depth":{}}}}})",
      tools, max_depth, budget, deadline, handle, depth);
}

struct ResultCase {
  const char* name;
  std::string parent;
  std::string requested;
  std::string expected;
};

class Results : public ::testing::TestWithParam<ResultCase> {};

TEST_P(Results, ExactText) {
  auto r = attenuate_scope(GetParam().parent, GetParam().requested, NOW);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r.value(), GetParam().expected);
}

const std::string ZERO_BUDGET_REASON =
    "unsatisfiable scope: the resolved time_budget_seconds is 0 \u2014 min(requested 0, parent "
    "600, tenant threshold 18446744073709551615) \u2014 so the child's deadline would be its own "
    "spawn instant. Every call it makes, tool calls and its own model turns alike, would be "
    "denied. Set time_budget_seconds on the spawn request, or raise "
    "subagent_time_budget_threshold_seconds on the agent or tenant record. This is a deployment "
    "configuration error, not a policy decision.";

INSTANTIATE_TEST_SUITE_P(
    AttenuateScope, Results,
    ::testing::Values(
        ResultCase{"allow_from_top_level_parent", parent(), requested(),
                   allow(R"(["read"])", 2, 60, "2025-01-01T00:01:00Z", "ls-root", 2)},
        ResultCase{"parent_handle_carried_over", parent(R"(,"parent_run_handle_id":"h-7")"),
                   requested(), allow(R"(["read"])", 2, 60, "2025-01-01T00:01:00Z", "h-7", 2)},
        ResultCase{"null_optionals_read_as_absent",
                   parent(R"(,"parent_run_handle_id":null,"deadline":null)"), requested(),
                   allow(R"(["read"])", 2, 60, "2025-01-01T00:01:00Z", "ls-root", 2)},
        ResultCase{"earlier_parent_deadline_normalised_to_z",
                   parent(R"(,"deadline":"2025-01-01T01:00:30.5+01:00")"), requested(),
                   allow(R"(["read"])", 2, 60, "2025-01-01T00:00:30.500Z", "ls-root", 2)},
        ResultCase{"empty_requested_tools_allowed_without_warning", parent(), requested("[]"),
                   allow("[]", 2, 60, "2025-01-01T00:01:00Z", "ls-root", 2)},
        ResultCase{"budget_one_depth_zero", parent("", R"(["read"])", 1, 1, 0),
                   requested(R"(["read"])", 0, 1),
                   allow(R"(["read"])", 0, 1, "2025-01-01T00:00:01Z", "ls-root", 1)},
        ResultCase{"u32_extremes", parent("", R"(["read"])", 4294967295u, 4294967295u, 4294967295u),
                   requested(R"(["read"])", 4294967294u, 4294967295u),
                   allow(R"(["read"])", 4294967294u, 4294967295u, "2161-02-07T06:28:15Z",
                         "ls-root", 4294967295u)},
        ResultCase{"zero_budget", parent(), requested(R"(["read"])", 2, 0),
                   R"({"decision":"Deny","reason":")" + ZERO_BUDGET_REASON +
                       R"(","violations":["TimeBudget"]})"},
        ResultCase{"past_parent_deadline",
                   parent(R"(,"deadline":"2024-12-31T23:59:59Z")"), requested(),
                   R"({"decision":"Deny","reason":"unsatisfiable scope: the parent is already at )"
                   R"(its deadline (2024-12-31T23:59:59+00:00), so the child's deadline would be )"
                   R"(in the past. Every call it makes, tool calls and its own model turns alike, )"
                   R"(would be denied. Set time_budget_seconds on the spawn request, or raise )"
                   R"(subagent_time_budget_threshold_seconds on the agent or tenant record. This )"
                   R"(is a deployment configuration error, not a policy decision.",)"
                   R"("violations":["TimeBudget"]})"},
        ResultCase{"tools_and_depth", parent(), requested(R"(["exec"])", 3),
                   R"({"decision":"Deny","reason":"1 tool(s) not in parent.allowed_tools )"
                   R"((e.g. [\"exec\"]); max_depth 3 exceeds parent.max_depth - 1 = 2",)"
                   R"("violations":["AllowedTools","MaxDepth"]})"},
        ResultCase{"parent_depth_limit_zero", parent("", R"(["read"])", 0),
                   requested(R"(["read"])", 0),
                   R"({"decision":"Deny","reason":"max_depth 0 exceeds parent.max_depth - 1 = 0",)"
                   R"("violations":["MaxDepth"]})"},
        ResultCase{"escaped_examples_inside_json", parent(),
                   requested(R"(["a\"b","c\\d","e\nf"])"),
                   R"({"decision":"Deny","reason":"3 tool(s) not in parent.allowed_tools )"
                   R"x((e.g. [\"a\\\"b\", \"c\\\\d\", \"e\\nf\"])","violations":["AllowedTools"]})x"},
        ResultCase{"wildcard_parent_admits_requested_wildcard", parent("", R"(["*"])"),
                   requested(R"(["*","exec"])"),
                   allow(R"(["*","exec"])", 2, 60, "2025-01-01T00:01:00Z", "ls-root", 2)},
        ResultCase{"empty_requested_resources_refused", parent(),
                   requested(R"(["read"])", 2, 60, "[]"),
                   R"({"decision":"Deny","reason":"empty allowed_resources would lift the )"
                   R"x(restriction of parent.allowed_resources (1 resource(s))",)x"
                   R"("violations":["AllowedResources"]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AttenuateScope, CanonicalDeadlineFromTheClock) {
  const std::string p = parent();
  auto before = common::UtcDateTime::now();
  auto r = attenuate_scope(p, requested());
  auto after = common::UtcDateTime::now();
  ASSERT_TRUE(r.has_value());
  const std::string& text = r.value();
  const auto pos = text.find(R"("deadline":")");
  ASSERT_NE(pos, std::string::npos);
  const auto end = text.find('"', pos + 12);
  auto deadline = common::parse_rfc3339(text.substr(pos + 12, end - pos - 12));
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(deadline.value(), *before.checked_add_seconds(60));
  EXPECT_LE(deadline.value(), *after.checked_add_seconds(60));
  EXPECT_TRUE(text.substr(end - 1, 1) == "Z");
}

TEST(AttenuateScope, MalformedTexts) {
  struct Case {
    std::string parent;
    std::string requested;
    std::string prefix;
    std::string contains;
  };
  const Case cases[] = {
      {"", requested(), "invalid parent scope JSON: ", ""},
      {R"({"allowed_resources":[],"allowed_intents":[],"max_depth":1,"time_budget_seconds":1,"depth":0})",
       requested(), "invalid parent scope JSON: ", "missing field `allowed_tools`"},
      // Both malformed: only the parent is reported.
      {"{", "not json", "invalid parent scope JSON: ", ""},
      {parent(R"(,"depth":2)"), requested(), "invalid parent scope JSON: ",
       "duplicate field `depth`"},
      {parent(), "", "invalid requested scope JSON: ", ""},
      {parent(), R"({"allowed_tools":[],"allowed_resources":[],"allowed_intents":[],"max_depth":1})",
       "invalid requested scope JSON: ", "missing field `time_budget_seconds`"},
      {parent(), requested(R"(["read"])", 2, 60, R"(["Doc"])"), "invalid requested scope JSON: ",
       "struct ResourceMatcher"},
      {parent(), requested(R"(["read"])", 4294967296ull), "invalid requested scope JSON: ",
       "u32"},
      {parent(), requested() + "x", "invalid requested scope JSON: ", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = attenuate_scope(c.parent, c.requested, NOW);
    ASSERT_FALSE(r.has_value()) << c.parent << " / " << c.requested;
    const std::string& message = r.error().message;
    EXPECT_EQ(r.error().kind, AttenuateError::Kind::InvalidInput) << message;
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    EXPECT_NE(message.find(c.contains), std::string::npos) << message;
    EXPECT_GT(message.size(), c.prefix.size()) << message;
  }
}

TEST(AttenuateScope, DeadlineBeyondTheRangeIsAnInternalError) {
  // The parent's budget counts from `now`; at the last representable instant it cannot.
  auto r = attenuate_scope(parent(), requested(), common::UtcDateTime::max_value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AttenuateError::Kind::Internal);
  EXPECT_EQ(r.error().message, "canonical deadline is out of range");
  // A parent that carries its own deadline needs no sum and is validated as usual.
  EXPECT_TRUE(attenuate_scope(parent(R"(,"deadline":"2025-01-01T01:00:00Z")"), requested(),
                              common::UtcDateTime::max_value())
                  .has_value());
}

TEST(AttenuateScope, SameInputsSameInstantSameResult) {
  EXPECT_EQ(attenuate_scope(parent(), requested(), NOW).value(),
            attenuate_scope(parent(), requested(), NOW).value());
}

}  // namespace
}  // namespace fh::apdp
