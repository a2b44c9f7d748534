#include <gtest/gtest.h>

#include "apdp/authz/metrics.h"
#include "common/json_writer.h"
#include "stage_fixture.h"

namespace fh::apdp {
namespace {

class ContextEnrichment : public testing::StageFixture {
 protected:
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
    if (name == "fh_apdp_caller_context_key_stripped_total" && key == "key" && target == "fh_apdp::authz" && by == 1) {
      stripped.emplace_back(value);
    }
  });
  (void)decide(parse(R"({"principal":"p","action":"a","resource":"r",
                         "context":{"app":null,"trust_level":1,"Trust_Level":2,"agent":{}}})"));
  (void)decide(parse(R"({"principal":"p","action":"a","resource":"r","context":["trust_level"]})"));
  metrics::set_recorder(nullptr);
  EXPECT_EQ(stripped, (std::vector<std::string>{"trust_level", "agent", "app"}));
}

TEST_F(ContextEnrichment, ServerSideFieldsWriteTheirKeysFirst) {
  AuthorizationRequest r = parse(R"({"principal":"User::\"alice\"","action":"a","resource":"r",
                                     "execution_id":"e1","context":{"subject":"forged"}})");
  r.server_enforcement_point = EnforcementPoint::SecretsBroker;
  r.verified_claims = VerifiedClaims{"issuer-1", "sub-1", {"ent-a", "ent-b"}, {}, std::nullopt, std::nullopt};
  EXPECT_EQ(context_of(std::move(r)),
            R"({"enforcement_point":"secrets_broker","subject":{"iss":"issuer-1","sub":"sub-1",)"
            R"("entitlements":["ent-a","ent-b"]},"execution_id":"e1","intent_enforcement_mode":"brownfield",)"
            R"("agent":{"anomaly_score":0,"quarantined":false,"last_anomaly_at":"1970-01-01T00:00:00+00:00",)"
            R"("anomaly_override":false,"authority_class":"Constrained","intent_enforcement_mode":"brownfield"},)"
            R"("execution":{"intent_objective":"","intent_provenance":"absent","intent_declared":false},)"
            R"("context_enriched_by":"fh-apdp"})");
}

}  // namespace
}  // namespace fh::apdp
