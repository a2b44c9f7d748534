// Helpers shared by the files of the authorize pipeline; not part of the service's interface.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apdp/authz/effects.h"
#include "apdp/models/request.h"
#include "runtime/task.h"
#include "common/json.h"
#include "common/json_object_writer.h"
#include "common/uuid.h"
#include "lineage/event.h"

namespace fh::apdp {

// Fresh "evt_{}" id, identity claims, enforcement point, parent/root execution, session, tenant
// (from the given context) and the "source" label of a policy_decision_made event.
void fill_decision_envelope(lineage::LineageEvent& event, const AuthorizationRequest& request,
                            const common::json::Value& context);

class AuthzService;

// The keys only the server may set, removed from a caller's context in this order.
inline constexpr std::string_view RESERVED_CONTEXT_KEYS[] = {
    "trust_level", "trust_state", "execution_id", "parent_execution_id", "execution_depth",
    "session_id", "context_enriched_by", "agent_trust_state", "agent_trust_level", "authority_class",
    "intent_enforcement_mode", "proxy_enforced", "agent", "execution", "goal_action_count",
    "goal_max_actions", "allowed_intent_categories", "intent_aligned", "delegation_scope", "subject",
    "app", "intent_category",
};

inline constexpr size_t MAX_SESSION_CHAIN = 16;

// The context's "goal_id" when it is a JSON string of 1 to 128 bytes.
std::optional<std::string> context_goal_id(const common::json::Value& context);

// {"principal", "action", "resource"} of the request, the head of the early Denies' details.
common::json::Object request_refs(const AuthorizationRequest& request);

// The request's request_id, else a fresh UUID.
std::string response_request_id(const AuthorizationRequest& request);

// Sets `out` to the request's execution_id, else to a fresh "exec_{uuid}", in its own storage.
void assign_execution_id(std::string& out, const AuthorizationRequest& request);

// The early exit that records its decision event before the answer: awaits the event (under the
// request's execution id, or a fresh one for the event only) and then returns a Deny with the
// reason, the request id, a timestamp read after the event and the request's own execution id.
// The caller fills in the details.
rt::Task<AuthorizationResponse> event_first_deny(AuthzService& service, const AuthorizationRequest& request,
                                                 std::string reason, std::string request_id);

// The value under `key` when the context is an object holding a JSON string there.
std::optional<std::string_view> context_text(const common::json::Value& context, std::string_view key);

// The approval fingerprint of a request: principal, action, resource, intent objective and the
// tenant text of `context` (the request's own, or the enriched copy, which keeps "tenant_id" as
// the caller gave it).
std::string fingerprint_of(const AuthorizationRequest& request, const common::json::Value& context);

// The agent text of an effect's event: the id of an `Agent::"…"` principal, else the whole
// principal.
std::string effect_agent_text(std::string_view principal);

// Fresh "evt_{}" id, the resolved tenant, the request's session and parent execution, the
// context's root execution and the "source" label of an effect's event.
void fill_effect_envelope(lineage::LineageEvent& event, const EffectInputs& in, const common::Uuid& tenant,
                          std::string_view source);

// The effects' members of the details, in their order: "quarantine", "escalation_required" and
// "approval_request_id", "enforcement"; each only when it applies. As text, or into the value.
void write_effect_details(common::json::ObjectWriter& w, const EnforcementOutcome& outcome,
                          const std::optional<std::string>& approval_request_id);
void write_effect_details(common::json::ObjectBuilder& w, const EnforcementOutcome& outcome,
                          const std::optional<std::string>& approval_request_id);

// Stable sort by policy id in byte order (a proper prefix first), of records or of pointers to
// them.
template <class T>
void sort_by_policy_id(std::vector<T>& items) {
  auto id = [](const T& x) -> std::string_view {
    if constexpr (std::is_pointer_v<T>) {
      return x->policy_id;
    } else {
      return x.policy_id;
    }
  };
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return id(a) < id(b); });
}

}  // namespace fh::apdp
