#include "lineage/event.h"

#include <utility>

namespace fh::lineage {

namespace {

using K = LineageEventKind;

struct KindName {
  K kind;  // the row's key: rows stand in kind order, checked below
  std::string_view name;
};

constexpr KindName KIND_NAMES[] = {
    {K::ExecutionStarted, "execution_started"},
    {K::ToolCallObserved, "tool_call_observed"},
    {K::ApiRequestObserved, "api_request_observed"},
    {K::PolicyDecisionMade, "policy_decision_made"},
    {K::AgentSpawnObserved, "agent_spawn_observed"},
    {K::ExecutionCompleted, "execution_completed"},
    {K::ExecutionFailed, "execution_failed"},
    {K::PlanObserved, "plan_observed"},
    {K::TlsTerminateObserved, "tls_terminate_observed"},
    {K::TlsHandlingUnavailable, "tls_handling_unavailable"},
    {K::CaChainRotated, "ca_chain_rotated"},
    {K::ExecutionQuarantined, "execution_quarantined"},
    {K::ExecutionResumed, "execution_resumed"},
    {K::LlmCallInterrupted, "llm_call_interrupted"},
    {K::ConnectTunnelKilled, "connect_tunnel_killed"},
    {K::IntentInferredObserved, "intent_inferred_observed"},
    {K::ScopeViolationObserved, "scope_violation_observed"},
    {K::UngovernedRequestObserved, "ungoverned_request_observed"},
    {K::AuditRecordObserved, "audit_record_observed"},
    {K::AgentTrustRevokeRequested, "agent_trust_revoke_requested"},
    {K::GovernanceEscalationRaised, "governance_escalation_raised"},
    {K::GovernancePolicyObserved, "governance_policy_observed"},
    {K::GovernanceScopeAttenuated, "governance_scope_attenuated"},
    {K::GovernanceSubtreeSevered, "governance_subtree_severed"},
    {K::RunUnattributedObserved, "run_unattributed_observed"},
    {K::ExternalEnforcementObserved, "external_enforcement_observed"},
    {K::ExternalIngestGapObserved, "external_ingest_gap_observed"},
};

// A name is found by indexing with its kind, so each row must stand at its kind's place, one per
// kind, as each payload variant does.
constexpr bool names_keyed_in_order() {
  size_t i = 0;
  for (const KindName& row : KIND_NAMES) {
    if (static_cast<size_t>(row.kind) != i++) return false;
  }
  return i == LINEAGE_EVENT_KIND_COUNT && static_cast<size_t>(K::ExternalIngestGapObserved) + 1 == i;
}
static_assert(names_keyed_in_order(), "kind names must follow LineageEventKind");
static_assert(std::variant_size_v<LineagePayloadVariant> == LINEAGE_EVENT_KIND_COUNT);

template <size_t... I>
LineagePayload payload_at(size_t index, std::index_sequence<I...>) {
  LineagePayload out;
  (void)((index == I ? (out.value.template emplace<I>(), true) : false) || ...);
  return out;
}

}  // namespace

std::string_view as_str(LineageEventKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < LINEAGE_EVENT_KIND_COUNT ? KIND_NAMES[i].name : std::string_view("unknown");
}

LineagePayload default_payload(LineageEventKind kind) {
  return payload_at(static_cast<size_t>(kind),
                    std::make_index_sequence<LINEAGE_EVENT_KIND_COUNT>());
}

std::string new_event_id() {
  std::string id = "evt_";
  common::Uuid::new_v4().append_to(id);
  return id;
}

LineageEvent LineageEvent::create(LineageEventKind kind, std::string tenant_id,
                                  std::string agent_id) {
  LineageEvent e;
  e.id = new_event_id();
  e.tenant_id = std::move(tenant_id);
  e.agent_id = std::move(agent_id);
  e.occurred_at = common::UtcDateTime::now();
  e.kind = kind;
  e.payload = default_payload(kind);
  return e;
}

LineageEvent LineageEvent::policy_decision(std::string tenant_id, std::string agent_id,
                                           std::string principal, std::string action,
                                           std::string resource, apdp::Decision decision,
                                           std::string_view containment_label) {
  LineageEvent e =
      create(LineageEventKind::PolicyDecisionMade, std::move(tenant_id), std::move(agent_id));
  PolicyDecisionMade p;
  p.principal = std::move(principal);
  p.action = std::move(action);
  p.resource = std::move(resource);
  p.decision = decision;
  p.containment_label = containment_label;
  e.payload.value = std::move(p);
  return e;
}

LineageEvent LineageEvent::scope_attenuated(std::string tenant_id, std::string agent_id,
                                            GovernanceScopeAttenuated payload) {
  LineageEvent e = create(LineageEventKind::GovernanceScopeAttenuated, std::move(tenant_id),
                          std::move(agent_id));
  e.payload.value = std::move(payload);
  return e;
}

LineageEvent LineageEvent::subtree_severed(std::string tenant_id, std::string agent_id,
                                           GovernanceSubtreeSevered payload) {
  LineageEvent e = create(LineageEventKind::GovernanceSubtreeSevered, std::move(tenant_id),
                          std::move(agent_id));
  e.payload.value = std::move(payload);
  return e;
}

}  // namespace fh::lineage
