// Agent resolution and trust, and the agent lookups the later stages and the effects share.
#include "apdp/authz/agent_resolution.h"

#include <utility>

#include "apdp/authz/authz_service.h"
#include "apdp/authz/principal.h"
#include "apdp/authz/window_gate.h"
#include "common/text.h"

namespace fh::apdp {

namespace {

constexpr std::string_view AGENT_PREFIX = "Agent::\"";

std::optional<std::string_view> string_at(const common::json::Value& object, std::string_view key) {
  const common::json::Value* v = object.find(key);
  if (v != nullptr && v->is_string()) return std::string_view(v->as_string());
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> agent_id_of_principal(std::string_view principal) {
  if (principal.size() < AGENT_PREFIX.size() + 1 || !principal.starts_with(AGENT_PREFIX) ||
      !principal.ends_with('"')) {
    return std::nullopt;
  }
  return principal.substr(AGENT_PREFIX.size(), principal.size() - AGENT_PREFIX.size() - 1);
}

namespace {

constexpr size_t LOG_MAX_CHARS = 64;

// Whether a text is logged whole.
bool short_for_log(std::string_view text) {
  constexpr size_t SHORT_BYTES = 32;
  return text.size() < SHORT_BYTES || common::utf8_char_count(text) <= LOG_MAX_CHARS;
}

}  // namespace

std::string truncate_for_log(std::string_view text) {
  if (short_for_log(text)) return std::string(text);
  std::string out(common::utf8_prefix_chars(text, LOG_MAX_CHARS));
  out += "\u2026[truncated]";
  return out;
}

void note_unresolved_agent(std::string_view id) {
  const std::string_view trimmed = common::trim_ws(id);
  // A short id (the usual one) goes to the gate as it is, without a copy.
  if (short_for_log(trimmed)) {
    (void)unresolved_agent_warn_gate().check(trimmed);
  } else {
    (void)unresolved_agent_warn_gate().check(truncate_for_log(trimmed));
  }
}

std::optional<TrustDenial> agent_trust_denial(std::string_view principal, const AgentResolution& resolution) {
  using Kind = AgentResolution::Kind;
  switch (resolution.kind) {
    case Kind::NotAgent:
      return std::nullopt;
    case Kind::Found: {
      const Agent& agent = *resolution.agent;
      if (agent.trust_state == TrustState::Trusted) return std::nullopt;
      std::string state(as_str(agent.trust_state));
      return TrustDenial{"Agent '" + agent.id + "' has trust state '" + state +
                             "' \u2014 only trusted agents may be authorized",
                         state, "agent_not_trusted"};
    }
    case Kind::UnresolvedAdmitted:
      note_unresolved_agent(agent_id_of_principal(principal).value_or(std::string_view()));
      return std::nullopt;
    case Kind::UnresolvedDenied:
      note_unresolved_agent(agent_id_of_principal(principal).value_or(principal));
      return TrustDenial{"Authorization denied: the agent principal does not resolve to a registered agent",
                         "not_trusted", "agent_not_resolved"};
  }
  return std::nullopt;
}

rt::Task<void> AuthzService::cache_agent(Agent agent) {
  auto map = co_await agent_map_->write();
  map->insert_or_assign(agent.id, std::move(agent));
}

rt::Task<std::optional<Agent>> AuthzService::fetch_agent(std::string id, std::optional<common::Uuid> tenant) {
  std::optional<Agent> found;
  if (auto got = co_await stores_.agents->get(id); got && *got) found = std::move(**got);
  if (!found && tenant) {
    if (auto got = co_await stores_.agents->get_for_tenant(id, *tenant); got && *got) found = std::move(**got);
  } else if (!found) {
    // Without a tenant, an agent known here under its alternate id is asked for by its own id.
    std::optional<std::string> own_id;
    {
      auto map = co_await agent_map_->read();
      for (const auto& [key, agent] : *map) {
        if (agent.external_id == id) {
          own_id = agent.id;
          break;
        }
      }
    }
    if (own_id) {
      if (auto got = co_await stores_.agents->get(*own_id); got && *got) found = std::move(**got);
    }
  }
  if (found) co_await cache_agent(*found);
  co_return found;
}

rt::Task<std::optional<Agent>> AuthzService::lookup_agent(std::optional<std::string> request_tenant, std::string id) {
  std::optional<common::Uuid> tenant;
  if (request_tenant) tenant = resolve_tenant_id(*request_tenant);
  co_return co_await fetch_agent(std::move(id), tenant);
}

rt::Task<std::optional<std::pair<common::Uuid, common::Uuid>>> AuthzService::agent_from_context(
    common::json::Value context, std::string principal) {
  auto agent_id = agent_id_of_principal(principal);
  if (!agent_id || !context.is_object()) co_return std::nullopt;
  std::optional<std::string_view> tenant_text;
  if (const common::json::Value* agent = context.find("agent"); agent != nullptr && agent->is_object()) {
    tenant_text = string_at(*agent, "tenant_id");
  }
  if (!tenant_text) tenant_text = string_at(context, "tenant_id");
  if (!tenant_text) co_return std::nullopt;
  auto tenant = resolve_tenant_id(*tenant_text);
  if (!tenant) co_return std::nullopt;
  std::string_view trimmed = common::trim_ws(*agent_id);
  if (trimmed.empty()) co_return std::nullopt;
  if (auto uuid = common::Uuid::parse(trimmed)) co_return std::make_pair(*tenant, *uuid);
  auto got = co_await stores_.agents->get_for_tenant(std::string(trimmed), *tenant);
  if (!got || !*got) co_return std::nullopt;
  Agent agent = std::move(**got);
  auto uuid = common::Uuid::parse(common::trim_ws(agent.id));
  co_await cache_agent(std::move(agent));
  if (!uuid) co_return std::nullopt;
  co_return std::make_pair(*tenant, *uuid);
}

rt::Task<AgentResolution> AuthzService::resolve_agent(std::string principal, std::optional<std::string> request_tenant) {
  using Kind = AgentResolution::Kind;
  const bool admit = admit_unresolved_agents_;
  if (auto strict_id = strip_agent_wrapper(principal)) {
    std::string id(*strict_id);
    std::optional<common::Uuid> tenant;
    if (request_tenant) {
      tenant = resolve_tenant_id(*request_tenant);
      if (!tenant && !admit) co_return AgentResolution{Kind::UnresolvedDenied, std::nullopt};
    } else if (!admit && !common::Uuid::parse(id)) {
      co_return AgentResolution{Kind::UnresolvedDenied, std::nullopt};
    }
    auto agent = co_await fetch_agent(id, tenant);
    if (!agent) co_return AgentResolution{admit ? Kind::UnresolvedAdmitted : Kind::UnresolvedDenied, std::nullopt};
    if (tenant) {
      // The agent must belong to the request's tenant, whatever the flag says.
      auto own = agent->tenant_id ? resolve_tenant_id(*agent->tenant_id) : std::nullopt;
      if (own != tenant) co_return AgentResolution{Kind::UnresolvedDenied, std::nullopt};
    }
    co_return AgentResolution{Kind::Found, std::move(agent)};
  }
  if (!admit && parse_principal(principal)) co_return AgentResolution{Kind::UnresolvedDenied, std::nullopt};
  auto loose_id = agent_id_of_principal(principal);
  if (!loose_id || !admit) co_return AgentResolution{Kind::NotAgent, std::nullopt};
  auto agent = co_await lookup_agent(std::move(request_tenant), std::string(*loose_id));
  if (!agent) co_return AgentResolution{Kind::UnresolvedAdmitted, std::nullopt};
  co_return AgentResolution{Kind::Found, std::move(agent)};
}

}  // namespace fh::apdp
