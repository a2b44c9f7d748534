// The Cedar stage of a request and its per-policy details.
#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <unordered_set>

#include "apdp/policy/cedar_engine.h"
#include "apdp/policy/messages.h"
#include "apdp/policy/preselection.h"
#include "common/per_thread.h"

namespace fh::apdp {
namespace {

using Selectable = LoadedPolicies::Selectable;

// Fills a new details entry for the policy `s` (whose `policy` is nullptr when it is not loaded).
// Obligations are carried only when `with_obligations` (on the applicable entries of an Allow).
void fill_entry(PolicyEvaluation& e, const Selectable& s, Decision decision, std::string_view reason,
                uint64_t time_ms, bool applicable, bool with_obligations) {
  e.policy = s.policy;
  e.policy_id = s.id;
  e.applicable = applicable;
  e.decision = decision;
  e.reason = reason;
  e.evaluation_time_ms = time_ms;
  e.enforcement_effect = s.effect;
  if (with_obligations) e.obligations = s.obligations;
  e.text = s.text;
}

// Membership among policy ids: a linear scan while few (the usual determining set), a hash set
// beyond.
class IdSet {
 public:
  explicit IdSet(size_t expected) : many_(expected > FEW) {
    if (many_) set_.reserve(expected);
  }
  // False when already held.
  bool insert(std::string_view id) {
    if (many_) return set_.insert(id).second;
    if (contains(id)) return false;
    if (count_ == FEW) {  // more than expected: move to the hash set
      set_.insert(few_.begin(), few_.end());
      many_ = true;
      return set_.insert(id).second;
    }
    few_[count_++] = id;
    return true;
  }
  bool contains(std::string_view id) const {
    if (many_) return set_.contains(id);
    return std::find(few_.begin(), few_.begin() + count_, id) != few_.begin() + count_;
  }

 private:
  static constexpr size_t FEW = 16;
  bool many_;
  size_t count_ = 0;
  std::array<std::string_view, FEW> few_;
  std::unordered_set<std::string_view> set_;
};

// The request decided over `policy_set` with the engine's schema, then re-checked as decide does.
Result<CedarDecision> decide_over(const CedarEngine& engine, const LoadedPolicies& loaded,
                                  const EntityTypeViews& types, std::string_view principal_id,
                                  std::string_view action_id, std::string_view resource_id,
                                  const common::json::Value& context,
                                  const common::json::Value& principal_attrs, const cedar::PolicySet& policy_set) {
  auto answer = run_authorizer({.schema = engine.schema(),
                                .principal_type = types.principal,
                                .principal_id = principal_id,
                                .action_type = types.action,
                                .action_id = action_id,
                                .resource_type = types.resource,
                                .resource_id = resource_id,
                                .context = context,
                                .principal_attrs = principal_attrs,
                                .policy_set = policy_set,
                                .schema_actions = &engine.schema_actions()});
  if (!answer) return unexpected(std::move(answer).error());
  return decide(loaded, std::move(*answer));
}

uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The Cedar stage over the loaded policies, synchronous: runs while the caller holds the guard.
Result<void> run_stage(const CedarEngine& engine, const LoadedPolicies& loaded, const std::string& principal,
                       const std::string& action, const std::string& resource, const common::json::Value& context,
                       const common::json::Value& principal_attrs, EvaluationResult& result) {
  const auto start = std::chrono::steady_clock::now();
  auto [principal_type, principal_id] = split_entity_ref(principal, "User");
  auto [action_type, action_id] = split_entity_ref(action, "Action");
  auto [resource_type, resource_id] = split_entity_ref(resource, "Resource");

  // One walk in selection order serves both selections: the first policy selected by the bare
  // ids fixes the entity types, and the policies selected by the whole references, as the
  // request gives them, get the details entries.
  // The walk reads the compact selection array; only a policy that narrows its selection is read
  // itself, and is fetched a few steps ahead.
  // Scratch kept per thread, reached through a local reference so that its address is looked up
  // once rather than at every use. The walk keeps its bounds and the selected count in locals
  // rather than re-reading them from the vectors after every call it makes: such a reload can
  // stall on the call's own stores to the stack when their addresses happen to alias, which made
  // authorize a third slower on some stack and heap layouts.
  std::vector<const Selectable*>& selected = common::PerThread<std::vector<const Selectable*>>::get();
  const bool bare_is_whole = principal_id == principal && action_id == action && resource_id == resource;
  const CompiledPolicy* first = nullptr;
  const std::vector<Selectable>& walk = loaded.selection();
  const Selectable* const items = walk.data();
  const size_t count = walk.size();
  selected.resize(count);
  const Selectable** const out = selected.data();
  size_t kept = 0;
  constexpr size_t AHEAD = 8;
  for (size_t i = 0; i < count; ++i) {
    if (i + AHEAD < count) {
      const Selectable& ahead = items[i + AHEAD];
      if (!ahead.scopes_always) __builtin_prefetch(ahead.policy);
      if (!ahead.context_free) __builtin_prefetch(ahead.context_attributes.data());
    }
    const Selectable& s = items[i];
    const bool whole = s.selects(principal, action, resource, context);
    out[kept] = &s;
    kept += whole ? 1 : 0;
    if (first == nullptr && (bare_is_whole ? whole : s.selects(principal_id, action_id, resource_id, context))) {
      first = s.policy;
    }
  }
  selected.resize(kept);

  CedarDecision decided;
  if (!loaded.empty()) {
    const EntityTypeViews types = resolve_types_from_profile(first ? &first->profile : nullptr, principal, action,
                                                             resource, principal_type, action_type, resource_type);
    auto answer = decide_over(engine, loaded, types, principal_id, action_id, resource_id, context, principal_attrs,
                              loaded.set);
    if (!answer) return unexpected(std::move(answer).error());
    decided = std::move(*answer);
  }
  const uint64_t elapsed_ms = whole_ms_since(start);

  const bool allow = decided.decision == Decision::Allow;
  const auto& determining = decided.determining_policies;
  auto& entries = result.policy_results;
  entries.clear();
  // The determining policies as loaded entries, so that each selected policy is tested by address.
  std::vector<const CompiledPolicy*>& determining_loaded = common::PerThread<std::vector<const CompiledPolicy*>>::get();
  determining_loaded.clear();
  for (const auto& id : determining) {
    if (const CompiledPolicy* p = loaded.find(id)) determining_loaded.push_back(p);
  }
  std::sort(determining_loaded.begin(), determining_loaded.end());
  // A few (the usual case) are compared one by one, which a walk over many entries predicts well;
  // more are searched.
  constexpr size_t FEW_DETERMINING = 8;
  const bool few = determining_loaded.size() <= FEW_DETERMINING;
  const auto is_determining = [&](const CompiledPolicy* p) {
    if (few) {
      bool found = false;
      for (const CompiledPolicy* d : determining_loaded) found |= d == p;
      return found;
    }
    return std::binary_search(determining_loaded.begin(), determining_loaded.end(), p);
  };
  // Every selected policy gets an entry, applicable when it is among the determining policies.
  entries.reserve(selected.size() + (allow ? determining.size() : 0));
  const uint64_t share = selected.empty() ? 0 : elapsed_ms / selected.size();
  size_t applicable_count = 0;
  for (const Selectable* s : selected) {
    const bool applicable = is_determining(s->policy);
    applicable_count += applicable;
    fill_entry(entries.emplace_back(), *s, decided.decision, REASON_EVALUATED, share, applicable, applicable && allow);
  }
  // On an Allow, determining policies outside the selection are added after them, once each. A
  // determining policy is in the selection exactly when its entry is applicable.
  if (allow && applicable_count < determining.size()) {
    IdSet listed(applicable_count + determining.size());
    for (const auto& e : entries) {
      if (e.applicable) listed.insert(e.policy_id);
    }
    for (const auto& id : determining) {
      if (listed.insert(id)) {
        const CompiledPolicy* p = loaded.find(id);
        // Determining policies are loaded ones, so the entry's id lives in the loaded policy.
        fill_entry(entries.emplace_back(), Selectable::of(p, p ? p->id_text : std::string_view(id)),
                   decided.decision, REASON_OUTSIDE_SELECTION, 0, true, true);
      }
    }
  }
  result.decision = decided.decision;
  // Moving the list keeps its strings where they are, so entries that borrow an id stay valid.
  result.determining_policies = std::move(decided.determining_policies);
  result.errored_forbids = std::move(decided.errored_forbids);
  result.evaluation_time_ms = elapsed_ms;
  result.timestamp = common::UtcDateTime::now();
  if (result.texts != loaded.texts()) result.texts = loaded.texts();
  return Result<void>{};
}

}  // namespace

std::vector<std::string> EvaluationResult::policies_evaluated() const {
  std::vector<std::string> ids;
  ids.reserve(policy_results.size());
  for (const auto& e : policy_results) ids.emplace_back(e.policy_id);
  return ids;
}

rt::Task<std::vector<PolicyEvaluation>> CedarEngine::build_policy_results(Decision decision,
                                                                          const std::vector<std::string>& ids,
                                                                          uint64_t time_ms) {
  auto g = co_await loaded_->read();
  std::vector<PolicyEvaluation> out;
  out.reserve(ids.size());
  const uint64_t share = ids.empty() ? 0 : time_ms / ids.size();
  for (const auto& id : ids) {
    const CompiledPolicy* p = g->find(id);
    fill_entry(out.emplace_back(), Selectable::of(p, p ? p->id_text : std::string_view(id)), decision,
               REASON_EVALUATED, share, true, true);
  }
  co_return out;
}

rt::Task<Result<EvaluationResult>> CedarEngine::evaluate_request(std::string principal, std::string action,
                                                                 std::string resource, common::json::Value context,
                                                                 common::json::Value principal_attrs) {
  co_return co_await evaluate_request_ref(principal, action, resource, context, principal_attrs);
}

rt::Task<Result<EvaluationResult>> CedarEngine::evaluate_request_ref(const std::string& principal,
                                                                     const std::string& action,
                                                                     const std::string& resource,
                                                                     const common::json::Value& context,
                                                                     const common::json::Value& principal_attrs) {
  EvaluationResult result;
  auto done = co_await evaluate_request_into(principal, action, resource, context, principal_attrs, result);
  if (!done) co_return unexpected(std::move(done).error());
  co_return result;
}

rt::Task<Result<void>> CedarEngine::evaluate_request_into(const std::string& principal, const std::string& action,
                                                          const std::string& resource,
                                                          const common::json::Value& context,
                                                          const common::json::Value& principal_attrs,
                                                          EvaluationResult& out) {
  auto g = co_await loaded_->read();
  co_return run_stage(*this, *g, principal, action, resource, context, principal_attrs, out);
}

rt::Task<Result<std::vector<std::string>>> CedarEngine::evaluate_permits_only(std::string principal,
                                                                              std::string action,
                                                                              std::string resource,
                                                                              common::json::Value context,
                                                                              common::json::Value principal_attrs) {
  auto [principal_type, principal_id] = split_entity_ref(principal, "User");
  auto [action_type, action_id] = split_entity_ref(action, "Action");
  auto [resource_type, resource_id] = split_entity_ref(resource, "Resource");

  auto g = co_await loaded_->read();
  if (g->empty()) co_return std::vector<std::string>{};
  const CompiledPolicy* first = first_selected(*g, principal_id, action_id, resource_id, context);
  const EntityTypeViews types = resolve_types_from_profile(first ? &first->profile : nullptr, principal, action,
                                                           resource, principal_type, action_type, resource_type);
  cedar::PolicySet permits;
  for (const auto& policy : g->set.policies()) {
    if (policy->effect() == cedar::Effect::Forbid) continue;
    auto added = permits.add(policy);  // shares the parsed policy, no re-parse
    if (!added) {
      co_return unexpected(msg::permit_only_set(added.error().text()));
    }
  }
  auto answer = decide_over(*this, *g, types, principal_id, action_id, resource_id, context, principal_attrs, permits);
  if (!answer) co_return unexpected(std::move(answer).error());
  CedarDecision decided = std::move(*answer);
  if (decided.decision != Decision::Allow) co_return std::vector<std::string>{};
  co_return std::move(decided.determining_policies);
}

}  // namespace fh::apdp
