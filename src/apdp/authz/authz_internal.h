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
#include "common/json.h"
#include "common/uuid.h"
#include "lineage/event.h"

namespace fh::apdp {

// Fresh "evt_{}" id, identity claims, enforcement point, parent/root execution, session, tenant
// (from the given context) and the "source" label of a policy_decision_made event.
void fill_decision_envelope(lineage::LineageEvent& event, const AuthorizationRequest& request,
                            const common::json::Value& context);

// The agent text of an effect's event: the id of an `Agent::"…"` principal, else the whole
// principal.
std::string effect_agent_text(std::string_view principal);

// Fresh "evt_{}" id, the resolved tenant, the request's session and parent execution, the
// context's root execution and the "source" label of an effect's event.
void fill_effect_envelope(lineage::LineageEvent& event, const EffectInputs& in, const common::Uuid& tenant,
                          std::string_view source);

// The effects' keys of the details, in their order: "quarantine", "escalation_required" and
// "approval_request_id", "enforcement"; each only when it applies.
void write_effect_details(std::string& out, const EnforcementOutcome& outcome,
                          const std::optional<std::string>& approval_request_id);

// Stable sort by policy id in byte order (a proper prefix first), of records or of pointers to
// them.
template <class T>
void sort_by_policy_id(std::vector<T>& items) {
  auto id = [](const T& x) -> const std::string& {
    if constexpr (std::is_pointer_v<T>) {
      return x->policy_id;
    } else {
      return x.policy_id;
    }
  };
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return id(a) < id(b); });
}

}  // namespace fh::apdp
