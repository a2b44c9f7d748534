#include <gtest/gtest.h>

#include <algorithm>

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

EvaluationResult stage(CedarEngine& e, std::string principal, std::string_view context = "{}",
                       std::string resource = "doc") {
  auto r = run(e.evaluate_request(std::move(principal), "read", std::move(resource), json(context), json("{}")));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? std::move(*r) : EvaluationResult{};
}

// The shape of an entry that matters to the details, for table comparisons.
struct Row {
  std::string id;
  bool applicable;
  bool outside_selection;
  bool has_obligations;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.id << (r.applicable ? " applicable" : "") << (r.outside_selection ? " outside" : "")
              << (r.has_obligations ? " obligations" : "") << "}";
  }
};

std::vector<Row> rows(const EvaluationResult& r) {
  std::vector<Row> out;
  for (const auto& e : r.policy_results) {
    out.push_back({std::string(e.policy_id), e.applicable, e.reason == REASON_OUTSIDE_SELECTION, e.obligations != nullptr});
  }
  return out;
}

TEST(EvaluateRequest, NothingLoadedIsADenyWithoutEvaluation) {
  auto engine = new_engine();
  auto r = run(engine.evaluate_request(R"(Foo Bar::"x")", "read", "doc", json("{}"), json("{}")));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->decision, Decision::Deny);
  EXPECT_TRUE(r->policy_results.empty());
  EXPECT_TRUE(r->policies_evaluated().empty());
}

TEST(EvaluateRequest, DetailsOfAnAllow) {
  auto engine = new_engine();
  // Complexity 1 each, so the selection order is the id order.
  load(engine, "a_obliged", R"(@obligate_redact("ssn") permit(principal, action, resource);)", "Obliged");
  load(engine, "b_unmatched", R"(@obligate_redact("x") permit(principal, action, resource) when { context.never };)");
  // Never a candidate for an id (its only principal reference is of type "principal"), but it
  // grants the request.
  load(engine, "c_hidden", "// principal::\"x\"\n@obligate_log_values(\"true\") permit(principal, action, resource);");
  auto r = stage(engine, "alice", R"({"never": false})");
  EXPECT_EQ(r.decision, Decision::Allow);
  EXPECT_EQ(rows(r), (std::vector<Row>{{"a_obliged", true, false, true},
                                      {"b_unmatched", false, false, false},
                                      {"c_hidden", true, true, true}}));
  EXPECT_EQ(r.policies_evaluated(), (Strings{"a_obliged", "b_unmatched", "c_hidden"}));
  EXPECT_EQ(r.policy_results[0].policy->record.name, "Obliged");
  EXPECT_EQ(r.policy_results[0].reason, "Policy evaluated");
  EXPECT_EQ(r.policy_results[2].reason, "Policy evaluated (matched outside the selection pre-filter)");
  EXPECT_EQ(r.policy_results[2].evaluation_time_ms, 0u);
  for (const auto& e : r.policy_results) EXPECT_EQ(e.decision, Decision::Allow);
}

// Entries carry their policy's prepared text from one block of all texts in selection order; a
// result keeps reading its block after the loaded policies change and a later request renews it.
TEST(EvaluateRequest, EntryTextsOutliveChangesToTheLoadedPolicies) {
  auto engine = new_engine();
  load(engine, "b", "permit(principal, action, resource);", "Bee");
  load(engine, "a", "@enforcement_effect(\"observe\") forbid(principal, action, resource) when { false };");
  auto first = stage(engine, "alice");
  load(engine, "c", "permit(principal, action, resource);");
  auto second = stage(engine, "alice");
  ASSERT_EQ(first.policy_results.size(), 2u);
  ASSERT_EQ(second.policy_results.size(), 3u);
  EXPECT_NE(first.texts, second.texts);
  for (const EvaluationResult* r : {&first, &second}) {
    for (const PolicyEvaluation& e : r->policy_results) {
      EXPECT_EQ(e.text.whole(), e.policy->text) << e.policy_id;
      EXPECT_EQ(e.text.id_json(), "\"" + std::string(e.policy_id) + "\"");
    }
  }
  // "b" first: the condition makes "a" the more complex.
  EXPECT_EQ(first.policy_results[0].text.head(), R"({"policy_id":"b","policy_name":"Bee")");
  EXPECT_EQ(first.policy_results[1].text.effect_text(), R"(,"enforcement_effect":"observe")");
}

TEST(EvaluateRequest, DetailsOfADeny) {
  auto engine = new_engine();
  load(engine, "allow", R"(@obligate_redact("ssn") permit(principal, action, resource);)");
  load(engine, "deny", R"(@enforcement_effect("observe") forbid(principal, action, resource);)");
  // Determines the Deny too, but is never selected: a Deny adds no entries.
  load(engine, "deny_hidden", "// principal::\"x\"\nforbid(principal, action, resource);");
  auto r = stage(engine, "alice");
  EXPECT_EQ(r.decision, Decision::Deny);
  EXPECT_EQ(rows(r), (std::vector<Row>{{"allow", false, false, false}, {"deny", true, false, false}}));
  EXPECT_EQ(r.policy_results[1].enforcement_effect, EnforcementEffect::Observe);
}

TEST(EvaluateRequest, ErroringForbidTurnsAllowIntoDeny) {
  auto engine = new_engine();
  load(engine, "allow", "permit(principal, action, resource);");
  load(engine, "guard", "forbid(principal, action, resource) when { context.absent == 1 };");
  auto r = stage(engine, "alice");
  EXPECT_EQ(r.decision, Decision::Deny);
  EXPECT_EQ(rows(r), (std::vector<Row>{{"allow", false, false, false}, {"guard", true, false, false}}));
}

TEST(EvaluateRequest, BareIdsTakeTheTypesOfTheFirstCandidate) {
  auto engine = new_engine();
  load(engine, "tools", R"(permit(principal, action, resource == Tool::"search");)");
  // "search" as a bare id resolves to Tool::"search" and is allowed; typed as Resource it is not.
  EXPECT_EQ(stage(engine, "a1", "{}", "search").decision, Decision::Allow);
  EXPECT_EQ(stage(engine, "a1", "{}", R"(Resource::"search")").decision, Decision::Deny);
  EXPECT_EQ(stage(engine, "a1", "{}", R"(Tool::"search")").decision, Decision::Allow);
}

TEST(EvaluateRequest, EvaluationFailureIsReturned) {
  auto engine = new_engine();
  load(engine, "allow", "permit(principal, action, resource);");
  auto r = run(engine.evaluate_request(R"(Foo Bar::"x")", "read", "doc", json("{}"), json("{}")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Cedar entity creation error: Principal entity creation failed: "));
}

TEST(EvaluateRequest, ManyDeterminingPoliciesEachListedOnce) {
  auto engine = new_engine();
  Strings selected, hidden;
  for (int i = 0; i < 40; ++i) {
    std::string id = (i < 10 ? "p0" : "p") + std::to_string(i);
    if (i % 3 == 0) {
      hidden.push_back(id);
      load(engine, id, "// principal::\"x\"\npermit(principal, action, resource);");
    } else {
      selected.push_back(id);
      load(engine, id, "permit(principal, action, resource);");
    }
  }
  auto r = stage(engine, "alice");
  EXPECT_EQ(r.decision, Decision::Allow);
  const Strings evaluated = r.policies_evaluated();
  ASSERT_EQ(evaluated.size(), 40u);
  EXPECT_EQ(Strings(evaluated.begin(), evaluated.begin() + 26), selected);
  EXPECT_EQ(sorted(Strings(evaluated.begin() + 26, evaluated.end())), hidden);
  for (size_t i = 0; i < r.policy_results.size(); ++i) {
    EXPECT_TRUE(r.policy_results[i].applicable) << r.policy_results[i].policy_id;
    EXPECT_EQ(r.policy_results[i].reason == REASON_OUTSIDE_SELECTION, i >= 26) << r.policy_results[i].policy_id;
  }
}

TEST(BuildPolicyResults, SplitsTimeAndTakesTheLoadedPolicy) {
  auto engine = new_engine();
  load(engine, "p1", R"(@enforcement_effect("attenuate") @attenuate_to("read_only") permit(principal, action, resource);)",
       "One");
  load(engine, "p2", "permit(principal, action, resource);");
  const Strings ids{"p1", "p2", "missing"};
  auto entries = run(engine.build_policy_results(Decision::Allow, ids, 7));
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].policy_id, ids[i]);
    EXPECT_EQ(entries[i].evaluation_time_ms, 2u);
    EXPECT_TRUE(entries[i].applicable);
    EXPECT_EQ(entries[i].decision, Decision::Allow);
    EXPECT_EQ(entries[i].reason, "Policy evaluated");
  }
  ASSERT_TRUE(entries[0].policy);
  EXPECT_EQ(entries[0].policy->record.name, "One");
  EXPECT_EQ(entries[0].enforcement_effect, EnforcementEffect::Attenuate);
  EXPECT_EQ(entries[0].policy->profile.attenuation, AttenuationSpec::allow_tools({}));
  EXPECT_FALSE(entries[1].enforcement_effect);
  EXPECT_FALSE(entries[2].policy);
  EXPECT_FALSE(entries[2].enforcement_effect);
}

TEST(EvaluatePermitsOnly, Cases) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string_view>> policies;
    Strings expected;  // sorted
  } cases[] = {
      {"nothing loaded", {}, {}},
      {"only forbids", {{"f", "forbid(principal, action, resource);"}}, {}},
      {"forbids are left out",
       {{"f", "forbid(principal, action, resource);"}, {"p1", "permit(principal, action, resource);"},
        {"p2", R"(permit(principal == User::"alice", action, resource);)"}},
       {"p1", "p2"}},
      {"a permit outside the selection still takes part",
       {{"hidden", "// principal::\"x\"\npermit(principal, action, resource);"}},
       {"hidden"}},
      {"a permit that does not grant", {{"bob", R"(permit(principal == User::"bob", action, resource);)"}}, {}},
      {"an erroring permit with a profile changes nothing",
       {{"p1", "permit(principal, action, resource);"},
        {"p_err", "permit(principal, action, resource) when { context.absent == 1 };"}},
       {"p1"}},
  };
  for (const auto& c : cases) {
    auto engine = new_engine();
    for (const auto& [id, code] : c.policies) load(engine, id, std::string(code));
    auto r = run(engine.evaluate_permits_only("alice", "read", "doc", json("{}"), json("{}")));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(sorted(*r), c.expected) << c.name;
  }
}

TEST(EvaluatePermitsOnly, FailuresAndTheFailClosedRecheck) {
  auto engine = new_engine();
  // Nothing loaded: no entity is built, so a bad type does not fail.
  auto empty = run(engine.evaluate_permits_only(R"(Foo Bar::"x")", "read", "doc", json("{}"), json("{}")));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  load(engine, "p1", "permit(principal, action, resource);");
  load(engine, "p_err", "permit(principal, action, resource) when { context.absent == 1 };");
  auto bad = run(engine.evaluate_permits_only(R"(Foo Bar::"x")", "read", "doc", json("{}"), json("{}")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("Cedar entity creation error: Principal entity creation failed: "));

  auto null_inside = run(engine.evaluate_permits_only("alice", "read", "doc", json(R"({"k": null})"), json("{}")));
  ASSERT_FALSE(null_inside.has_value());
  EXPECT_TRUE(null_inside.error().message().starts_with("Cedar policy evaluation error: Context creation error: "));
}

}  // namespace
}  // namespace fh::apdp
