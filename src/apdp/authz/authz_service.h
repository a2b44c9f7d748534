// AuthzService: one per engine object. It loads policies into the Cedar engine and the policy
// store, and takes each request through the fail-closed authorize pipeline to a response and
// exactly one decision event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "apdp/authz/agent_resolution.h"
#include "apdp/authz/approvals.h"
#include "apdp/authz/effects.h"
#include "apdp/authz/governance.h"
#include "apdp/authz/intent_validation.h"
#include "apdp/authz/run_handle_stage.h"
#include "apdp/authz/user_resolution.h"
#include "apdp/authz/window_gate.h"
#include "apdp/error/result.h"
#include "apdp/models/intent.h"
#include "apdp/models/policy.h"
#include "apdp/models/request.h"
#include "apdp/policy/cedar_engine.h"
#include "apdp/storage/run_end_store.h"
#include "apdp/storage/stores.h"
#include "common/result.h"
#include "common/json.h"
#include "common/time.h"
#include "lineage/publisher.h"
#include "runtime/rwlock.h"
#include "runtime/task.h"

namespace fh::apdp {

enum class UnattributedRunMode : uint8_t { Observe = 0, Enforce = 1 };

// Reads FH_APDP_UNATTRIBUTED_RUN_MODE's raw value (nullptr when unset).
UnattributedRunMode run_mode_from_env_value(const char* raw);
// Reads FH_APDP_RUN_ENDS_READY_GRACE_SECS's raw value (nullptr when unset): 0..600, else 60.
uint64_t grace_secs_from_env_value(const char* raw);

// The fixed intent rules of the service.
struct IntentValidator {
  std::unordered_set<IntentCategory> justification_required;
  std::unordered_set<IntentCategory> approval_required;
  RiskLevel approval_risk_threshold = RiskLevel::High;
};

// Where enrich_context put the server's rows: from `server_from` to the end of the context
// (`size` rows in all), unless a caller's row under the same key kept its place.
struct EnrichedRows {
  size_t server_from = 0;
  size_t size = 0;
  // Whether the rows from `server_from` on are all the server's.
  bool recyclable = false;
  // On the usual path (no enforcement point, scope, subject, parent, session, governance, goal or
  // intent rows), the written text of the rows after "execution_id", which then comes first:
  // each row with its leading comma.
  std::shared_ptr<const std::string> tail_text;
};

// Takes the server's rows out of an enriched context that is about to be destroyed, for the next
// enrichment on this thread to reuse.
void recycle_context_rows(common::json::Value& context, const EnrichedRows& rows);

class AuthzService {
 public:
  // Builds the empty in-memory stores, the in-process lineage publisher, the Cedar engine with
  // its built-in schema, and reads the two environment settings. Never suspends.
  static rt::Task<Result<std::shared_ptr<AuthzService>>> create();
  static rt::Task<Result<std::shared_ptr<AuthzService>>> create_with_stores(Stores stores);
  // The seam at which another publisher can be supplied (tests record events through it).
  static rt::Task<Result<std::shared_ptr<AuthzService>>> with_lineage(
      Stores stores, std::shared_ptr<lineage::LineagePublisher> publisher);

  // Loads a policy into the engine, then writes it to the policy store; a refused store write
  // undoes the engine insertion.
  rt::Task<Result<void>> add_policy(Policy policy);

  // Decides one request. A Deny is a response; an error is returned only for the prelude
  // refusals and a failed Cedar evaluation.
  rt::Task<Result<AuthorizationResponse>> authorize(AuthorizationRequest request);
  // The same decision (the same steps and decision event) as the compact JSON text that
  // authorize(...)->to_json() gives, written in one pass without building the details as a
  // JSON value.
  rt::Task<Result<std::string>> authorize_text(AuthorizationRequest request);
  // The same text written into `out` (cleared first), whose storage the caller may keep and
  // reuse. `out` must outlive the task.
  rt::Task<Result<void>> authorize_into(AuthorizationRequest request, std::string& out);

  // Hands one event to the publisher and discards the outcome.
  rt::Task<void> publish_lineage_event(lineage::LineageEvent event);
  // Records the decision event of a request that ended early with a Deny.
  rt::Task<void> emit_early_decision_event(const AuthorizationRequest& request, std::string execution_id,
                                           std::string reason);

  // Agent lookups (agent_resolution.cpp). Each found record is copied into agent_map; store
  // errors count as not found; none of them fails.
  // By id through the store, then by id within the tenant; without a tenant, through an
  // agent_map entry whose alternate id is `id`.
  rt::Task<std::optional<Agent>> fetch_agent(std::string id, std::optional<common::Uuid> tenant);
  // fetch_agent within the request's server-side tenant, when that resolves.
  rt::Task<std::optional<Agent>> lookup_agent(std::optional<std::string> request_tenant, std::string id);
  // The (tenant, agent) UUIDs a context names for an `Agent::"…"` principal: the tenant from the
  // context's "agent" object or its own "tenant_id"; the agent id as given when it is a UUID,
  // else the id of the agent stored under it as alternate id in that tenant.
  rt::Task<std::optional<std::pair<common::Uuid, common::Uuid>>> agent_from_context(common::json::Value context,
                                                                                   std::string principal);
  // Whether the principal names an agent, and which registered one.
  rt::Task<AgentResolution> resolve_agent(std::string principal, std::optional<std::string> request_tenant);

  // The stages of authorize, in pipeline order. Each runs on the request's task; the request and
  // the other arguments passed by reference must outlive the awaited task.

  // Run-handle check: none when the service holds no registry, the request presents no handle
  // and need not, or the request stays within its live handle's scope.
  rt::Task<std::optional<RunHandleDenial>> check_run_handle(const AuthorizationRequest& request);
  // The Deny of a run-handle denial, its decision event recorded first.
  rt::Task<AuthorizationResponse> run_handle_deny_response(const AuthorizationRequest& request,
                                                           common::MonotonicInstant start, RunHandleDenial denial);
  // Delegation trust: false when a delegating agent up the presented handle's spawn tree is not
  // trusted (or the walk meets an unavailable registry). True without a registry or a handle.
  rt::Task<bool> check_delegation_trust(const AuthorizationRequest& request);
  rt::Task<bool> check_delegator_trust(AncestorLink entry);
  rt::Task<std::optional<Agent>> fetch_delegator(common::Uuid agent_id);
  // The governance state of the principal (NotApplicable without a governance source).
  rt::Task<GovernanceState> load_context_run_handle(const AuthorizationRequest& request,
                                                    const AgentResolution& agent);
  // The intent approval step: the validation, its approval requirement cleared by an accepted
  // approval token, or the escalation Deny after queueing a new approval request.
  rt::Task<std::variant<IntentValidation, AuthorizationResponse>> intent_approval_step(
      const AuthorizationRequest& request, IntentValidation validation, std::string fingerprint,
      common::MonotonicInstant start);
  // The session chain from the request's session up its parent links (at most 16, stopping at a
  // cycle or a missing session), and the facts of the goal it serves.
  rt::Task<common::json::Object> derive_delegation_chain(const AuthorizationRequest& request,
                                                         std::optional<std::string> context_goal_id);
  rt::Task<std::vector<Session>> load_session_chain(std::optional<std::string> session_id);
  rt::Task<std::vector<Session>> walk_session_parents(std::string session_id);
  // The goal through the goal cache, then the goal store; EntityNotFound "Goal '{id}' not found".
  rt::Task<Result<Goal>> check_goal(std::string goal_id);
  // The Cedar context: the caller's context (`context`, the request's own, handed over) without
  // reserved keys, with the server's keys. A context that is not an object passes unchanged.
  struct EnrichmentInputs {
    const std::string& execution_id;
    const AgentResolution& agent;
    const GovernanceState& governance;
    const std::optional<IntentValidation>& intent_validation;
    const common::json::Object& goal_facts;
  };
  // Where the server's rows went, for the answer's writer and for recycle_context_rows (when given).
  common::json::Value enrich_context(const AuthorizationRequest& request, common::json::Value context,
                                     const EnrichmentInputs& in, EnrichedRows* rows = nullptr) const;
  // The principal attributes Cedar sees: authority class, the found agent's facts or the user's,
  // and the principal's tenant.
  rt::Task<common::json::Value> resolve_user(const AuthorizationRequest& request, const AgentResolution& agent,
                                             const GovernanceState& governance,
                                             const common::json::Value& enriched_context);
  // A user within a tenant text: by id in the tenant, else by id alone when its tenant matches.
  rt::Task<Result<std::optional<User>>> fetch_user(std::string id, std::string tenant);

  // The enforcement effects after a Cedar Deny: records the escalate and observe forbids, runs
  // the downgrade check and the attenuation, and picks the governing effect (containment,
  // approval gate or downgrade). Never fails; it changes no decision itself.
  rt::Task<EnforcementOutcome> apply_enforcement_effects(const EffectInputs& in);
  // One record per escalate (observe) forbid, with its governance event, sorted by policy id.
  rt::Task<std::vector<EffectRecord>> apply_escalate(const EffectInputs& in);
  rt::Task<std::vector<EffectRecord>> apply_observe(const EffectInputs& in);
  // Narrows the presented run handle for every attenuate forbid; one outcome per forbid, by id.
  rt::Task<std::vector<AttenuationOutcome>> apply_attenuate(const EffectInputs& in);
  // Carries out terminate, quarantine, sever_subtree or revoke for the policy; none for any other
  // effect.
  rt::Task<std::optional<ContainmentOutcome>> apply_containment(std::string policy_id, EnforcementEffect effect,
                                                                const EffectInputs& in);
  // The permits that grant the request with every forbid left out, or why the Deny may not be
  // lifted (no permit grants, or the permits could not be determined).
  rt::Task<common::Expected<std::vector<std::string>, DowngradeRefusal>> check_downgrade(
      std::vector<DowngradeCandidate> candidates, const EffectInputs& in);

  // Releases the members in the order they are declared below (not the reverse order that
  // member destruction would use).
  ~AuthzService();

  // Released in this order when the service is destroyed.
  std::shared_ptr<CedarEngine> cedar;
  IntentValidator intent_validator;
  std::shared_ptr<rt::RwLock<std::unordered_map<std::string, User>>> user_map;
  std::shared_ptr<rt::RwLock<std::unordered_map<std::string, Agent>>> agent_map;
  UserLookupCache user_cache;
  std::shared_ptr<rt::RwLock<std::unordered_map<std::string, Goal>>> goal_map;
  Stores stores;
  std::shared_ptr<lineage::LineagePublisher> lineage;
  std::shared_ptr<ApprovalQueue> approvals;
  std::shared_ptr<GovernanceSource> governance_source;  // never present in this module
  std::shared_ptr<RunHandleRegistry> run_handles;       // never present in this module
  std::shared_ptr<RunEndStore> run_end_store;

  common::MonotonicInstant started_at;
  uint64_t run_ends_ready_grace_secs = 60;
  UnattributedRunMode unattributed_run_mode = UnattributedRunMode::Observe;
  bool admit_unresolved_agents = true;
  // The wall clock (intent expiry, run-handle deadlines) and the monotonic clock (user cache);
  // the system's clocks unless a test moves them.
  std::shared_ptr<const common::Clock> clock = common::SystemClock::shared();
  std::shared_ptr<const MonotonicClock> monotonic_clock = SystemMonotonicClock::shared();

 private:
  rt::Task<void> cache_agent(Agent agent);
};

// Whether resolve_user looks the principal up as a user (a `User::"…"` principal that names no
// agent, with a server-side tenant); without a lookup, principal_attributes gives its answer.
bool user_lookup_applies(const AuthorizationRequest& request, const AgentResolution& agent);
// The principal attributes given the user a lookup found (none when it found none or none applied).
common::json::Value principal_attributes(const AuthorizationRequest& request, const AgentResolution& agent,
                                         const GovernanceState& governance,
                                         const common::json::Value& enriched_context, const std::optional<User>& user);

// Milliseconds on the monotonic clock since start, truncated; 0 if the clock reads earlier.
uint64_t elapsed_ms_since(common::MonotonicInstant start);

// The Deny answer of a stage that ends a request early on a trust or governance finding.
AuthorizationResponse build_deny_response(const AuthorizationRequest& request, common::MonotonicInstant start,
                                          std::string message, std::string trust_state,
                                          std::string_view reason_code);

}  // namespace fh::apdp
