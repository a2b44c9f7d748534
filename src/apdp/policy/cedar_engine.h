// CedarEngine: the loaded policies (compiled entries and the parsed Cedar set, behind one
// asynchronous read-write lock), the built-in schema, and the operations that load, select and
// evaluate.
//
// Every operation is a lazy coroutine driven by the owner's single-threaded runtime. Operations of
// one engine are not meant to overlap (the owner runs one call at a time); the lock defines what
// each may touch while it holds a guard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "apdp/error/result.h"
#include "apdp/models/obligations.h"
#include "apdp/models/policy.h"
#include "apdp/policy/compiled_policy.h"
#include "apdp/policy/policy_profile.h"
#include "cedar/cedar.h"
#include "common/json.h"
#include "common/time.h"
#include "runtime/rwlock.h"
#include "runtime/task.h"

namespace fh::apdp {

// The outcome Cedar reached, or an Allow turned into a Deny by the fail-closed re-check.
struct CedarDecision {
  Decision decision = Decision::Deny;
  // Cedar's determining policies; for an Allow turned into a Deny, the policies that caused it.
  std::vector<std::string> determining_policies;
  // The forbids (and ids that are not loaded) whose evaluation raised an error, whatever the
  // decision: the fail-closed rule counts each as a forbid that applies.
  std::vector<std::string> errored_forbids;
  friend bool operator==(const CedarDecision&, const CedarDecision&) = default;
};

// One entry of the per-policy details of an answer. `policy` points at the loaded entry (nullptr
// for an id that is not loaded), and `policy_id` into it; both stay valid until the loaded
// policies next change.
struct PolicyEvaluation {
  const CompiledPolicy* policy = nullptr;
  std::string_view policy_id;
  bool applicable = false;
  Decision decision = Decision::Deny;
  std::string_view reason;  // REASON_EVALUATED or REASON_OUTSIDE_SELECTION
  uint64_t evaluation_time_ms = 0;
  std::optional<EnforcementEffect> enforcement_effect;
  // The policy's obligations, carried only on the applicable entries of an Allow.
  const Obligations* obligations = nullptr;
  // The policy's prepared details text (no data when it is not loaded).
  PreparedText text;
};

// The result of the Cedar stage of a request. Its entries borrow from the loaded policies.
struct EvaluationResult {
  Decision decision = Decision::Deny;
  std::vector<PolicyEvaluation> policy_results;
  // Cedar's determining policies, listed in policy_results or not (a Deny's determining policies
  // outside the selection have no entry).
  std::vector<std::string> determining_policies;
  // The forbids whose evaluation raised an error (CedarDecision::errored_forbids).
  std::vector<std::string> errored_forbids;
  uint64_t evaluation_time_ms = 0;
  common::UtcDateTime timestamp;
  // The loaded policies' texts that the entries' texts point into, held for as long as they are.
  std::shared_ptr<const std::string> texts;

  // The ids of policy_results, in order (the details' "policies_evaluated").
  std::vector<std::string> policies_evaluated() const;
};

// The entity types of a request's principal, action and resource.
struct EntityTypes {
  std::string principal;
  std::string action;
  std::string resource;
  friend bool operator==(const EntityTypes&, const EntityTypes&) = default;
};

// The same types as views, into the first selected policy's profile or the fallbacks given.
struct EntityTypeViews {
  std::string_view principal;
  std::string_view action;
  std::string_view resource;
};

inline constexpr std::string_view REASON_EVALUATED = "Policy evaluated";
inline constexpr std::string_view REASON_OUTSIDE_SELECTION =
    "Policy evaluated (matched outside the selection pre-filter)";

class CedarEngine {
 public:
  // The engine over the built-in schema, with nothing loaded. Fails with
  // ApdpError::CedarEvaluation "Schema creation error: {}" when the schema reader refuses it.
  // Synchronous.
  static Result<CedarEngine> create();
  // The same over another schema document (create() passes the built-in one).
  static Result<CedarEngine> create_with_schema(const common::json::Value& schema_json);

  // Move-only: a copy would share the loaded policies with the original.
  CedarEngine(CedarEngine&&) noexcept = default;
  CedarEngine& operator=(CedarEngine&&) noexcept = default;
  CedarEngine(const CedarEngine&) = delete;
  CedarEngine& operator=(const CedarEngine&) = delete;

  // Loads one policy under its id: compiles it (parse, profile, prepared answer text), then adds
  // it to the set and the selection order. A refused load (bad text, malformed obligation, id
  // already loaded) changes nothing.
  rt::Task<Result<void>> add_policy(Policy policy);
  // Takes an id out of the loaded policies (absent ids succeed).
  rt::Task<Result<void>> remove_policy(std::string id);
  // The same without waiting and without allocating, to undo a load that a later step of the same
  // call could not complete; false, with nothing done, while the policies are locked.
  bool unload_now(std::string_view id);

  // Ids of the candidate policies for these principal, action and resource values (ids or whole
  // references) and the request context, by complexity ascending, then id in byte order.
  rt::Task<std::vector<std::string>> select_policies(std::string principal, std::string action,
                                                     std::string resource, common::json::Value context);
  // A reference without "::" takes the type that the first selected policy implies for its role;
  // otherwise (or with no usable first selection) the role's fallback.
  rt::Task<EntityTypes> resolve_entity_types(std::string principal_ref, std::string action_ref,
                                             std::string resource_ref, std::string principal_fallback,
                                             std::string action_fallback, std::string resource_fallback,
                                             std::vector<std::string> selected);

  // Decides one request against `policy_set`, which must stay alive and unchanged until the task
  // finishes. An Allow becomes a Deny when a policy that raised an evaluation error is a forbid
  // or has no profile. An absent (null) context counts as an empty one.
  rt::Task<Result<CedarDecision>> evaluate(std::string principal_type, std::string principal_id,
                                           std::string action_type, std::string action_id,
                                           std::string resource_type, std::string resource_id,
                                           common::json::Value context, common::json::Value principal_attrs,
                                           const cedar::PolicySet& policy_set);

  // The Cedar stage of a request: pre-selection, evaluation against the whole loaded set and the
  // per-policy details.
  rt::Task<Result<EvaluationResult>> evaluate_request(std::string principal, std::string action,
                                                      std::string resource, common::json::Value context,
                                                      common::json::Value principal_attrs);
  // The same over borrowed arguments, which must outlive the task (the caller awaits it at once).
  rt::Task<Result<EvaluationResult>> evaluate_request_ref(const std::string& principal, const std::string& action,
                                                          const std::string& resource,
                                                          const common::json::Value& context,
                                                          const common::json::Value& principal_attrs);
  // The same into `out`, whose entry storage is reused (the caller keeps it between requests).
  rt::Task<Result<void>> evaluate_request_into(const std::string& principal, const std::string& action,
                                               const std::string& resource, const common::json::Value& context,
                                               const common::json::Value& principal_attrs, EvaluationResult& out);

  // Details entries for `ids`, in their order, each timed time_ms / ids.size(). `ids` must outlive
  // the entries (an id that is not loaded is viewed there).
  rt::Task<std::vector<PolicyEvaluation>> build_policy_results(Decision decision, const std::vector<std::string>& ids,
                                                               uint64_t time_ms);
  rt::Task<std::optional<Obligations>> policy_obligations(std::string id);
  rt::Task<std::optional<Policy>> get_policy(std::string id);

  // Ids of the permits that grant the request when every forbid is left out (empty when that
  // evaluation denies or nothing is loaded).
  rt::Task<Result<std::vector<std::string>>> evaluate_permits_only(std::string principal, std::string action,
                                                                   std::string resource,
                                                                   common::json::Value context,
                                                                   common::json::Value principal_attrs);

  // co_await read_loaded() gives shared access to the loaded policies for as long as the guard
  // lives; loads and removals wait until it is gone.
  rt::RwLock<LoadedPolicies>::ReadAcquire read_loaded() const noexcept { return loaded_->read(); }
  // The loaded policies without taking the lock: only where no operation can run meanwhile
  // (set-up, tests).
  const LoadedPolicies& loaded_unsynchronized() const noexcept { return loaded_->get_unsynchronized(); }
  // The schema the engine was created with; lives as long as the engine.
  const cedar::Schema& schema() const noexcept { return *schema_; }
  // The action entities of schema() (cedar::Entities::schema_actions), built once and shared by
  // every request's entity collection.
  const cedar::Entities& schema_actions() const noexcept { return *schema_actions_; }
  const cedar::Extensions& extensions() const noexcept { return *extensions_; }

 private:
  CedarEngine() = default;

  std::shared_ptr<rt::RwLock<LoadedPolicies>> loaded_;
  std::shared_ptr<const cedar::Schema> schema_;
  // Made together with schema_: whoever replaces the one replaces the other.
  std::shared_ptr<const cedar::Entities> schema_actions_;
  const cedar::Extensions* extensions_ = nullptr;
};

// The decision and determining policies of an authorizer answer, with the fail-closed re-check
// of an Allow: an error of a forbid, or of a policy not loaded, turns it into a Deny.
CedarDecision decide(const LoadedPolicies& loaded, cedar::AuthorizationResult answer);

// What run_authorizer decides on. The views and references must outlive the call.
struct AuthorizerCall {
  const cedar::Schema& schema;
  std::string_view principal_type;
  std::string_view principal_id;
  std::string_view action_type;
  std::string_view action_id;
  std::string_view resource_type;
  std::string_view resource_id;
  // The request context, also the resource's attribute source.
  const common::json::Value& context;
  // The principal's attribute source.
  const common::json::Value& principal_attrs;
  const cedar::PolicySet& policy_set;
  // cedar::Entities::schema_actions of `schema`, or nullptr to rebuild them for this request.
  const cedar::Entities* schema_actions = nullptr;
};

// The synchronous part of CedarEngine::evaluate: builds the principal and resource entities, the
// action uid, the context and the request, checks the entities against the schema and runs the
// authorizer over the policy set.
Result<cedar::AuthorizationResult> run_authorizer(const AuthorizerCall& call);

// The first policy in selection order that selects these values and context, or nullptr.
const CompiledPolicy* first_selected(const LoadedPolicies& loaded, std::string_view principal, std::string_view action,
                                     std::string_view resource, const common::json::Value& context);
// Appends the policies that select these values and context to `out`, in selection order.
void select_into(const LoadedPolicies& loaded, std::string_view principal, std::string_view action,
                 std::string_view resource, const common::json::Value& context,
                 std::vector<const CompiledPolicy*>& out);

// Type resolution with the first selected profile given (nullptr: nothing selected). The views
// live as long as the profile and the fallbacks.
EntityTypeViews resolve_types_from_profile(const PolicyProfile* first, std::string_view principal_ref,
                                           std::string_view action_ref, std::string_view resource_ref,
                                           std::string_view principal_fallback, std::string_view action_fallback,
                                           std::string_view resource_fallback);

}  // namespace fh::apdp
