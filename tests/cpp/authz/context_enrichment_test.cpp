/*
 * Tests how the stage rewrites the caller's context before policy evaluation: reserved keys are
 * stripped and counted in a metric, server-side fields are written first in a fixed order, every
 * duplicate of a reserved key is removed, and the agent's anomaly score becomes a clamped percent.
 * ContextEnrichment adds policies through add_policy and reads the final context from the decision
 * details as JSON text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apdp/authz/metrics.h"
#include "apdp/storage/tenant.h"
#include "common/json_writer.h"
#include "stage_fixture.h"

namespace fh::apdp {
namespace {

using common::json::Object;
using common::json::Value;

class ContextEnrichment : public testing::StageFixture {
 protected:
  void add(std::string id, std::string code) {
    Policy p;
    p.id = std::move(id);
    p.name = "name of " + p.id;
    p.code = std::move(code);
    auto r = run(service->add_policy(std::move(p)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Serialises the context from the decision details into compact JSON for an exact string
  // comparison.
  std::string context_of(AuthorizationRequest r) {
    auto out = decide(std::move(r));
    EXPECT_TRUE(out.has_value());
    return common::json::to_string(*out->details.find("context"));
  }
};

TEST_F(ContextEnrichment, CountsEachStrippedKeyOnceByName) {
  std::vector<std::string> stripped;
  metrics::set_recorder([&](std::string_view target, std::string_view name, std::string_view key,
                            std::string_view value, uint64_t by) {
    // Only this counter, labelled "key", in this target and incremented by one, is recorded.
    if (name == "fh_apdp_caller_context_key_stripped_total" && key == "key" && target == "fh_apdp::authz" && by == 1) {
      stripped.emplace_back(value);
    }
  });
  (void)decide(parse(R"({"principal":"p","action":"a","resource":"r",
                         "context":{"app":null,"trust_level":1,"Trust_Level":2,"agent":{},
                                    "intent_category":"research"}})"));
  (void)decide(parse(R"({"principal":"p","action":"a","resource":"r","context":["trust_level"]})"));
  // The recorder captures a local vector by reference, so it is cleared before the vector goes out
  // of scope.
  metrics::set_recorder(nullptr);
  // Four names and no "Trust_Level" entry show that neither the mixed-case key nor the array
  // context adds a name of its own.
  EXPECT_EQ(stripped, (std::vector<std::string>{"trust_level", "agent", "app", "intent_category"}));
}

TEST_F(ContextEnrichment, ServerSideFieldsWriteTheirKeysFirst) {
  AuthorizationRequest r = parse(R"({"principal":"User::\"alice\"","action":"a","resource":"r",
                                     "execution_id":"e1","context":{"subject":"forged"}})");
  // The server's enforcement point and verified claims replace the caller's forged "subject".
  r.server_enforcement_point = EnforcementPoint::SecretsBroker;
  r.verified_claims = VerifiedClaims{"issuer-1", "sub-1", {"ent-a", "ent-b"}, {}, std::nullopt, std::nullopt};
  // The keys appear in the order the server writes them, with defaults for the agent and execution
  // blocks when no agent or intent is given.
  EXPECT_EQ(context_of(std::move(r)),
            R"({"enforcement_point":"secrets_broker","subject":{"iss":"issuer-1","sub":"sub-1",)"
            R"("entitlements":["ent-a","ent-b"]},"execution_id":"e1","intent_enforcement_mode":"brownfield",)"
            R"("agent":{"anomaly_score":0,"quarantined":false,"last_anomaly_at":"1970-01-01T00:00:00+00:00",)"
            R"("anomaly_override":false,"authority_class":"Constrained","intent_enforcement_mode":"brownfield"},)"
            R"("execution":{"intent_objective":"","intent_provenance":"absent","intent_declared":false},)"
            R"("context_enriched_by":"fh-apdp"})");
}

// A context built in C++ can hold a key more than once; every copy of a reserved key goes, or the
// one left over would reach Cedar as if the server had set it.
TEST_F(ContextEnrichment, StripsEveryCopyOfAReservedKey) {
  // The policy permits only if trust_level equals "x", so a Deny shows that no copy of the key
  // survived.
  add("trusted", R"(permit(principal, action, resource) when { context.trust_level == "x" };)");
  struct Case {
    const char* name;
    int fillers;  // caller keys besides the reserved ones: a large context is looked up by its index
    int copies;
  };
  // The 40 fillers make the context large enough to be looked up by index rather than scanned.
  for (const Case& c : {Case{"twice", 1, 2}, Case{"three times", 0, 3}, Case{"twice in a large context", 40, 2}}) {
    SCOPED_TRACE(c.name);
    AuthorizationRequest r = parse(R"({"principal":"User::\"u\"","action":"a","resource":"r","context":{}})");
    Object& ctx = r.context.as_object();
    for (int i = 0; i < c.copies; ++i) {
      ctx.push_back("trust_level", "x");
      ctx.push_back("app", "forged");
      for (int f = 0; f < c.fillers; ++f) ctx.push_back("k" + std::to_string(i) + "_" + std::to_string(f), f);
    }
    auto out = decide(std::move(r));
    // Failing the case and continuing lets the remaining cases still run.
    if (!out) {
      ADD_FAILURE() << out.error().message();
      continue;
    }
    EXPECT_EQ(out->decision, Decision::Deny);
    const Value* context = out->details.find("context");
    if (context == nullptr) {
      ADD_FAILURE() << "no context in the details";
      continue;
    }
    for (const auto& e : context->as_object()) {
      EXPECT_NE(e.key, "trust_level");
      EXPECT_NE(e.key, "app");
    }
  }
}

// The record's score times 100, rounded and held within 0..100; only a score that is not a number
// gives 0.
TEST_F(ContextEnrichment, AnomalyScoreIsScaledAndClampedToAPercent) {
  const common::Uuid agent_id = testing::uuid_n(5);
  // A ready governance source supplies the anomaly cache that the agent block reads.
  auto source = std::make_shared<GovernanceSource>();
  source->ready = true;
  service->set_governance_source(source);
  put_agent(testing::make_agent(agent_id.to_string(), TrustState::Trusted, "default"));
  constexpr double INF = std::numeric_limits<double>::infinity();
  const struct {
    double score;
    int64_t expected;
  } cases[] = {{0.4257, 43}, {0.005, 1}, {0.0049, 0}, {0.0, 0},  {1.0, 100},        {1.5, 100},
               {1e308, 100},  {INF, 100}, {-0.2, 0},    {-INF, 0}, {std::nan(""), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    AnomalyRecord record;
    record.tenant_id = DEFAULT_TENANT_ID;
    record.agent_id = agent_id;
    record.anomaly_score = c.score;
    // Each case puts a fresh record for the same agent, so the decision reads that case's score.
    source->anomaly_cache->put(record);
    auto out = decide(parse(R"({"principal":"Agent::\")" + agent_id.to_string() +
                            R"(\"","action":"Action::\"read\"","resource":"Document::\"d\"","context":{}})"));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    const Value* score = out->details.find("context")->find("agent")->find("anomaly_score");
    // The score must come out as an integer, not a double.
    ASSERT_TRUE(score != nullptr && score->is_int());
    EXPECT_EQ(score->as_int(), c.expected);
  }
}

}  // namespace
}  // namespace fh::apdp
