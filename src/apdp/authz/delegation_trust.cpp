// Delegation trust: authority that an agent delegated is withdrawn as soon as any delegating agent
// up the spawn tree of the presented run handle is no longer trusted.
#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"
#include "apdp/authz/principal.h"
#include "apdp/authz/run_handle_stage.h"

namespace fh::apdp {

rt::Task<std::optional<Agent>> AuthzService::fetch_delegator(Uuid agent_id) {
  co_return co_await fetch_agent(agent_id.to_string(), std::nullopt);
}

rt::Task<bool> AuthzService::check_delegator_trust(AncestorLink entry) {
  auto agent = co_await fetch_delegator(entry.delegator_agent_id);
  if (agent && agent->trust_state != TrustState::Trusted) co_return false;
  if (!agent && !admit_unresolved_agents_) co_return false;
  if (governance_source_) {
    if (!governance_source_->ready) co_return false;
    auto tenant = entry.delegator_ref_uuid ? entry.delegator_ref_uuid : resolve_tenant_id(entry.delegator_ref);
    if (!tenant) co_return false;
    auto record = governance_source_->anomaly_cache->get(*tenant, entry.delegator_agent_id);
    if (record && record->quarantined) co_return false;
  }
  co_return true;
}

rt::Task<bool> AuthzService::check_delegation_trust(const AuthorizationRequest& request) {
  if (!run_handles_) co_return true;
  auto handle_id = context_run_handle_id(request.context);
  if (!handle_id) co_return true;
  AncestryResult walk = co_await run_handles_->ancestors(*handle_id);
  if (!walk) co_return false;
  for (AncestorLink& entry : *walk) {
    if (!co_await check_delegator_trust(std::move(entry))) co_return false;
  }
  co_return true;
}

}  // namespace fh::apdp
