// What the enforcement effects of the forbids behind a Cedar Deny did, and the inputs they read.
// The dispatcher returns one EnforcementOutcome; the pipeline turns it into the answer's
// decision, reason and details.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apdp/authz/governance.h"
#include "apdp/models/request.h"
#include "apdp/policy/cedar_engine.h"
#include "common/json.h"
#include "common/uuid.h"

namespace fh::apdp {

// terminate 1, quarantine 2, sever_subtree 3, revoke 4, every other effect 0.
uint8_t severity(EnforcementEffect effect);

// One effect that was applied or chosen.
struct EffectRecord {
  std::string policy_id;
  std::string reason;
  EnforcementEffect effect = EnforcementEffect::Observe;
  friend bool operator==(const EffectRecord&, const EffectRecord&) = default;
};

inline constexpr std::string_view REFUSAL_NO_GRANTING_PERMIT = "no_granting_permit";
inline constexpr std::string_view REFUSAL_PERMITS_UNDETERMINED = "permits_undetermined";
inline constexpr std::string_view REFUSAL_FORBID_ERRORED = "forbid_errored";

// One forbid that the effects count behind a Cedar Deny: a determining forbid, or a forbid whose
// evaluation raised an error, which counts as a forbid that applies whichever policy decided.
// Each acts as it declares. One without a details entry (the pre-selection passed it over)
// contains, gates and escalates, but never lets the Deny be lifted.
struct CountedForbid {
  std::string_view policy_id;
  std::optional<EnforcementEffect> effect;  // none for an id that is not a loaded forbid
  const CompiledPolicy* policy = nullptr;   // the loaded policy, when known
  bool listed = false;                      // the answer's details hold its entry
  // Counted only because it errored: Cedar did not list it among the determining policies.
  bool by_error = false;
};

// A counted forbid whose effect (observe or attenuate) may be lifted.
struct DowngradeCandidate {
  std::string policy_id;
  EnforcementEffect effect = EnforcementEffect::Observe;
};

// Why a Deny was not downgraded to an Allow.
struct DowngradeRefusal {
  std::string policy_id;  // the forbid the check was made for
  std::string reason;
  std::string_view code;  // one of the REFUSAL_ texts
  EnforcementEffect effect = EnforcementEffect::Observe;
  friend bool operator==(const DowngradeRefusal&, const DowngradeRefusal&) = default;
};

// The candidate the permit-only check is made for, and that a refusal names: the first
// attenuate forbid by policy id, else the first by policy id. `candidates` is not empty.
DowngradeCandidate tested_candidate(std::vector<DowngradeCandidate> candidates);

// The refusal of a downgrade that a forbid counted only because its evaluation raised an error
// keeps from happening.
DowngradeRefusal errored_forbid_refusal(std::string_view errored_id, DowngradeCandidate tested);

struct AttenuationOutcome {
  std::string policy_id;
  std::string message;
  uint64_t descendants = 0;  // handles re-narrowed or invalidated; 0 unless applied
  bool applied = false;
  EnforcementEffect effect = EnforcementEffect::Attenuate;
  friend bool operator==(const AttenuationOutcome&, const AttenuationOutcome&) = default;
};

struct QuarantineDetails {
  std::string reason;
  std::vector<AnomalyFeature> contributing_features;
  std::string policy_id;
  double anomaly_score = 0;
  std::optional<common::Uuid> model_version;
};

// What a sever_subtree containment did to the presented run handle's spawn tree.
struct SeverReport {
  std::optional<std::string_view> sever_failure;  // static text
  uint64_t descendants_severed = 0;
  std::optional<common::Uuid> root_run_handle_id;
  bool severed = false;
  friend bool operator==(const SeverReport&, const SeverReport&) = default;
};

struct ContainmentOutcome {
  std::string policy_id;
  std::string_view label;  // the answer's decision: "Terminate", "Quarantine", "SeverSubtree", "Revoke"
  std::string message;     // the answer's reason
  std::optional<QuarantineDetails> quarantine;
  std::optional<SeverReport> sever;
  std::string_view reason;  // "policy_terminate", "quarantine", "sever_subtree", "revoke"
  bool lift_required = false;
  EnforcementEffect effect = EnforcementEffect::Terminate;
};

// At most one of containment, approval_gate and downgrade; never a downgrade and a refusal
// together; granting permits only without a refusal; attenuations only without a refusal.
struct EnforcementOutcome {
  std::vector<std::string> granting_permits;
  std::vector<EffectRecord> escalations;   // by policy id
  std::vector<EffectRecord> observations;  // by policy id
  std::vector<AttenuationOutcome> attenuations;
  std::optional<ContainmentOutcome> containment;
  std::optional<EffectRecord> approval_gate;
  std::optional<EffectRecord> downgrade;
  std::optional<DowngradeRefusal> refusal;

  // True when nothing would be written under "enforcement" in the details.
  bool empty() const {
    return escalations.empty() && observations.empty() && attenuations.empty() && !containment &&
           !approval_gate && !downgrade && !refusal;
  }
};

// What the effects of one request read. Everything is borrowed from the caller, which awaits the
// effect at once.
struct EffectInputs {
  const std::string& execution_id;
  const std::vector<PolicyEvaluation>& entries;      // the Cedar stage's, in their order
  const std::vector<std::string>& determining_policies;  // Cedar's, with an entry or not
  const std::vector<std::string>& errored_forbids;       // with an entry or not
  const common::json::Value& context;                // the enriched context Cedar evaluated
  const common::json::Value& principal_attributes;   // as Cedar received them
  const AuthorizationRequest& request;
  // The request's own "run_handle_id" when it parses as a UUID.
  std::optional<common::Uuid> presented_handle;
  // False when the Deny was made by intent validation: such a Deny is never lifted to an Allow.
  bool downgrade_permitted = true;
};

// The "quarantine" object of the details, and the "enforcement" object (one flat object; a later
// record overwrites the value of a key an earlier one wrote).
common::json::Value quarantine_details_json(const QuarantineDetails& q);
common::json::Value enforcement_details_json(const EnforcementOutcome& outcome);

}  // namespace fh::apdp
