#include <gtest/gtest.h>

#include "apdp/policy/cedar_engine.h"
#include "policy_test_util.h"

namespace fh::apdp {
namespace {

using testing::json;
using testing::load;
using testing::make_policy;
using testing::new_engine;
using testing::run;

struct StoreSizes {
  size_t by_id, order, set;
  friend bool operator==(const StoreSizes&, const StoreSizes&) = default;
};

StoreSizes sizes(CedarEngine& e) {
  const LoadedPolicies& loaded = e.loaded_unsynchronized();
  return {loaded.by_id.size(), loaded.order.size(), loaded.set.size()};
}

TEST(CedarEngineCreate, FreshEngineIsEmptyAndEnginesAreIndependent) {
  auto a = new_engine();
  auto b = new_engine();
  EXPECT_EQ(sizes(a), (StoreSizes{0, 0, 0}));
  EXPECT_EQ(&a.extensions(), &b.extensions());
  load(a, "p1", "permit(principal, action, resource);");
  EXPECT_EQ(sizes(a), (StoreSizes{1, 1, 1}));
  EXPECT_EQ(sizes(b), (StoreSizes{0, 0, 0}));
  EXPECT_FALSE(run(b.get_policy("p1")));
}

TEST(CedarEngineCreate, RefusedSchemaFailsConstruction) {
  auto bad = json(R"({"": {"entityTypes": {"A": {"shape": {"type": "NoSuchType"}}}, "actions": {}}})");
  auto e = CedarEngine::create_with_schema(bad);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), ApdpError::Kind::CedarEvaluation);
  EXPECT_TRUE(e.error().message().starts_with("Cedar policy evaluation error: Schema creation error: "))
      << e.error().message();
}

TEST(AddPolicy, RefusalsChangeNothing) {
  struct Case {
    std::string_view code;
    std::string_view message_prefix;
  } cases[] = {
      {"this is not cedar", "Policy syntax error: Policy syntax error: "},
      {"permit(principal, action, resource); permit(principal, action, resource);",
       "Policy syntax error: Policy syntax error: "},
      {"@obligate_region(\"eu\") forbid(principal, action, resource);",
       "Policy syntax error: policy p rejected: @obligate_* annotations are only valid on a permit"},
      {"@obligate_max_items(\"0\") permit(principal, action, resource);",
       "Policy syntax error: policy p rejected: malformed @obligate_max_items(\"0\")"},
  };
  for (const auto& c : cases) {
    auto engine = new_engine();
    auto r = run(engine.add_policy(make_policy("p", std::string(c.code))));
    ASSERT_FALSE(r.has_value()) << c.code;
    EXPECT_EQ(r.error().kind(), ApdpError::Kind::PolicySyntax);
    EXPECT_TRUE(r.error().message().starts_with(c.message_prefix)) << r.error().message();
    EXPECT_EQ(sizes(engine), (StoreSizes{0, 0, 0})) << c.code;
  }
}

TEST(AddPolicy, DuplicateIdIsRefusedAndTheFirstPolicyStaysInForce) {
  auto engine = new_engine();
  load(engine, "p1", R"(@obligate_region("eu") @enforcement_effect("observe") permit(principal, action, resource);)",
       "first");
  auto r = run(engine.add_policy(make_policy(
      "p1", R"(@enforcement_effect("terminate") forbid(principal, action, resource);)", "second")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Policy syntax error: Failed to add policy to set: duplicate template or policy id `p1`");

  EXPECT_EQ(sizes(engine), (StoreSizes{1, 1, 1}));
  auto record = run(engine.get_policy("p1"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "first");
  const auto& profile = engine.loaded_unsynchronized().find("p1")->profile;
  EXPECT_FALSE(profile.is_forbid);
  EXPECT_EQ(profile.enforcement_effect, EnforcementEffect::Observe);
  auto obligations = run(engine.policy_obligations("p1"));
  ASSERT_TRUE(obligations);
  EXPECT_EQ(obligations->extra.at("region"), "eu");

  auto result = run(engine.evaluate_request("alice", "read", "doc", json("{}"), json("{}")));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->decision, Decision::Allow);
  ASSERT_EQ(result->policy_results.size(), 1u);
  EXPECT_EQ(result->policy_results[0].policy->record.name, "first");
  EXPECT_EQ(result->policy_results[0].enforcement_effect, EnforcementEffect::Observe);
  ASSERT_TRUE(result->policy_results[0].obligations);
}

TEST(AddPolicy, InactiveRecordLoadsLikeAnyOther) {
  auto engine = new_engine();
  auto p = make_policy("p1", "permit(principal, action, resource);");
  p.active = false;
  ASSERT_TRUE(run(engine.add_policy(p)).has_value());
  EXPECT_EQ(sizes(engine), (StoreSizes{1, 1, 1}));
}

TEST(RemovePolicy, RemovesFromEveryIndex) {
  auto engine = new_engine();
  load(engine, "p1", "permit(principal, action, resource);");
  load(engine, "p2", "forbid(principal, action, resource);");

  ASSERT_TRUE(run(engine.remove_policy("never-loaded")).has_value());
  EXPECT_EQ(sizes(engine), (StoreSizes{2, 2, 2}));

  ASSERT_TRUE(run(engine.remove_policy("p2")).has_value());
  EXPECT_EQ(sizes(engine), (StoreSizes{1, 1, 1}));
  EXPECT_TRUE(engine.loaded_unsynchronized().set.contains("p1"));
  auto result = run(engine.evaluate_request("alice", "read", "doc", json("{}"), json("{}")));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->decision, Decision::Allow);

  ASSERT_TRUE(run(engine.remove_policy("p1")).has_value());
  EXPECT_EQ(sizes(engine), (StoreSizes{0, 0, 0}));
  // The id can be loaded again once removed.
  load(engine, "p1", "forbid(principal, action, resource);");
  EXPECT_TRUE(engine.loaded_unsynchronized().find("p1")->profile.is_forbid);
}

}  // namespace
}  // namespace fh::apdp
