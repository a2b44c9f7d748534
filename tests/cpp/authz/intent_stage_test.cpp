/*
 * Tests the intent stage of authorization through StageFixture, plus the free function
 * strip_entity_type. as_agent sends one fixed request with AGENT as principal reading
 * Document::"d", and extra JSON can be spliced into it. with_governance installs a
 * GovernanceSource, and its anomaly cache and readiness shape the agent object or the early
 * denial. The approval test mutates the service's approval store between calls to show that a
 * token is bound to the request fingerprint and is consumed on first use. The expiry test swaps in
 * a manual clock to show that intent expiry is judged against the service clock.
 */
#include <gtest/gtest.h>

#include "apdp/storage/tenant.h"
#include "common/json_writer.h"
#include "stage_fixture.h"

namespace fh::apdp {
namespace {

using testing::make_agent;
using testing::uuid_n;

// Fixed agent id, used both as the principal's id in as_agent and as agent_id in anomaly records,
// so lookups by either path meet the same agent.
const common::Uuid AGENT = uuid_n(5);

// Only the first "::" splits: "A::B::\"x\"" gives "A". Text with no separator comes back whole,
// and a leading separator yields an empty type.
TEST(StripEntityType, TakesTheTextBeforeTheFirstSeparator) {
  EXPECT_EQ(strip_entity_type("Document::\"q3\""), "Document");
  EXPECT_EQ(strip_entity_type("A::B::\"x\""), "A");
  EXPECT_EQ(strip_entity_type("doc-7"), "doc-7");
  EXPECT_EQ(strip_entity_type("::\"x\""), "");
}

class IntentStage : public testing::StageFixture {
 protected:
  // Each call replaces source with a new object, so an anomaly cache filled earlier is dropped.
  // ready is set before the service sees the source.
  void with_governance(bool ready = true) {
    source = std::make_shared<GovernanceSource>();
    source->ready = ready;
    service->set_governance_source(source);
  }
  // extra is appended after the closing brace of "context" and before the final brace, so it must
  // start with a comma, for example ,"intent":{...}. An empty extra sends only principal, action,
  // resource and an empty context.
  Result<AuthorizationResponse> as_agent(std::string_view extra = "") {
    return decide(parse(R"({"principal":"Agent::\")" + AGENT.to_string() +
                        R"(\"","action":"Action::\"read\"","resource":"Document::\"d\"","context":{})" +
                        std::string(extra) + "}"));
  }
  // Stays null until with_governance runs, so tests that never call it have no governance source
  // installed by this fixture.
  std::shared_ptr<GovernanceSource> source;
};

// The expected object shows the score 0.4257 rendered as 43, and from_unix(86400), one day after
// the epoch, rendered as 1970-01-02. The "default" tenant of the agent appears as
// DEFAULT_TENANT_ID.
TEST_F(IntentStage, GovernanceStateOfAFoundAgentFillsTheAgentObject) {
  with_governance();
  put_agent(make_agent(AGENT.to_string(), TrustState::Trusted, "default"));
  AnomalyRecord record;
  record.tenant_id = DEFAULT_TENANT_ID;
  record.agent_id = AGENT;
  record.anomaly_score = 0.4257;
  record.quarantined = true;
  record.last_anomaly_at = *common::UtcDateTime::from_unix(86400);
  source->anomaly_cache->put(record);
  auto out = as_agent();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(common::json::to_string(*out->details.find("context")->find("agent")),
            R"({"anomaly_score":43,"quarantined":true,"last_anomaly_at":"1970-01-02T00:00:00+00:00",)"
            R"("anomaly_override":false,"tenant_id":"00000000-0000-0000-0000-000000000001",)"
            R"("authority_class":"Constrained","intent_enforcement_mode":"brownfield"})");
}

TEST_F(IntentStage, UnestablishedGovernanceDeniesResponseFirst) {
  with_governance();
  // A tenant the stores do not know leaves the governance state unestablished. The answer is a
  // denial, and the only event is the decision event.
  put_agent(make_agent(AGENT.to_string(), TrustState::Trusted, "no-such-tenant"));
  auto out = as_agent();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->reason, "Authorization denied: the agent's governance state could not be established");
  EXPECT_EQ(out->details.find("denial_reason")->as_string(), "agent_governance_state_unavailable");
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"policy_decision_made"});
}

// The first call creates a pending approval request. Its copy is marked Approved and stored under
// the id "TOKEN" that the intent names, so the second call finds an approved request with a
// matching fingerprint.
TEST_F(IntentStage, AnApprovedTokenForThisRequestPassesOnce) {
  const std::string intent =
      R"(,"intent":{"objective":"pay","category":"financial_operation","approval_token":"TOKEN"})";
  auto first = as_agent(intent);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->reason, "Intent requires human approval before proceeding");
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"policy_decision_made"});
  const std::string id = first->details.find("approval_request_id")->as_string();
  ApprovalRequest approved = service->approvals().requests.get_unsynchronized().at(id);
  EXPECT_EQ(approved.reason, "Intent requires human approval before proceeding");
  EXPECT_EQ(approved.request_fingerprint,
            request_fingerprint("Agent::\"" + AGENT.to_string() + "\"", "Action::\"read\"", "Document::\"d\"", "pay",
                                std::nullopt));
  approved.status = ApprovalStatus::Approved;
  approved.id = "TOKEN";
  service->approvals().requests.get_unsynchronized().insert(approved);

  auto passed = as_agent(intent);
  ASSERT_TRUE(passed.has_value());
  ASSERT_TRUE(passed->intent_validation);
  EXPECT_FALSE(passed->intent_validation->requires_approval);
  // Approval only clears requires_approval. Validation still fails, because a financial_operation
  // intent without a justification is an error of its own.
  EXPECT_FALSE(passed->intent_validation->valid) << "the justification error stays";
  EXPECT_EQ(passed->intent_validation->errors,
            std::vector<std::string>{"Category 'financial_operation' requires justification"});
  EXPECT_EQ(passed->reason, "Intent validation failed: Category 'financial_operation' requires justification");
  EXPECT_TRUE(service->approvals().requests.get_unsynchronized().at("TOKEN").consumed);

  // After consumption the same token no longer satisfies the request, so approval is asked for
  // again.
  EXPECT_EQ(as_agent(intent)->reason, "Intent requires human approval before proceeding") << "used once";
  // A different tenant in the context is a different request.
  auto& token = service->approvals().requests.get_unsynchronized().at("TOKEN");
  // Consumption is undone so that the only difference left for the next request is the tenant_id
  // in its context.
  token.consumed = false;
  EXPECT_EQ(decide(parse(R"({"principal":"Agent::\")" + AGENT.to_string() +
                         R"(\"","action":"Action::\"read\"","resource":"Document::\"d\"","context":{"tenant_id":"t"})" +
                         intent + "}"))
                ->reason,
            "Intent requires human approval before proceeding");
}

TEST_F(IntentStage, ExpiryFollowsTheServiceClock) {
  // Unix 1000 is 00:16:40 UTC, exactly the intent's expires_at. Expiry therefore compares
  // strictly: expired only once now is past expires_at, which one nanosecond of advance achieves.
  auto clock = std::make_shared<common::ManualClock>(*common::UtcDateTime::from_unix(1000));
  service->set_clock(clock);
  const std::string intent = R"(,"intent":{"objective":"o","category":"research","expires_at":"1970-01-01T00:16:40Z"})";
  EXPECT_FALSE(as_agent(intent)->intent_validation->expired) << "an expiry equal to now has not passed";
  clock->advance(common::Duration::nanoseconds(1));
  EXPECT_TRUE(as_agent(intent)->intent_validation->expired);
}

}  // namespace
}  // namespace fh::apdp
