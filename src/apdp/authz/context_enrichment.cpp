// Context enrichment: the Cedar context is a copy of the caller's context with the keys that only
// the server may set removed, and the server's own facts written in their fixed order, so that no
// caller can set a key the server owns.
#include <cmath>
#include <variant>

#include "apdp/authz/agent_resolution.h"
#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"
#include "apdp/authz/metrics.h"
#include "apdp/authz/run_handle_stage.h"
#include "apdp/authz/window_gate.h"

namespace fh::apdp {

namespace {

using common::json::Array;
using common::json::Object;
using common::json::Value;

constexpr std::string_view DEFAULT_AUTHORITY_CLASS = "Constrained";

Value strings_to_json_array(const std::vector<std::string>& texts) {
  Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

std::optional<Object> run_handle_context(const AuthzService& service, const Value& context) {
  if (!service.run_handles) return std::nullopt;
  auto handle_id = context_run_handle_id(context);
  if (!handle_id) return std::nullopt;
  HandleState state = service.run_handles->handle_state(*handle_id);
  const auto* live = std::get_if<HandleLive>(&state);
  if (live == nullptr) return std::nullopt;
  const GrantedScope& scope = live->handle.scope;
  Object out;
  out.push_back("allowed_actions", strings_to_json_array(scope.allowed_tools));
  out.push_back("allowed_intents", strings_to_json_array(scope.allowed_intents));
  out.push_back("max_depth", scope.max_depth);
  out.push_back("depth", scope.depth);
  return out;
}

std::optional<Object> claims_context(const std::optional<VerifiedClaims>& claims) {
  if (!claims || !claims->issuer) return std::nullopt;
  Object out;
  out.push_back("iss", *claims->issuer);
  out.push_back("sub", claims->subject);
  out.push_back("entitlements", strings_to_json_array(claims->entitlements));
  return out;
}

Object default_anomaly_attributes() {
  Object out;
  out.push_back("anomaly_score", 0);
  out.push_back("quarantined", false);
  static const std::string never = common::UtcDateTime().to_rfc3339_offset();
  out.reserve(7);  // with the three keys the caller may add
  out.push_back("last_anomaly_at", never);
  out.push_back("anomaly_override", false);
  return out;
}

Object anomaly_attributes(const AnomalyRecord& record) {
  double score = std::isfinite(record.anomaly_score) ? std::round(record.anomaly_score * 100.0) : 0.0;
  if (std::isnan(score)) score = 0.0;
  score = std::clamp(score, 0.0, 100.0);
  Object out;
  out.push_back("anomaly_score", static_cast<int64_t>(score));
  out.push_back("quarantined", record.quarantined);
  out.push_back("last_anomaly_at", record.last_anomaly_at.to_rfc3339_offset());
  out.push_back("anomaly_override", false);
  return out;
}

// Removes the reserved keys a caller gave, counting each and noting it in its gate.
void strip_reserved_keys(Object& context) {
  if (context.empty()) return;
  for (std::string_view key : RESERVED_CONTEXT_KEYS) {
    if (!context.swap_remove(key)) continue;
    metrics::increment_counter("fh_apdp_caller_context_key_stripped_total", "key", key);
    (void)stripped_key_warn_gate().check(key);
  }
}

}  // namespace

Value AuthzService::enrich_context(const AuthorizationRequest& request, Value working,
                                   const EnrichmentInputs& in) const {
  if (!working.is_object()) return working;
  // Read before the strip; "run_handle_id" is no reserved key, so it is the caller's value.
  std::optional<Object> delegation_scope = run_handle_context(*this, working);
  Object& ctx = working.as_object();
  strip_reserved_keys(ctx);
  // The server's keys are about a dozen; room for them up front spares regrowing the context.
  ctx.reserve(ctx.size() + 16 + in.goal_facts.size());

  if (request.server_enforcement_point) {
    ctx.insert_or_replace("enforcement_point", std::string(as_str(*request.server_enforcement_point)));
  }
  if (delegation_scope) ctx.insert_or_replace("delegation_scope", std::move(*delegation_scope));
  if (auto subject = claims_context(request.verified_claims)) ctx.insert_or_replace("subject", std::move(*subject));
  ctx.insert_or_replace("execution_id", in.execution_id);
  if (request.parent_execution_id) {
    ctx.insert_or_replace("parent_execution_id", *request.parent_execution_id);
    ctx.insert_or_replace("execution_depth", request.parent_execution_id->empty() ? 0 : 1);
  }
  if (request.session_id) ctx.insert_or_replace("session_id", *request.session_id);

  std::string authority_class(DEFAULT_AUTHORITY_CLASS);
  bool greenfield = false;
  const bool agent_reference = agent_id_of_principal(request.principal).has_value();
  if (agent_reference && in.agent.kind == AgentResolution::Kind::Found) {
    if (in.agent.agent->authority_class) authority_class = *in.agent.agent->authority_class;
    greenfield = in.agent.agent->greenfield;
  }
  const std::string_view mode = greenfield ? "greenfield" : "brownfield";
  if (agent_reference) ctx.insert_or_replace("authority_class", authority_class);
  ctx.insert_or_replace("intent_enforcement_mode", std::string(mode));

  Object agent = default_anomaly_attributes();
  if (in.governance.kind == GovernanceState::Kind::Established) {
    if (governance_source) {
      if (auto record = governance_source->anomaly_cache->get(in.governance.tenant_id, in.governance.agent_id)) {
        agent = anomaly_attributes(*record);
      }
    }
    agent.push_back("tenant_id", in.governance.tenant_id.to_string());
  }
  agent.push_back("authority_class", std::move(authority_class));
  agent.push_back("intent_enforcement_mode", std::string(mode));
  ctx.insert_or_replace("agent", std::move(agent));

  Object execution;
  execution.reserve(3);
  execution.push_back("intent_objective", request.intent ? request.intent->objective : std::string());
  execution.push_back("intent_provenance", request.intent ? "declared" : "absent");
  execution.push_back("intent_declared", request.intent.has_value());
  ctx.insert_or_replace("execution", std::move(execution));

  for (const auto& fact : in.goal_facts) ctx.insert_or_replace(fact.key, fact.value);
  if (request.intent) ctx.insert_or_replace("intent_category", request.intent->category.display());
  if (in.intent_validation) ctx.insert_or_replace("intent_aligned", in.intent_validation->action_aligned);
  ctx.insert_or_replace("context_enriched_by", "fh-apdp");
  return working;
}

}  // namespace fh::apdp
