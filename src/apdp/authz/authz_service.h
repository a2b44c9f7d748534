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
  // Whether enrich_context filled these in: the rows from `server_from` on are then all the
  // server's, a reserved key never being left to the caller.
  bool recyclable = false;
  // On the usual path (no enforcement point, scope, subject, parent, session, governance, goal or
  // intent rows), the written text of the rows after "execution_id", which then comes first:
  // each row with its leading comma.
  std::shared_ptr<const std::string> tail_text;
};

// Takes the server's rows out of an enriched context that is about to be destroyed, for the next
// enrichment on this thread to reuse.
void recycle_context_rows(common::json::Value& context, const EnrichedRows& rows);
// Drops the rows this thread keeps for reuse: after a large request, whose rows may hold its
// large texts. (A kept row's text too large to keep is replaced, not reused, by the next request.)
void drop_spare_context_rows();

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
  // The forbids behind the Deny that the effects count: the determining forbids with an entry in
  // entry order, then those without one, then the errored forbids not among them, each once.
  rt::Task<std::vector<CountedForbid>> counted_forbids(const EffectInputs& in);
  // One record per escalate forbid, and per observe forbid with an entry, with its governance
  // event, sorted by policy id.
  rt::Task<std::vector<EffectRecord>> apply_escalate(const EffectInputs& in, const std::vector<CountedForbid>& forbids);
  rt::Task<std::vector<EffectRecord>> apply_observe(const EffectInputs& in, const std::vector<CountedForbid>& forbids);
  // Narrows the presented run handle for every attenuate forbid with an entry; one outcome per
  // forbid, by id.
  rt::Task<std::vector<AttenuationOutcome>> apply_attenuate(const EffectInputs& in,
                                                            const std::vector<CountedForbid>& forbids);
  // Carries out terminate, quarantine, sever_subtree or revoke for the policy; none for any other
  // effect.
  rt::Task<std::optional<ContainmentOutcome>> apply_containment(std::string policy_id, EnforcementEffect effect,
                                                                const EffectInputs& in);
  // The permits that grant the request with every forbid left out, or why the Deny may not be
  // lifted (no permit grants, or the permits could not be determined).
  rt::Task<common::Expected<std::vector<std::string>, DowngradeRefusal>> check_downgrade(
      std::vector<DowngradeCandidate> candidates, const EffectInputs& in);

  // Seams for tests and embedders, set between requests (never while one runs). The publisher is
  // given at creation (with_lineage); the two environment settings are read there.
  // A governance source (none by default): the prelude, delegation trust, the intent stage, the
  // context's agent object and quarantine then read it.
  void set_governance_source(std::shared_ptr<GovernanceSource> source) { governance_source_ = std::move(source); }
  // A run-handle registry (none by default): the run-handle and delegation-trust stages then run.
  void set_run_handles(std::shared_ptr<RunHandleRegistry> registry) { run_handles_ = std::move(registry); }
  // The wall clock (intent expiry, run-handle deadlines); the system's by default.
  void set_clock(std::shared_ptr<const common::Clock> clock) { clock_ = std::move(clock); }
  // The monotonic clock (user cache); the system's by default.
  void set_monotonic_clock(std::shared_ptr<const MonotonicClock> clock) { monotonic_clock_ = std::move(clock); }
  // Whether an agent that no store resolves is admitted by delegation trust and agent resolution
  // (true by default).
  void set_admit_unresolved_agents(bool admit) { admit_unresolved_agents_ = admit; }

  // What the stages outside this class and tests use. None fails; what they return lives as long
  // as the service.

  // Whether the governance state of agents can be established: any governance source is ready,
  // and so is any run-handle registry.
  bool governance_ready() const {
    if (governance_source_ && !governance_source_->ready) return false;
    return !run_handles_ || run_handles_->governance_ready();
  }
  // Whether the decision event is to be built and published; a publisher that reads no event is
  // only told of it.
  bool wants_decision_event() {
    if (lineage_->reads_events()) return true;
    lineage_->note_unread();
    return false;
  }
  // Cedar's decision on the request's principal, action and resource with this context and these
  // principal attributes, into `out` (whose storage is reused). The arguments must outlive the
  // task.
  rt::Task<Result<void>> evaluate_policies(const AuthorizationRequest& request, const common::json::Value& context,
                                           const common::json::Value& principal_attributes, EvaluationResult& out) {
    return cedar_->evaluate_request_into(request.principal, request.action, request.resource, context,
                                         principal_attributes, out);
  }
  // The loaded policies, held for reading while the guard it gives when awaited lives.
  auto loaded_policies() { return cedar_->read_loaded(); }
  // The engine itself, for tests and embedders that work on the loaded set directly.
  CedarEngine& cedar() { return *cedar_; }
  // The approval queue; an approving operation outside the pipeline sets an entry's status here.
  ApprovalQueue& approvals() { return *approvals_; }

  // Plain reads.
  const Stores& stores() const { return stores_; }
  const IntentValidator& intent_validator() const { return intent_validator_; }
  const common::Clock& clock() const { return *clock_; }
  // Null when the service holds none.
  const GovernanceSource* governance_source() const { return governance_source_.get(); }
  RunHandleRegistry* run_handles() const { return run_handles_.get(); }
  // The agents and users that lookups have cached.
  const rt::RwLock<std::unordered_map<std::string, Agent>>& agent_map() const { return *agent_map_; }
  const UserLookupCache& user_cache() const { return user_cache_; }
  UnattributedRunMode unattributed_run_mode() const { return unattributed_run_mode_; }
  uint64_t run_ends_ready_grace_secs() const { return run_ends_ready_grace_secs_; }
  bool admit_unresolved_agents() const { return admit_unresolved_agents_; }

  // Releases the members in the order they are declared below (not the reverse order that
  // member destruction would use).
  ~AuthzService();

 private:
  rt::Task<void> cache_agent(Agent agent);

  // Released in this order when the service is destroyed.
  std::shared_ptr<CedarEngine> cedar_;
  IntentValidator intent_validator_;
  std::shared_ptr<rt::RwLock<std::unordered_map<std::string, User>>> user_map_;
  std::shared_ptr<rt::RwLock<std::unordered_map<std::string, Agent>>> agent_map_;
  UserLookupCache user_cache_;
  std::shared_ptr<rt::RwLock<std::unordered_map<std::string, Goal>>> goal_map_;
  Stores stores_;
  std::shared_ptr<lineage::LineagePublisher> lineage_;
  std::shared_ptr<ApprovalQueue> approvals_;
  std::shared_ptr<GovernanceSource> governance_source_;  // never present in this module
  std::shared_ptr<RunHandleRegistry> run_handles_;       // never present in this module
  std::shared_ptr<RunEndStore> run_end_store_;

  common::MonotonicInstant started_at_;
  uint64_t run_ends_ready_grace_secs_ = 60;
  UnattributedRunMode unattributed_run_mode_ = UnattributedRunMode::Observe;
  bool admit_unresolved_agents_ = true;
  std::shared_ptr<const common::Clock> clock_ = common::SystemClock::shared();
  std::shared_ptr<const MonotonicClock> monotonic_clock_ = SystemMonotonicClock::shared();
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
