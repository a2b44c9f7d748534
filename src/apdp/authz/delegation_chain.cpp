// The delegation chain and the goal: the server derives the chain from the sessions' parent links
// and exposes the facts of the goal the request serves. Nothing here denies or fails.
#include "apdp/authz/agent_resolution.h"
#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"

namespace fh::apdp {

namespace {

// The longest goal id, in bytes, accepted from the caller's context.
constexpr size_t MAX_CONTEXT_GOAL_ID_BYTES = 128;

}  // namespace

// An empty id or one over the limit gives nothing; a 129-byte id, for example, is dropped whole
// rather than cut to 128.
std::optional<std::string> context_goal_id(const common::json::Value& context) {
  auto id = context_text(context, "goal_id");
  if (!id || id->empty() || id->size() > MAX_CONTEXT_GOAL_ID_BYTES) return std::nullopt;
  return std::string(*id);
}

// Front is the given session and back is the furthest ancestor reached. The walk stops at
// MAX_SESSION_CHAIN entries, at a repeated id, at a store miss or error, or at a missing or empty
// "parent_session_id".
rt::Task<std::vector<Session>> AuthzService::walk_session_parents(std::string session_id) {
  std::vector<Session> chain;
  std::string current = std::move(session_id);
  while (chain.size() < MAX_SESSION_CHAIN) {
    bool seen = false;
    for (const Session& s : chain) seen = seen || s.id == current;
    if (seen) break;  // a cycle
    auto got = co_await stores_.sessions->get(current);
    // A store error and an absent session both end the walk, keeping the sessions already found.
    if (!got || !*got) break;
    chain.push_back(std::move(**got));
    auto parent = context_text(chain.back().context, "parent_session_id");
    if (!parent || parent->empty()) break;
    current = std::string(*parent);
  }
  co_return chain;
}

rt::Task<std::vector<Session>> AuthzService::load_session_chain(std::optional<std::string> session_id) {
  if (!session_id) co_return std::vector<Session>{};
  co_return co_await walk_session_parents(std::move(*session_id));
}

// The cache is read first and written only after a store hit, so a goal that is not found is never
// cached and is looked up in the store again next time.
rt::Task<Result<Goal>> AuthzService::check_goal(std::string goal_id) {
  {
    auto cache = co_await goal_map_->read();
    if (auto it = cache->find(goal_id); it != cache->end()) co_return it->second;
  }
  auto got = co_await stores_.goals->get(goal_id);
  if (!got || !*got) co_return unexpected(ApdpError::entity_not_found("Goal '" + goal_id + "' not found"));
  Goal goal = std::move(**got);
  {
    auto cache = co_await goal_map_->write();
    cache->insert_or_assign(goal.id, goal);
  }
  co_return goal;
}

// The goal comes from the furthest ancestor session, else the declared intent, else the context.
// No facts are given when there is no goal, it is not found, or its ref matches neither the
// principal's agent nor that session's ref.
rt::Task<common::json::Object> AuthzService::derive_delegation_chain(const AuthorizationRequest& request,
                                                                     std::optional<std::string> context_goal) {
  common::json::Object facts;
  std::vector<Session> chain = co_await load_session_chain(request.session_id);
  std::optional<std::string> goal_id;
  if (!chain.empty() && chain.back().goal_id) {
    goal_id = chain.back().goal_id;
  } else if (request.intent && request.intent->goal_id) {
    goal_id = request.intent->goal_id;
  } else {
    goal_id = std::move(context_goal);
  }
  if (!goal_id) co_return facts;
  auto goal = co_await check_goal(std::move(*goal_id));
  if (!goal) co_return facts;
  auto agent_id = agent_id_of_principal(request.principal);
  bool applies = (agent_id && goal->ref == *agent_id) || (!chain.empty() && goal->ref == chain.back().ref);
  if (!applies) co_return facts;
  common::json::Array categories;
  for (const IntentCategory& c : goal->allowed_intent_categories) categories.emplace_back(c.display());
  facts.push_back("allowed_intent_categories", std::move(categories));
  if (goal->max_actions) facts.push_back("goal_max_actions", *goal->max_actions);
  // The count is the furthest ancestor session's, not the request's own session.
  if (!chain.empty()) facts.push_back("goal_action_count", chain.back().action_count);
  co_return facts;
}

}  // namespace fh::apdp
