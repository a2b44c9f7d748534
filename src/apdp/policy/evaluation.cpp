// Cedar evaluation of one request, failing closed on policy errors.
#include <utility>

#include "apdp/policy/cedar_engine.h"
#include "apdp/policy/entity_builder.h"
#include "apdp/policy/messages.h"

namespace fh::apdp {

Result<cedar::AuthorizationResult> run_authorizer(const AuthorizerCall& call) {
  // The entities live only for this call; their strings are borrowed from the request's data.
  auto principal = build_entity_borrowing(call.principal_id, call.principal_type, call.principal_attrs);
  if (!principal) {
    return unexpected(msg::principal_entity_failed(principal.error()));
  }
  auto resource = build_entity_borrowing(call.resource_id, call.resource_type, call.context);
  if (!resource) {
    return unexpected(msg::resource_entity_failed(resource.error()));
  }
  // The usual action type is a valid name as it stands.
  auto action_type_name = call.action_type == "Action" ? cedar::EntityTypeName("Action")
                                                       : cedar::parse_entity_type_name(call.action_type);
  if (!action_type_name) {
    return unexpected(msg::invalid_action_type(call.action_type, action_type_name.error().text()));
  }
  cedar::EntityUid action{std::move(*action_type_name), std::string(call.action_id)};

  // A request without a context is the documented minimal request: it is evaluated with an empty
  // one. Nulls inside a context are still refused, since the language has no null.
  static const common::json::Value EMPTY_CONTEXT{common::json::Object{}};
  auto ctx = cedar::context_from_json_deferred(call.context.is_null() ? EMPTY_CONTEXT : call.context);
  if (!ctx) return unexpected(msg::context_creation(ctx.error().text()));

  cedar::Request request{principal->uid(), std::move(action), resource->uid(), std::move(*ctx)};

  auto entities = call.schema_actions
                      ? cedar::Entities::create_for_request(std::move(*principal), std::move(*resource), call.schema,
                                                            *call.schema_actions)
                      : cedar::Entities::create({std::move(*principal), std::move(*resource)}, &call.schema);
  if (!entities) {
    return unexpected(msg::entities_collection(entities.error().text()));
  }
  return cedar::is_authorized(request, call.policy_set, *entities);
}

CedarDecision decide(const LoadedPolicies& loaded, cedar::AuthorizationResult answer) {
  CedarDecision out;
  if (answer.decision != cedar::Decision::Allow) {
    out.decision = Decision::Deny;
    out.determining_policies = std::move(answer.determining);
    return out;
  }
  std::vector<std::string> overriding;
  for (auto& err : answer.errors) {
    const CompiledPolicy* p = loaded.find(err.policy_id);
    if (p == nullptr || p->profile.is_forbid) overriding.push_back(std::move(err.policy_id));
  }
  if (!overriding.empty()) {
    out.decision = Decision::Deny;
    out.determining_policies = std::move(overriding);
  } else {
    out.decision = Decision::Allow;
    out.determining_policies = std::move(answer.determining);
  }
  return out;
}

rt::Task<Result<CedarDecision>> CedarEngine::evaluate(std::string principal_type, std::string principal_id,
                                                      std::string action_type, std::string action_id,
                                                      std::string resource_type, std::string resource_id,
                                                      common::json::Value context, common::json::Value principal_attrs,
                                                      const cedar::PolicySet& policy_set) {
  auto answer = run_authorizer({.schema = schema(),
                                .principal_type = principal_type,
                                .principal_id = principal_id,
                                .action_type = action_type,
                                .action_id = action_id,
                                .resource_type = resource_type,
                                .resource_id = resource_id,
                                .context = context,
                                .principal_attrs = principal_attrs,
                                .policy_set = policy_set,
                                .schema_actions = &schema_actions()});
  if (!answer) co_return unexpected(std::move(answer).error());
  auto g = co_await loaded_->read();
  co_return decide(*g, std::move(*answer));
}

}  // namespace fh::apdp
