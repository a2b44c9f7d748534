#include "lineage/event.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace fh::lineage {
namespace {

TEST(LineageEventKind, NamesInOrder) {
  const char* names[] = {
      "execution_started", "tool_call_observed", "api_request_observed", "policy_decision_made",
      "agent_spawn_observed", "execution_completed", "execution_failed", "plan_observed",
      "tls_terminate_observed", "tls_handling_unavailable", "ca_chain_rotated",
      "execution_quarantined", "execution_resumed", "llm_call_interrupted",
      "connect_tunnel_killed", "intent_inferred_observed", "scope_violation_observed",
      "ungoverned_request_observed", "audit_record_observed", "agent_trust_revoke_requested",
      "governance_escalation_raised", "governance_policy_observed", "governance_scope_attenuated",
      "governance_subtree_severed", "run_unattributed_observed", "external_enforcement_observed",
      "external_ingest_gap_observed"};
  static_assert(std::size(names) == LINEAGE_EVENT_KIND_COUNT);
  for (size_t i = 0; i < LINEAGE_EVENT_KIND_COUNT; ++i) {
    const auto kind = static_cast<LineageEventKind>(i);
    EXPECT_EQ(as_str(kind), names[i]);
    EXPECT_EQ(fmt::format("{}", kind), names[i]);
    // Every event built for a kind carries that kind's payload variant.
    EXPECT_EQ(LineageEvent::create(kind, "t", "a").payload.value.index(), i);
  }
  EXPECT_TRUE(std::holds_alternative<ExternalIngestGap>(
      default_payload(LineageEventKind::ExternalIngestGapObserved).value));
}

TEST(LineageEvent, CreateLeavesContextAbsent) {
  const auto before = common::UtcDateTime::now();
  auto e = LineageEvent::create(LineageEventKind::GovernancePolicyObserved, "tenant", "agent");
  EXPECT_EQ(e.kind, LineageEventKind::GovernancePolicyObserved);
  EXPECT_EQ(e.tenant_id, "tenant");
  EXPECT_EQ(e.agent_id, "agent");
  EXPECT_GE(e.occurred_at, before);
  EXPECT_LE(e.occurred_at, common::UtcDateTime::now());
  EXPECT_TRUE(e.attributes.empty());
  EXPECT_FALSE(e.parent_execution_id || e.root_execution_id || e.session_id || e.tenant_ref ||
               e.metadata || e.identity_subject || e.identity_texts || e.identity_entitlements ||
               e.identity_text || e.identity_record || e.aux_text_1 || e.aux_text_2 ||
               e.aux_record);
}

TEST(LineageEvent, IdsAreFreshV4Texts) {
  const std::regex pattern("evt_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto e = LineageEvent::create(LineageEventKind::ExecutionStarted, "t", "a");
    EXPECT_EQ(e.id.size(), 40u);
    EXPECT_TRUE(std::regex_match(e.id, pattern)) << e.id;
    ids.insert(e.id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST(LineageEvent, PolicyDecisionWritesFourKeysUntilFilled) {
  auto e = LineageEvent::policy_decision("t", "a", "User::\"u\"", "Action::\"read\"", "Doc::\"1\"",
                                         apdp::Decision::Allow);
  EXPECT_EQ(e.kind, LineageEventKind::PolicyDecisionMade);
  EXPECT_EQ(e.payload.to_json(),
            R"({"principal":"User::\"u\"","action":"Action::\"read\"","resource":"Doc::\"1\"",)"
            R"("decision":"Allow"})");
  auto& p = std::get<PolicyDecisionMade>(e.payload.value);
  p.policies_evaluated = {"p1"};
  p.evaluation_ms = 0;
  EXPECT_EQ(e.payload.to_json(),
            R"({"principal":"User::\"u\"","action":"Action::\"read\"","resource":"Doc::\"1\"",)"
            R"("decision":"Allow","policies_evaluated":["p1"],"evaluation_ms":0})");
  // A containment's label is stated in place of the decision.
  auto contained = LineageEvent::policy_decision("t", "a", "p", "act", "r", apdp::Decision::Deny, "Quarantine");
  EXPECT_EQ(contained.payload.to_json(),
            R"({"principal":"p","action":"act","resource":"r","decision":"Quarantine"})");
}

TEST(LineageEvent, GovernanceConstructorsTakeTheirPayload) {
  auto a = LineageEvent::scope_attenuated("t", "a", {"t", "a", "p", "h", {"read"}, "r"});
  EXPECT_EQ(a.kind, LineageEventKind::GovernanceScopeAttenuated);
  EXPECT_EQ(std::get<GovernanceScopeAttenuated>(a.payload.value).narrowed_tools,
            std::vector<std::string>{"read"});
  auto s = LineageEvent::subtree_severed("t", "a", {"t", "a", "p", "root", true, 2, {}, "r"});
  EXPECT_EQ(s.kind, LineageEventKind::GovernanceSubtreeSevered);
  EXPECT_EQ(std::get<GovernanceSubtreeSevered>(s.payload.value).descendants_severed, 2u);
}

}  // namespace
}  // namespace fh::lineage
