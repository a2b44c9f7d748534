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

// The id between the quotes of `Agent::"…"` (possibly empty, no character rules), else none.
std::optional<std::string_view> agent_id_of_principal(std::string_view principal);

// A text for warnings: 32 bytes or more with more than 64 characters become the first 64
// characters followed by "…[truncated]"; anything else is unchanged.
std::string truncate_for_log(std::string_view text);

// Records an agent principal that resolved to no agent in the unresolved-agent gate.
void note_unresolved_agent(std::string_view id);

}  // namespace fh::apdp
