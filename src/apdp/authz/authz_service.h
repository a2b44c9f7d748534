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

#include "apdp/error/result.h"
#include "apdp/models/intent.h"
#include "apdp/models/policy.h"
#include "apdp/models/request.h"
#include "apdp/policy/cedar_engine.h"
#include "apdp/storage/run_end_store.h"
#include "apdp/storage/stores.h"
#include "common/json.h"
#include "common/time.h"
#include "lineage/publisher.h"
#include "runtime/rwlock.h"
#include "runtime/task.h"

namespace fh::apdp {

class RunHandleRegistry;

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

// Pending approval requests by "appr_{}" id; filled by the approval steps of the pipeline.
struct ApprovalRequest {
  std::string id;
  std::string principal;
  std::string action;
  std::string resource;
  std::string reason;
  std::string fingerprint;
  std::optional<std::string> execution_id;
  std::optional<std::string> session_id;
  common::json::Value intent;
  bool approved = false;
  bool used = false;
};
using ApprovalQueue = rt::RwLock<std::unordered_map<std::string, ApprovalRequest>>;

// Where the governance state of agent principals comes from. Only its readiness is read so far:
// while it is not ready, every request of an agent principal is denied.
struct GovernanceSource {
  bool ready = false;
};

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

  // Releases the members in the order they are declared below (not the reverse order that
  // member destruction would use).
  ~AuthzService();

  // Released in this order when the service is destroyed.
  std::shared_ptr<CedarEngine> cedar;
  IntentValidator intent_validator;
  std::shared_ptr<rt::RwLock<std::unordered_map<std::string, User>>> user_map;
  std::shared_ptr<rt::RwLock<std::unordered_map<std::string, Agent>>> agent_map;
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
};

// Milliseconds on the monotonic clock since start, truncated; 0 if the clock reads earlier.
uint64_t elapsed_ms_since(common::MonotonicInstant start);

// The Deny answer of a stage that ends a request early on a trust or governance finding.
AuthorizationResponse build_deny_response(const AuthorizationRequest& request, common::MonotonicInstant start,
                                          std::string message, std::string trust_state,
                                          std::string_view reason_code);

}  // namespace fh::apdp
