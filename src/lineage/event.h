// Lineage events: an envelope common to every kind and a kind-specific payload. Only the payload
// has a serialised form; the envelope never leaves the process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/time.h"
#include "lineage/payloads.h"

namespace fh::lineage {

// Kind i carries payload variant i.
enum class LineageEventKind : uint8_t {
  ExecutionStarted = 0,
  ToolCallObserved = 1,
  ApiRequestObserved = 2,
  PolicyDecisionMade = 3,
  AgentSpawnObserved = 4,
  ExecutionCompleted = 5,
  ExecutionFailed = 6,
  PlanObserved = 7,
  TlsTerminateObserved = 8,
  TlsHandlingUnavailable = 9,
  CaChainRotated = 10,
  ExecutionQuarantined = 11,
  ExecutionResumed = 12,
  LlmCallInterrupted = 13,
  ConnectTunnelKilled = 14,
  IntentInferredObserved = 15,
  ScopeViolationObserved = 16,
  UngovernedRequestObserved = 17,
  AuditRecordObserved = 18,
  AgentTrustRevokeRequested = 19,
  GovernanceEscalationRaised = 20,
  GovernancePolicyObserved = 21,
  GovernanceScopeAttenuated = 22,
  GovernanceSubtreeSevered = 23,
  RunUnattributedObserved = 24,
  ExternalEnforcementObserved = 25,
  ExternalIngestGapObserved = 26,
};

inline constexpr size_t LINEAGE_EVENT_KIND_COUNT = 27;

// The kind's snake_case name, e.g. "policy_decision_made".
std::string_view as_str(LineageEventKind kind);

// A default payload of the variant that belongs to `kind`.
LineagePayload default_payload(LineageEventKind kind);

struct LineageEvent {
  // Identity and time.
  std::string id;  // "evt_{uuid v4}"
  std::string tenant_id;
  std::string agent_id;
  common::UtcDateTime occurred_at;
  LineageEventKind kind = LineageEventKind::ExecutionStarted;
  LineagePayload payload;

  // Context the emitting service copies in; absent until it does.
  std::optional<std::string> parent_execution_id;
  std::optional<std::string> root_execution_id;
  std::optional<std::string> session_id;
  std::optional<std::string> tenant_ref;
  std::optional<common::json::Object> metadata;  // {"source": "<emitting stage>"}
  common::json::Object attributes;

  // Snapshot of the caller's identity record, when the request carries one.
  std::optional<std::pair<std::string, std::string>> identity_subject;  // (issuer, subject)
  std::optional<std::vector<std::string>> identity_texts;
  std::optional<std::vector<std::string>> identity_entitlements;
  std::optional<std::string> identity_text;
  std::optional<common::json::Value> identity_record;  // opaque copy

  // Room for producers outside this system; nothing here sets or reads them.
  std::optional<std::string> aux_text_1;
  std::optional<std::string> aux_text_2;
  std::optional<std::array<std::string, 4>> aux_record;

  // A fresh event of `kind` with a new id, the current time, an empty attribute object, every
  // optional field absent and the default payload of the kind, which the caller then fills.
  static LineageEvent create(LineageEventKind kind, std::string tenant_id, std::string agent_id);
  // Kind policy_decision_made with the three texts and the decision set (a containment's label,
  // static text, stated in its place when not empty); both policy lists empty and every optional
  // payload field absent.
  static LineageEvent policy_decision(std::string tenant_id, std::string agent_id,
                                      std::string principal, std::string action,
                                      std::string resource, apdp::Decision decision,
                                      std::string_view containment_label = {});
  static LineageEvent scope_attenuated(std::string tenant_id, std::string agent_id,
                                       GovernanceScopeAttenuated payload);
  static LineageEvent subtree_severed(std::string tenant_id, std::string agent_id,
                                      GovernanceSubtreeSevered payload);
};

// A new event id: "evt_" and a random version-4 UUID (40 characters).
std::string new_event_id();

}  // namespace fh::lineage

template <>
struct fmt::formatter<fh::lineage::LineageEventKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(fh::lineage::LineageEventKind kind, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(fh::lineage::as_str(kind), ctx);
  }
};
