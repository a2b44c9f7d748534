#include "apdp/subagent_attenuation/run_handle.h"

#include <algorithm>
#include <deque>
#include <string_view>

namespace fh::apdp {

namespace {

constexpr size_t MAX_ANCESTRY_STEPS = 64;

template <class T, class Key>
bool all_within(const std::vector<T>& a, const std::vector<T>& b, Key key) {
  if (b.empty()) return a.empty();
  std::unordered_set<std::string_view> allowed;
  allowed.reserve(b.size());
  for (const auto& e : b) allowed.insert(key(e));
  return std::all_of(a.begin(), a.end(), [&](const T& e) { return allowed.contains(key(e)); });
}

template <class T, class Key>
size_t distinct_count(const std::vector<T>& list, Key key) {
  std::unordered_set<std::string_view> seen;
  for (const auto& e : list) seen.insert(key(e));
  return seen.size();
}

// Entries of `current` that appear in `parent`, in current's order, repeats kept.
template <class T, class Key>
std::vector<T> intersect(const std::vector<T>& current, const std::vector<T>& parent, Key key) {
  std::unordered_set<std::string_view> allowed;
  for (const auto& e : parent) allowed.insert(key(e));
  std::vector<T> out;
  for (const auto& e : current) {
    if (allowed.contains(key(e))) out.push_back(e);
  }
  return out;
}

// Narrowing of a list whose empty form restricts nothing (resources, intents): an empty parent
// admits the current list unchanged, an empty current list takes the parent's restriction, and
// two restricting lists meet in their intersection. nullopt when that intersection is empty,
// since an empty list would lift the restriction instead of tightening it.
template <class T, class Key>
std::optional<std::vector<T>> narrow_unrestricted_when_empty(const std::vector<T>& current,
                                                             const std::vector<T>& parent,
                                                             Key key) {
  if (parent.empty()) return current;
  if (current.empty()) return parent;
  auto out = intersect(current, parent, key);
  if (out.empty()) return std::nullopt;
  return out;
}

const auto text_key = [](const std::string& s) { return std::string_view(s); };
const auto matcher_key = [](const ResourceMatcher& m) { return std::string_view(m.matcher); };

}  // namespace

std::string_view as_str(InvalidationReason reason) {
  switch (reason) {
    case InvalidationReason::ScopeAttenuationViolation: return "scope_attenuation_violation";
    case InvalidationReason::OutOfScopeToolCall: return "out_of_scope_tool_call";
    case InvalidationReason::TimeBudgetExceeded: return "time_budget_exceeded";
    case InvalidationReason::ParentHandleInvalidated: return "parent_handle_invalidated";
    case InvalidationReason::CrossTenantSpawnForbidden: return "cross_tenant_spawn_forbidden";
    case InvalidationReason::OperatorKill: return "operator_kill";
    case InvalidationReason::SeverSubtree: return "sever_subtree";
  }
  return "sever_subtree";
}

std::optional<Uuid> RunHandle::delegator_uuid() const {
  if (delegator_ref_uuid) return delegator_ref_uuid;
  return Uuid::parse(delegator_ref);
}

bool scope_is_subset(const GrantedScope& a, const GrantedScope& b) {
  return all_within(a.allowed_tools, b.allowed_tools, text_key) &&
         all_within(a.allowed_resources, b.allowed_resources, matcher_key) &&
         all_within(a.allowed_intents, b.allowed_intents, text_key) && a.max_depth <= b.max_depth &&
         a.time_budget_seconds <= b.time_budget_seconds;
}

HandleState detail::settle_lookup(bool seen_by_first_probe, HandleState state) {
  if (seen_by_first_probe && std::holds_alternative<HandleNotFound>(state)) {
    return HandleUnavailable{};
  }
  return state;
}

RunHandleRegistry::RunHandleRegistry(RunHandleContents contents)
    : unknown_is_unavailable_(contents.unknown_is_unavailable),
      governance_ready_(contents.governance_ready) {
  for (auto& h : contents.handles) {
    const Uuid id = h.id;
    handles_.insert_or_assign(id, std::move(h));
  }
  for (auto& [agent, set] : contents.agent_handles) {
    agent_handles_.insert_or_assign(agent, std::move(set));
  }
  for (const auto& id : contents.root_handles) root_handles_.insert(id);
  for (const auto& id : contents.unavailable_handles) unavailable_handles_.insert(id);
  for (const auto& id : contents.handle_required_agents) handle_required_agents_.insert(id);
}

HandleState RunHandleRegistry::handle_state(const Uuid& id) const {
  if (auto inv = invalidated_.get(id)) return HandleInvalidated{inv->at, inv->reason};
  if (unavailable_handles_.contains(id)) return HandleUnavailable{};
  if (auto h = handles_.get(id)) return HandleLive{std::move(*h)};
  if (unknown_is_unavailable_) return HandleUnavailable{};
  return HandleNotFound{};
}

rt::Task<HandleState> RunHandleRegistry::lookup(Uuid id) const {
  const bool seen = handles_.contains(id) || invalidated_.contains(id);
  co_return detail::settle_lookup(seen, handle_state(id));
}

bool RunHandleRegistry::agent_requires_handle(const Uuid& agent) const {
  bool holds = false;
  agent_handles_.read(agent, [&](const std::vector<Uuid>& set) { holds = !set.empty(); });
  return holds || handle_required_agents_.contains(agent);
}

rt::Task<AncestryResult> RunHandleRegistry::ancestors(Uuid start) const {
  std::unordered_set<Uuid> visited{start};
  std::vector<AncestorLink> links;
  Uuid current = start;
  for (size_t step = 0; step < MAX_ANCESTRY_STEPS; ++step) {
    HandleState state = co_await lookup(current);
    if (std::holds_alternative<HandleUnavailable>(state)) {
      co_return common::unexpected(HandleUnavailable{});
    }
    auto* live = std::get_if<HandleLive>(&state);
    if (live == nullptr) break;  // Invalidated or NotFound end the walk
    if (is_root_handle(current)) break;
    const RunHandle& h = live->handle;
    const bool listed = std::any_of(links.begin(), links.end(), [&](const AncestorLink& l) {
      return l.delegator_agent_id == h.delegator_agent_id;
    });
    if (!listed) links.push_back({h.delegator_ref, h.delegator_agent_id, h.delegator_ref_uuid});
    if (!visited.insert(h.parent_id).second) break;  // own parent, or a cycle
    current = h.parent_id;
  }
  co_return links;
}

void RunHandleRegistry::invalidate_now(const Uuid& id, InvalidationReason reason) {
  const common::UtcDateTime at = common::UtcDateTime::now();
  if (auto removed = handles_.remove(id)) {
    if (auto delegator = removed->delegator_uuid()) {
      retired_parents_.insert_if_absent(id, {*delegator, removed->agent_id});
    }
  }
  invalidated_.insert_if_absent(id, HandleInvalidation{at, reason});
}

rt::Task<void> RunHandleRegistry::invalidate(Uuid id, InvalidationReason reason) {
  invalidate_now(id, reason);
  co_return;
}

rt::Task<void> RunHandleRegistry::set_scope(Uuid id, GrantedScope scope) {
  handles_.modify(id, [&](RunHandle& h) { h.scope = scope; });
  handle_scopes_.insert_or_assign(id, std::move(scope));
  co_return;
}

std::vector<Uuid> RunHandleRegistry::descendants(const Uuid& root) const {
  std::unordered_set<Uuid> visited{root};
  std::deque<Uuid> queue{root};
  std::vector<Uuid> result;
  while (!queue.empty()) {
    const Uuid parent = queue.front();
    queue.pop_front();
    handles_.for_each([&](const Uuid& id, const RunHandle& h) {
      if (h.parent_id == parent && visited.insert(id).second) {
        result.push_back(id);
        queue.push_back(id);
      }
    });
  }
  return result;
}

std::optional<GrantedScope> RunHandleRegistry::narrowed_scope(const GrantedScope& current,
                                                              const GrantedScope& parent) {
  GrantedScope out = current;
  out.allowed_tools = intersect(current.allowed_tools, parent.allowed_tools, text_key);
  auto resources = narrow_unrestricted_when_empty(current.allowed_resources,
                                                  parent.allowed_resources, matcher_key);
  auto intents = narrow_unrestricted_when_empty(current.allowed_intents, parent.allowed_intents,
                                                text_key);
  if (!resources || !intents) return std::nullopt;
  out.allowed_resources = std::move(*resources);
  out.allowed_intents = std::move(*intents);
  out.max_depth = std::min(current.max_depth, parent.max_depth);
  out.time_budget_seconds = std::min(current.time_budget_seconds, parent.time_budget_seconds);
  return out;
}

rt::Task<size_t> RunHandleRegistry::narrow_descendants(Uuid target, GrantedScope parent_scope,
                                                       std::unordered_set<Uuid>* visited) {
  std::vector<Uuid> children;
  handles_.for_each([&](const Uuid& id, const RunHandle& h) {
    if (h.parent_id == target && id != h.parent_id && !visited->contains(id)) {
      children.push_back(id);
    }
  });

  size_t count = 0;
  for (const Uuid& child : children) {
    visited->insert(child);
    std::optional<GrantedScope> current;
    handles_.read(child, [&](const RunHandle& h) { current = h.scope; });
    if (!current) continue;  // invalidated meanwhile

    auto narrowed = narrowed_scope(*current, parent_scope);
    if (!narrowed) {
      // No narrower scope exists that still restricts: end the child's run and its subtree.
      const auto below = descendants(child);
      for (const Uuid& id : below) {
        visited->insert(id);
        invalidate_now(id, InvalidationReason::ParentHandleInvalidated);
      }
      invalidate_now(child, InvalidationReason::ScopeAttenuationViolation);
      count += 1 + below.size();
      continue;
    }
    if (!(*narrowed == *current)) {
      co_await set_scope(child, *narrowed);
      ++count;
    }
    count += co_await narrow_descendants(child, std::move(*narrowed), visited);
  }
  co_return count;
}

rt::Task<SeverOutcome> RunHandleRegistry::sever_subtree(Uuid root) {
  if (auto record = sever_records_.get(root); record && record->complete) {
    co_return SeverOutcome{SeverOutcome::Tag::Severed, true, record->descendants.size()};
  }
  if (!handles_.contains(root) && !invalidated_.contains(root)) {
    co_return SeverOutcome{SeverOutcome::Tag::NotFound, false, 0};
  }
  std::vector<Uuid> list = descendants(root);
  for (const Uuid& id : list) invalidate_now(id, InvalidationReason::ParentHandleInvalidated);
  invalidate_now(root, InvalidationReason::SeverSubtree);
  const size_t count = list.size();
  sever_records_.insert_or_assign(root, SeverRecord{std::move(list), true});
  co_return SeverOutcome{SeverOutcome::Tag::Severed, false, count};
}

rt::Task<size_t> RunHandleRegistry::sever_agent_subtrees(Uuid agent) {
  std::vector<Uuid> ids;
  handles_.for_each([&](const Uuid& id, const RunHandle& h) {
    if (h.agent_id == agent || h.delegator_agent_id == agent) ids.push_back(id);
  });
  size_t count = 0;
  for (const Uuid& id : ids) {
    const SeverOutcome outcome = co_await sever_subtree(id);
    if (outcome.tag == SeverOutcome::Tag::Severed) ++count;
  }
  co_return count;
}

rt::Task<AttenuateOutcome> RunHandleRegistry::attenuate(Uuid target, Uuid agent,
                                                        GrantedScope new_scope) {
  using Tag = AttenuateOutcome::Tag;
  std::optional<GrantedScope> current;
  Uuid owner;
  handles_.read(target, [&](const RunHandle& h) {
    current = h.scope;
    owner = h.agent_id;
  });
  if (!current) co_return AttenuateOutcome{Tag::Missing, 0, std::nullopt};
  if (owner != agent) co_return AttenuateOutcome{Tag::NotOwner, 0, std::nullopt};
  if (!scope_is_subset(new_scope, *current)) co_return AttenuateOutcome{Tag::NotSubset, 0, std::nullopt};
  // An empty resource or intent list restricts nothing, so emptying a restricting one widens.
  if ((new_scope.allowed_resources.empty() && !current->allowed_resources.empty()) ||
      (new_scope.allowed_intents.empty() && !current->allowed_intents.empty())) {
    co_return AttenuateOutcome{Tag::NotSubset, 0, std::nullopt};
  }

  const bool removes =
      distinct_count(new_scope.allowed_tools, text_key) <
          distinct_count(current->allowed_tools, text_key) ||
      distinct_count(new_scope.allowed_resources, matcher_key) <
          distinct_count(current->allowed_resources, matcher_key) ||
      distinct_count(new_scope.allowed_intents, text_key) <
          distinct_count(current->allowed_intents, text_key) ||
      new_scope.max_depth < current->max_depth ||
      new_scope.time_budget_seconds < current->time_budget_seconds;
  if (!removes) co_return AttenuateOutcome{Tag::NoAuthorityRemoved, 0, std::nullopt};

  co_await set_scope(target, new_scope);
  std::unordered_set<Uuid> visited{target};
  const size_t count = co_await narrow_descendants(target, new_scope, &visited);
  co_return AttenuateOutcome{Tag::Narrowed, count, std::move(new_scope)};
}

}  // namespace fh::apdp
