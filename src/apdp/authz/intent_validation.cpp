// The intent stage: governance state first, then the intent's checks in their fixed order.
#include "apdp/authz/intent_validation.h"

#include <algorithm>
#include <array>
#include <variant>
#include <vector>

#include "apdp/authz/authz_service.h"
#include "apdp/authz/principal.h"
#include "apdp/subagent_attenuation/run_handle.h"
#include "common/text.h"

namespace fh::apdp {

namespace {

using Kind = IntentCategory::Kind;

// The action verbs that fit each named category, in Kind order.
const std::array<std::vector<std::string_view>, 9> CATEGORY_ACTION_VERBS = {{
    {"read", "list", "chat", "search", "analyze", "summarize"},
    {"read", "list", "embed", "search", "analyze", "generate", "summarize"},
    {"read", "chat", "write", "create", "generate"},
    {"read", "list", "write", "create", "update", "delete", "invoke", "execute"},
    {"read", "invoke", "review", "execute", "approve"},
    {"read", "invoke", "stream", "execute", "subscribe"},
    {"read", "list", "search", "analyze", "summarize"},
    {"read", "write", "create", "analyze", "generate"},
    {"read", "list", "review", "analyze", "approve"},
}};

// The resource entity types that fit each named category, in Kind order; system administration
// admits every type.
const std::array<std::vector<std::string_view>, 9> CATEGORY_RESOURCE_TYPES = {{
    {"User", "Tool", "Memory", "Document", "Resource", "Conversation"},
    {"File", "Model", "Memory", "Document", "Database", "Resource"},
    {"File", "Model", "Prompt", "Document", "Resource"},
    {},
    {"API", "Secret", "Resource", "Document", "Database"},
    {"API", "Tool", "Secret", "Webhook", "Resource"},
    {"File", "Model", "Memory", "Document", "Database", "Resource"},
    {"File", "Tool", "Model", "Prompt", "Document", "Resource"},
    {"User", "Agent", "Secret", "Document", "Resource", "Workflow"},
}};

template <class List>
bool listed(const List& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The verb of an action: the last "::"-separated piece without its surrounding quotes.
std::string_view action_verb(std::string_view action) {
  size_t at = action.find("::");
  if (at == std::string_view::npos) return action;
  size_t last = at;
  while ((at = action.find("::", last + 2)) != std::string_view::npos) last = at;
  std::string_view verb = action.substr(last + 2);
  while (!verb.empty() && verb.front() == '"') verb.remove_prefix(1);
  while (!verb.empty() && verb.back() == '"') verb.remove_suffix(1);
  return verb;
}

bool action_fits(const IntentDeclaration& intent, std::string_view action) {
  if (!intent.expected_actions.empty()) return listed(intent.expected_actions, action);
  if (intent.category.is_custom()) return true;
  return listed(CATEGORY_ACTION_VERBS[static_cast<size_t>(intent.category.kind())], action_verb(action));
}

bool resource_fits(const IntentDeclaration& intent, std::string_view resource) {
  if (!intent.expected_resources.empty()) return listed(intent.expected_resources, resource);
  Kind kind = intent.category.kind();
  if (kind == Kind::Custom || kind == Kind::SystemAdministration) return true;
  return listed(CATEGORY_RESOURCE_TYPES[static_cast<size_t>(kind)], strip_entity_type(resource));
}

}  // namespace

std::string strip_entity_type(std::string_view reference) {
  return std::string(reference.substr(0, reference.find("::")));
}

IntentValidation validate_intent(const IntentValidator& rules, const IntentDeclaration& intent,
                                 const AuthorizationRequest& request, const common::UtcDateTime& now) {
  IntentValidation v;
  v.valid = true;
  v.action_aligned = true;
  v.resource_aligned = true;
  v.capability_matched = true;
  auto fail = [&](std::string error) {
    v.valid = false;
    v.errors.push_back(std::move(error));
  };
  if (intent.expires_at && now > *intent.expires_at) {
    v.expired = true;
    fail("Intent has expired");
    return v;
  }
  if (common::trim_ws(intent.objective).empty()) fail("Intent objective cannot be empty");
  if (!action_fits(intent, request.action)) {
    v.action_aligned = false;
    v.warnings.push_back("Action '" + request.action + "' may not align with declared intent objective: '" +
                         intent.objective + "'");
  }
  if (!resource_fits(intent, request.resource)) {
    v.resource_aligned = false;
    v.warnings.push_back("Resource '" + request.resource + "' may not align with declared intent");
  }
  if (rules.justification_required.contains(intent.category) && !intent.justification) {
    fail("Category '" + intent.category.display() + "' requires justification");
  }
  if (rules.approval_required.contains(intent.category) || intent.risk_level > rules.approval_risk_threshold) {
    v.requires_approval = true;
    if (!intent.human_approved) {
      fail("Intent with category '" + intent.category.display() + "' and risk level '" +
           std::string(display_text(intent.risk_level)) + "' requires human approval");
    }
  }
  if (intent.parent_intent_id && common::trim_ws(*intent.parent_intent_id).empty()) {
    fail("Parent intent ID cannot be empty when specified");
  }
  return v;
}

rt::Task<GovernanceState> AuthzService::load_context_run_handle(const AuthorizationRequest& request,
                                                                const AgentResolution& agent) {
  using G = GovernanceState::Kind;
  if (!governance_source_ || agent.kind != AgentResolution::Kind::Found) co_return GovernanceState{};
  auto agent_id = common::Uuid::parse(agent.agent->id);
  if (!agent_id) co_return GovernanceState{G::Unavailable};
  if (request.tenant) {
    auto tenant = resolve_tenant_id(*request.tenant);
    if (!tenant) co_return GovernanceState{G::Unavailable};
    co_return GovernanceState{G::Established, *tenant, *agent_id};
  }
  if (run_handles_) {
    if (auto handle_id = context_run_handle_id(request.context)) {
      HandleState state = co_await run_handles_->lookup(*handle_id);
      if (const auto* live = std::get_if<HandleLive>(&state); live && live->handle.agent_id == *agent_id) {
        const RunHandle& h = live->handle;
        auto tenant = h.delegator_ref_uuid ? h.delegator_ref_uuid : resolve_tenant_id(h.delegator_ref);
        if (tenant) co_return GovernanceState{G::Established, *tenant, *agent_id};
      }
    }
  }
  if (!agent.agent->tenant_id) co_return GovernanceState{G::Unavailable};
  auto tenant = resolve_tenant_id(*agent.agent->tenant_id);
  if (!tenant) co_return GovernanceState{G::Unavailable};
  co_return GovernanceState{G::Established, *tenant, *agent_id};
}

}  // namespace fh::apdp
