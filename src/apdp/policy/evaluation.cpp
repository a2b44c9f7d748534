// Cedar evaluation of one request, failing closed on policy errors.
#include <utility>

#include "apdp/policy/cedar_engine.h"
#include "apdp/policy/entity_builder.h"
#include "apdp/policy/messages.h"
#include "common/per_thread.h"
#include "common/scratch.h"

namespace fh::apdp {

namespace {

// What one entity of a request was built from, kept by value.
struct EntityInputs {
  std::string id;
  std::string type_name;
  std::vector<std::optional<common::json::Value>> values;

  bool same_as(const EntitySource& s) const {
    if (!cedar::detail::same_text(id, s.id()) || !cedar::detail::same_text(type_name, s.type_name()) ||
        values.size() != s.size()) {
      return false;
    }
    for (size_t i = 0; i < values.size(); ++i) {
      const common::json::Value* v = s.value(i);
      if (v == nullptr ? values[i].has_value() : !(values[i] && *values[i] == *v)) return false;
    }
    return true;
  }
  void assign(const EntitySource& s) {
    id.assign(s.id());
    type_name.assign(s.type_name());
    values.clear();
    for (size_t i = 0; i < s.size(); ++i) {
      values.push_back(s.value(i) ? std::optional(*s.value(i)) : std::nullopt);
    }
  }
};

// The last schema-checked entity collection made on this thread, with what it was made from. An
// agent runtime asks about the same agent and tool over and over, and building and checking the
// two entities is much of a small request's Cedar stage. The entities own their strings; the
// collection is reused only with the same schema's actions. One built from large inputs is not
// kept (the memo keeps the one before it).
struct EntitiesMemo {
  EntityInputs principal;
  EntityInputs resource;
  std::optional<cedar::Entities> entities;
  cedar::EntityUid principal_uid;
  cedar::EntityUid resource_uid;

  bool holds(const EntitySource& p, const EntitySource& r, const cedar::Entities& actions) const {
    return entities && entities->shares_actions_of(actions) && principal.same_as(p) && resource.same_as(r);
  }
};

// Whether what the two entities are built from is small enough to be kept in the memo: a large
// request's entities are not kept past it.
bool worth_keeping(const EntitySource& principal, const EntitySource& resource) {
  size_t budget = common::KEEP_SCRATCH_BYTES;
  for (const EntitySource* s : {&principal, &resource}) {
    const size_t names = s->id().size() + s->type_name().size();
    if (names > budget) return false;
    budget -= names;
    for (size_t i = 0; i < s->size(); ++i) {
      if (const common::json::Value* v = s->value(i); v != nullptr && !common::json::take_footprint(*v, budget)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

Result<cedar::AuthorizationResult> run_authorizer(const AuthorizerCall& call) {
  const EntitySource principal_source(call.principal_id, call.principal_type, call.principal_attrs);
  const EntitySource resource_source(call.resource_id, call.resource_type, call.context);
  EntitiesMemo& memo = common::PerThread<EntitiesMemo>::get();
  const bool memo_applies = call.schema_actions != nullptr;
  const bool reuse = memo_applies && memo.holds(principal_source, resource_source, *call.schema_actions);
  const bool keep = memo_applies && !reuse && worth_keeping(principal_source, resource_source);

  // Entities made for this call alone borrow their strings from the request's data; those kept
  // for later requests own theirs.
  std::optional<cedar::Entity> principal;
  std::optional<cedar::Entity> resource;
  if (!reuse) {
    auto p = build_entity(principal_source, !keep);
    if (!p) return unexpected(msg::principal_entity_failed(p.error()));
    principal = std::move(*p);
    auto r = build_entity(resource_source, !keep);
    if (!r) return unexpected(msg::resource_entity_failed(r.error()));
    resource = std::move(*r);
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

  if (reuse) {
    cedar::Request request{memo.principal_uid, std::move(action), memo.resource_uid, std::move(*ctx)};
    return cedar::is_authorized(request, call.policy_set, *memo.entities);
  }
  cedar::Request request{principal->uid(), std::move(action), resource->uid(), std::move(*ctx)};
  auto entities = memo_applies ? cedar::Entities::create_for_request(std::move(*principal), std::move(*resource),
                                                                     call.schema, *call.schema_actions)
                               : cedar::Entities::create({std::move(*principal), std::move(*resource)}, &call.schema);
  if (!entities) {
    return unexpected(msg::entities_collection(entities.error().text()));
  }
  if (!keep) return cedar::is_authorized(request, call.policy_set, *entities);
  // The collection goes in last: should a copy fail half way, the memo holds nothing to reuse.
  memo.entities.reset();
  memo.principal.assign(principal_source);
  memo.resource.assign(resource_source);
  memo.principal_uid = request.principal;
  memo.resource_uid = request.resource;
  memo.entities = std::move(*entities);
  return cedar::is_authorized(request, call.policy_set, *memo.entities);
}

CedarDecision decide(const LoadedPolicies& loaded, cedar::AuthorizationResult answer) {
  CedarDecision out;
  for (auto& err : answer.errors) {
    const CompiledPolicy* p = loaded.find(err.policy_id);
    if (p == nullptr || p->profile.is_forbid) out.errored_forbids.push_back(std::move(err.policy_id));
  }
  if (answer.decision == cedar::Decision::Allow && !out.errored_forbids.empty()) {
    out.decision = Decision::Deny;
    out.determining_policies = out.errored_forbids;
    return out;
  }
  out.decision = answer.decision == cedar::Decision::Allow ? Decision::Allow : Decision::Deny;
  out.determining_policies = std::move(answer.determining);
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
