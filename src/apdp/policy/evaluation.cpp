// Cedar evaluation of one request, failing closed on policy errors.
#include <utility>

#include "apdp/policy/cedar_engine.h"
#include "apdp/policy/entity_builder.h"
#include "apdp/policy/messages.h"

namespace fh::apdp {

Result<cedar::AuthorizationResult> run_authorizer(const cedar::Schema& schema, std::string_view principal_type,
                                                  std::string_view principal_id, std::string_view action_type,
                                                  std::string_view action_id, std::string_view resource_type,
                                                  std::string_view resource_id, const common::json::Value& context,
                                                  const common::json::Value& principal_attrs,
                                                  const cedar::PolicySet& policy_set,
                                                  const cedar::Entities* schema_actions) {
  auto principal = build_entity(principal_id, principal_type, principal_attrs);
  if (!principal) {
    return unexpected(msg::principal_entity_failed(principal.error()));
  }
  auto resource = build_entity(resource_id, resource_type, context);
  if (!resource) {
    return unexpected(msg::resource_entity_failed(resource.error()));
  }
  auto action_type_name = cedar::parse_entity_type_name(action_type);
  if (!action_type_name) {
    return unexpected(msg::invalid_action_type(action_type, action_type_name.error()));
  }
  cedar::EntityUid action{std::move(*action_type_name), std::string(action_id)};

  // A request without a context is the documented minimal request: it is evaluated with an empty
  // one. Nulls inside a context are still refused, since the language has no null.
  static const common::json::Value EMPTY_CONTEXT{common::json::Object{}};
  auto ctx = cedar::context_from_json_deferred(context.is_null() ? EMPTY_CONTEXT : context);
  if (!ctx) return unexpected(msg::context_creation(ctx.error()));

  cedar::Request request{principal->uid(), std::move(action), resource->uid(), std::move(*ctx)};

  std::vector<cedar::Entity> members;
  members.reserve(2);
  members.push_back(std::move(*principal));
  members.push_back(std::move(*resource));
  auto entities = schema_actions ? cedar::Entities::create(std::move(members), schema, *schema_actions)
                                 : cedar::Entities::create(std::move(members), &schema);
  if (!entities) {
    return unexpected(msg::entities_collection(entities.error()));
  }
  return cedar::is_authorized(request, policy_set, *entities);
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
  auto answer = run_authorizer(*schema, principal_type, principal_id, action_type, action_id, resource_type,
                               resource_id, context, principal_attrs, policy_set, schema_actions.get());
  if (!answer) co_return unexpected(std::move(answer).error());
  auto g = co_await loaded->read();
  co_return decide(*g, std::move(*answer));
}

}  // namespace fh::apdp
