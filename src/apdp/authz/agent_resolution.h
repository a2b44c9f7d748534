// Agent resolution: whether the principal names an agent, that agent's record, and the small
// helpers that other stages share for agent ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apdp/storage/agent_store.h"

namespace fh::apdp {

// The outcome of agent resolution; `agent` is set exactly when the kind is Found.
struct AgentResolution {
  enum class Kind : uint8_t { NotAgent, Found, UnresolvedAdmitted, UnresolvedDenied };
  Kind kind = Kind::NotAgent;
  std::optional<Agent> agent;
};

// A response-first Deny of a trust stage: its message, trust-state text and reason code.
struct TrustDenial {
  std::string message;
  std::string trust_state;
  std::string_view reason_code;
};

// What the pipeline does with the outcome: a found agent that is not trusted and an unresolved
// agent that is not admitted are denied; an unresolved agent (admitted or not) is noted.
std::optional<TrustDenial> agent_trust_denial(std::string_view principal, const AgentResolution& resolution);

// The id between the quotes of `Agent::"…"` (possibly empty, no character rules), else none.
std::optional<std::string_view> agent_id_of_principal(std::string_view principal);

// A text for warnings: 32 bytes or more with more than 64 characters become the first 64
// characters followed by "…[truncated]"; anything else is unchanged.
std::string truncate_for_log(std::string_view text);

// Records an agent principal that resolved to no agent in the unresolved-agent gate.
void note_unresolved_agent(std::string_view id);

}  // namespace fh::apdp
