// Lineage payloads: one record per event kind, the nested objects they share, and their JSON
// form. Payloads are written untagged (the variant's own object only), compactly, keys in a fixed
// order; absent optional fields leave no trace, floats are written in shortest round-trip form
// and NaN/infinities as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apdp/models/decision.h"
#include "apdp/models/scope.h"
#include "apdp/models/scope_violation.h"
#include "common/json.h"
#include "common/result.h"
#include "common/time.h"
#include "common/uuid.h"

namespace fh::lineage {

using common::UtcDateTime;
using common::Uuid;
using Texts = std::vector<std::string>;
using OptText = std::optional<std::string>;

// ---- shared nested objects and enumerations ----

struct LineagePrincipal {
  // principal_type and id are always written; the four optional texts are dropped when absent.
  std::string principal_type;
  std::string id;
  OptText idp;
  OptText role;
  OptText slug;
  OptText name;
};

struct LineageResource {
  // Both required texts are always written, while server_id and endpoint appear only when present.
  std::string resource_type;
  std::string identifier;
  OptText server_id;
  OptText endpoint;
};

// Written as declared, plugin_derived, proxy_inferred or absent. Absent is a value that gets
// written, unlike an unset intent_provenance in ExecutionStarted, which omits the key.
enum class IntentProvenance : uint8_t { Declared = 0, PluginDerived = 1, ProxyInferred = 2, Absent = 3 };

struct LineageAction {
  // The action text is always written; http_method appears only when set.
  std::string action;
  OptText http_method;
};

struct LineageCredential {
  OptText sct_id;
  // secret_ref is the credential's only required field.
  std::string secret_ref;
  OptText backend;
  OptText fsb_decision_id;
  OptText apdp_decision_id;
};

// Each feature is written as an object of its name and four numbers, in this field order.
struct ContributingFeature {
  std::string name;
  double value = 0;
  double baseline_median = 0;
  double baseline_p95 = 0;
  double contribution = 0;
};

enum class PlanKind : uint8_t { Upfront = 0, Incremental = 1, Inferred = 2 };
// Unknown is the default provider in IntentInferredObserved, where the provider is always written.
enum class LlmProvider : uint8_t { OpenAi = 0, Anthropic = 1, Bedrock = 2, Gemini = 3, Unknown = 4 };
// Any value other than Graceful is written as proxy_hard_kill.
enum class InterruptDisposition : uint8_t { Graceful = 0, ProxyHardKill = 1 };
enum class TunnelKiller : uint8_t { KillSignal = 0, Operator = 1 };
enum class UnattributedRunOutcome : uint8_t { Observed = 0, Refused = 1 };

// ---- kinds 0..26, in kind order ----

struct ExecutionStarted {
  LineagePrincipal principal;
  OptText intent_category;
  OptText intent_objective;
  std::optional<IntentProvenance> intent_provenance;
  OptText goal_id;
  OptText delegation_chain_id;
  // A plain integer, so it is written even when 0.
  uint32_t depth = 0;
};

struct ToolCallObserved {
  LineageResource tool;
  LineageAction action;
  OptText decision;
  OptText determining_policy;
  OptText input_summary;
  OptText arg_key_summary;
  std::optional<uint64_t> duration_ms;
};

struct ApiRequestObserved {
  LineageResource resource;
  std::string method;
  std::string path;
  // Widened to 64 bits when written; when absent, no key is written.
  std::optional<uint16_t> response_status;
  std::optional<LineageCredential> credential;
  // Both counters are written even when 0.
  uint32_t fields_scrubbed = 0;
  uint32_t pii_redacted = 0;
  std::optional<uint64_t> duration_ms;
};

struct PolicyDecisionMade {
  std::string principal;
  std::string action;
  std::string resource;
  // Defaults to Deny, so a payload built without setting it states a denial.
  apdp::Decision decision = apdp::Decision::Deny;
  OptText reason;
  Texts policies_evaluated;  // omitted when empty
  Texts policies_matched;    // omitted when empty
  OptText determining_policy;
  OptText trust_state;
  OptText delegation_chain_id;
  std::optional<bool> intent_aligned;
  std::optional<uint64_t> evaluation_ms;
  OptText enforcement_point;
  // The label of the containment that decided, stated in place of `decision`, or empty; static
  // text.
  std::string_view containment_label;
};

struct AgentSpawnObserved {
  LineagePrincipal spawned_agent;
  LineagePrincipal spawner;
  std::string child_execution_id;
  // Copied into the JSON as given when present.
  std::optional<common::json::Value> delegation_scope;
  // Written through write_granted_scope when present.
  std::optional<apdp::GrantedScope> granted_scope;
  OptText reason;
};

struct ExecutionCompleted {
  // Required here, whereas the failed kind's duration_ms is optional.
  uint64_t duration_ms = 0;
  uint32_t actions_taken = 0;
  uint32_t actions_denied = 0;
  Texts tools_used;  // omitted when empty
  OptText outcome;
  Texts scrubbing_fields_removed;  // omitted when empty
  Texts pii_patterns_redacted;     // omitted when empty
};

struct ExecutionFailed {
  std::optional<uint64_t> duration_ms;
  std::string error;
  OptText error_type;
  // Always written, false included.
  bool policy_denied = false;
  OptText determining_policy;
  Texts scrubbing_fields_removed;  // omitted when empty
  Texts pii_patterns_redacted;     // omitted when empty
};

struct PlanObserved {
  Texts intended_tools;  // always written
  // Written as upfront, incremental or inferred.
  PlanKind plan_kind = PlanKind::Upfront;
  OptText rationale;
};

struct TlsTerminateObserved {
  std::string sni;
  uint16_t port = 0;
  std::string backend_label;
  std::string outcome;
  OptText vault_request_id;
  OptText chain_fingerprint;
  // Always written, false included.
  bool cache_hit = false;
  // The only optional number here; the byte counts and the duration are always written.
  std::optional<uint64_t> vault_sign_latency_ms;
  uint64_t client_to_upstream_bytes = 0;
  uint64_t upstream_to_client_bytes = 0;
  uint64_t duration_ms = 0;
  OptText passthrough_reason;
};

struct TlsHandlingUnavailable {
  OptText sni;
  std::optional<uint16_t> port;
  OptText backend_label;
  // The only required text here; sni, port and backend_label may all be absent.
  std::string outcome;
  OptText reason;
  OptText vault_request_id;
};

struct CaChainRotated {
  std::string backend_label;
  // Optional, while new_chain_fingerprint and the purge count are always written.
  OptText old_chain_fingerprint;
  std::string new_chain_fingerprint;
  uint64_t leaf_cache_entries_purged = 0;
};

struct ExecutionQuarantined {
  std::string policy_id;
  double anomaly_score = 0;
  double threshold = 0;
  // Omitted when absent; otherwise written as a quoted UUID.
  std::optional<Uuid> model_version;
  std::vector<ContributingFeature> contributing_features;  // omitted when empty
  std::string reason;
};

struct ExecutionResumed {
  // Both ids are required UUIDs and are always written as quoted strings.
  Uuid quarantined_event_id;
  Uuid lifted_by;
  std::string lift_reason;
  OptText override_policy_id;
};

struct LlmCallInterrupted {
  std::string method;
  std::string host;
  std::string path;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t duration_ms = 0;
  std::string reason;
  InterruptDisposition disposition = InterruptDisposition::Graceful;
};

struct ConnectTunnelKilled {
  std::string session_id;
  std::string reason;
  // Written as kill_signal or operator; every value other than KillSignal gives operator.
  TunnelKiller killed_by = TunnelKiller::KillSignal;
  bool was_active = false;
};

struct IntentInferredObserved {
  std::string intent_objective;
  IntentProvenance intent_provenance = IntentProvenance::Declared;  // always written
  // Always written; the default is unknown.
  LlmProvider provider = LlmProvider::Unknown;
  std::string extraction_path;
  uint64_t body_bytes_inspected = 0;
  bool pii_scrubbed = false;
};

struct ScopeViolationObserved {
  Uuid parent_agent_id;
  // Omitted when absent, while parent_agent_id is always written.
  std::optional<Uuid> child_agent_id;
  // Written through write_requested_scope, which has only the shared scope fields.
  apdp::RequestedScope attempted_scope;
  // Written through write_granted_scope, which adds deadline, parent_run_handle_id and depth.
  apdp::GrantedScope parent_effective_scope;
  std::vector<apdp::AttenuationViolationKind> violations;  // always written
  std::string reason;
  // Omitted when absent; otherwise written as its apdp::as_str text.
  std::optional<apdp::ScopeReasonCode> reason_code;
  // Each depth is optional and vanishes on its own.
  std::optional<uint32_t> observed_depth;
  std::optional<uint32_t> max_delegation_depth;
};

struct UngovernedRequestObserved {
  std::string source;
  OptText source_ip;
  OptText requested_action;
  common::json::Value scrubbed_headers;  // always written
  std::string reason;
  OptText details;
};

struct AuditRecordObserved {
  std::string event_type;
  std::string tenant_id;
  std::string actor_kind;
  // Omitted when absent, as is source_row_id.
  std::optional<Uuid> actor_id;
  std::string actor_label;
  std::string source_schema;
  OptText source_table;
  std::optional<Uuid> source_row_id;
  std::string retention_class;
  UtcDateTime occurred_at;  // the record's own time, not the envelope's
  // Written verbatim as the payload's last member.
  common::json::Value payload;
};

// The four texts that kinds 19, 20 and 21 share; the kinds stay distinct types.
struct GovernanceNotice {
  // tenant_id, agent_id and policy_id open every governance payload in this order, and reason
  // follows them.
  std::string tenant_id;
  std::string agent_id;
  std::string policy_id;
  std::string reason;
};
// These empty derived types keep kinds 19 to 21 as distinct variant alternatives. All three are
// written by the GovernanceNotice writer and so have identical JSON.
struct AgentTrustRevokeRequested : GovernanceNotice {};
struct GovernanceEscalationRaised : GovernanceNotice {};
struct GovernancePolicyObserved : GovernanceNotice {};

// Opens with the same three fields as GovernanceNotice, then run_handle_id, narrowed_tools and
// reason.
struct GovernanceScopeAttenuated {
  std::string tenant_id;
  std::string agent_id;
  std::string policy_id;
  std::string run_handle_id;
  Texts narrowed_tools;  // always written
  std::string reason;
};

struct GovernanceSubtreeSevered {
  std::string tenant_id;
  std::string agent_id;
  std::string policy_id;
  OptText root_run_handle_id;
  // Always written together with descendants_severed; root_run_handle_id and failure vanish when
  // absent.
  bool severed = false;
  uint32_t descendants_severed = 0;
  OptText failure;
  std::string reason;
};

struct RunUnattributedObserved {
  std::string tenant_id;
  std::string agent_id;
  OptText session_id;
  Texts application_ids;  // always written
  bool subject_bound = false;
  // Written as observed or refused; any value other than Observed gives refused.
  UnattributedRunOutcome mode = UnattributedRunOutcome::Observed;
  std::string reason;
};

// ---- external enforcement (25, 26) ----

enum class EnforcementSourceKind : uint8_t { Openshell = 0 };
// Written as workload or direct, with every value other than Workload giving direct.
enum class CorrelationMode : uint8_t { Workload = 0, Direct = 1 };
enum class EnforcementCategory : uint8_t { Network = 0, L7Http = 1, Tool = 2, Finding = 3 };
enum class EnforcementVerdict : uint8_t { Allowed = 0, Denied = 1, FailedClosed = 2, Observed = 3 };
// Written as ocsf-json or openshell-shorthand-0.1; any value other than OcsfJson gives the latter.
enum class EvidenceFormat : uint8_t { OcsfJson = 0, OpenshellShorthand = 1 };
enum class QuotaState : uint8_t { Within = 0, Sampled = 1 };

struct EnforcementSource {
  std::string source_id;
  // This enum has a single enumerator, so the written kind is always openshell.
  EnforcementSourceKind kind = EnforcementSourceKind::Openshell;
  std::string display_name_at_ingest;
  std::string workload_kind;
};

struct LabelsSeen {
  OptText tenant;
  OptText agent;
  OptText application;
  OptText launch_id;
};

struct EnforcementCorrelation {
  CorrelationMode mode = CorrelationMode::Workload;
  OptText workload_id;
  OptText asserted_execution_id;
  // The labels object appears only when present, and each label inside it is optional.
  std::optional<LabelsSeen> labels_seen;
};

struct EnforcementTarget {
  OptText host;
  // Every target field, port included, is dropped when absent.
  std::optional<uint16_t> port;
  OptText method;
  OptText path;
  OptText mcp_tool;
};

struct NormalizedFinding {
  EnforcementCategory category = EnforcementCategory::Network;
  EnforcementVerdict verdict = EnforcementVerdict::Observed;
  OptText engine;
  OptText policy_name;
  std::optional<EnforcementTarget> target;
};

struct SourceSignature {
  std::string alg;
  std::string kid;
  std::string sig;
};

struct EnforcementEvidence {
  EvidenceFormat format = EvidenceFormat::OcsfJson;
  std::string raw_sha256;
  // Optional, while raw_sha256 is always written.
  OptText raw;
  // Written as an object of alg, kid and sig only when present; all three texts are then required.
  std::optional<SourceSignature> source_signature;
  std::string source_event_id;
  UtcDateTime observed_at;
  UtcDateTime received_at;
};

struct IngestInfo {
  // Always written, 0 included.
  uint32_t ingest_version = 0;
  QuotaState quota_state = QuotaState::Within;
};

struct ExternalEnforcement {
  EnforcementSource source;
  EnforcementCorrelation correlation;
  common::json::Object ocsf;  // always written, {} when empty
  NormalizedFinding normalized;
  EnforcementEvidence evidence;
  IngestInfo ingest;
};

struct IngestWindow {
  // Both bounds are required and are written as RFC 3339 UTC times.
  UtcDateTime start;
  UtcDateTime end;
};

struct DroppedByReason {
  // The first five counters are written even when 0.
  uint64_t quota = 0;
  uint64_t queue_full = 0;
  uint64_t validation = 0;
  uint64_t source_reported_loss = 0;
  uint64_t stream_out_of_range = 0;
  uint64_t dead_letter = 0;         // omitted when 0
  uint64_t workload_unwatched = 0;  // omitted when 0
};

struct ExternalIngestGap {
  std::string source_id;
  IngestWindow window;
  DroppedByReason dropped_by_reason;
  // Each id is dropped on its own when absent.
  OptText first_source_event_id;
  OptText last_source_event_id;
  uint32_t ingest_version = 0;
};

// Variant i belongs to kind i (see LineageEventKind).
using LineagePayloadVariant = std::variant<
    ExecutionStarted, ToolCallObserved, ApiRequestObserved, PolicyDecisionMade, AgentSpawnObserved,
    ExecutionCompleted, ExecutionFailed, PlanObserved, TlsTerminateObserved,
    TlsHandlingUnavailable, CaChainRotated, ExecutionQuarantined, ExecutionResumed,
    LlmCallInterrupted, ConnectTunnelKilled, IntentInferredObserved, ScopeViolationObserved,
    UngovernedRequestObserved, AuditRecordObserved, AgentTrustRevokeRequested,
    GovernanceEscalationRaised, GovernancePolicyObserved, GovernanceScopeAttenuated,
    GovernanceSubtreeSevered, RunUnattributedObserved, ExternalEnforcement, ExternalIngestGap>;

// Writing a payload cannot fail with these value types; the error exists so that the publisher's
// contract stays the same for payload types that could.
struct SerializeError {
  std::string message;
};

struct LineagePayload {
  // to_json_into dispatches on whichever alternative is held. The JSON carries no tag, so a reader
  // needs the event's kind to know which record it holds.
  LineagePayloadVariant value;

  // Appends the payload's JSON text to `out`.
  common::Expected<void, SerializeError> to_json_into(std::string& out) const;
  // The same into a fresh string.
  std::string to_json() const;
};

// JSON forms of the scope records inside payloads (the same forms everywhere).
void write_granted_scope(std::string& out, const apdp::GrantedScope& scope);
// Writes only the five fields it shares with the granted form.
void write_requested_scope(std::string& out, const apdp::RequestedScope& scope);

}  // namespace fh::lineage
