// Pre-selection of candidate policies and entity type resolution.
#include "apdp/policy/cedar_engine.h"

namespace fh::apdp {

const CompiledPolicy* first_selected(const LoadedPolicies& loaded, std::string_view principal, std::string_view action,
                                     std::string_view resource, const common::json::Value& context) {
  for (const CompiledPolicy* p : loaded.in_order()) {
    if (p->selects(principal, action, resource, context)) return p;
  }
  return nullptr;
}

void select_into(const LoadedPolicies& loaded, std::string_view principal, std::string_view action,
                 std::string_view resource, const common::json::Value& context,
                 std::vector<const CompiledPolicy*>& out) {
  for (const CompiledPolicy* p : loaded.in_order()) {
    if (p->selects(principal, action, resource, context)) out.push_back(p);
  }
}

EntityTypeViews resolve_types_from_profile(const PolicyProfile* first, std::string_view principal_ref,
                                           std::string_view action_ref, std::string_view resource_ref,
                                           std::string_view principal_fallback, std::string_view action_fallback,
                                           std::string_view resource_fallback) {
  auto pick = [&](std::string_view ref, std::string_view fallback, const std::string* implied) {
    return implied && ref.find("::") == std::string_view::npos ? std::string_view(*implied) : fallback;
  };
  return EntityTypeViews{pick(principal_ref, principal_fallback, first ? &first->principal_type : nullptr),
                     pick(action_ref, action_fallback, first ? &first->action_type : nullptr),
                     pick(resource_ref, resource_fallback, first ? &first->resource_type : nullptr)};
}

rt::Task<std::vector<std::string>> CedarEngine::select_policies(std::string principal, std::string action,
                                                                std::string resource, common::json::Value context) {
  auto g = co_await loaded_->read();
  std::vector<const CompiledPolicy*> selected;
  select_into(*g, principal, action, resource, context, selected);
  std::vector<std::string> ids;
  ids.reserve(selected.size());
  for (const CompiledPolicy* p : selected) ids.push_back(p->id());
  co_return ids;
}

rt::Task<EntityTypes> CedarEngine::resolve_entity_types(std::string principal_ref, std::string action_ref,
                                                        std::string resource_ref, std::string principal_fallback,
                                                        std::string action_fallback, std::string resource_fallback,
                                                        std::vector<std::string> selected) {
  if (selected.empty()) {
    co_return EntityTypes{std::move(principal_fallback), std::move(action_fallback), std::move(resource_fallback)};
  }
  auto g = co_await loaded_->read();
  const CompiledPolicy* first = g->find(selected.front());
  const EntityTypeViews types = resolve_types_from_profile(first ? &first->profile : nullptr, principal_ref,
                                                           action_ref, resource_ref, principal_fallback,
                                                           action_fallback, resource_fallback);
  co_return EntityTypes{std::string(types.principal), std::string(types.action), std::string(types.resource)};
}

}  // namespace fh::apdp
