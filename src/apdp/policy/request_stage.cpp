// The Cedar stage of a request and its per-policy details.
#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <unordered_set>

#include "apdp/policy/cedar_engine.h"
#include "apdp/policy/messages.h"
#include "apdp/policy/preselection.h"

namespace fh::apdp {
namespace {

// Fills a new details entry for the policy `id` with profile `profile` (nullptr when it has none).
// Obligations are copied only when `with_obligations` (they are kept only on the applicable
// entries of an Allow).
void fill_entry(PolicyEvaluation& e, const CedarEngine::PolicyMap& records, const PolicyProfile* profile,
                const std::string& id, const std::string& decision, std::string_view reason, uint64_t time_ms,
                bool applicable, bool with_obligations) {
  e.policy_id = id;
  if (auto r = records.find(id); r != records.end()) e.policy_name = r->second.name;
  e.applicable = applicable;
  e.decision = decision;
  e.reason = reason;
  e.evaluation_time_ms = time_ms;
  if (profile) {
    e.enforcement_effect = profile->enforcement_effect;
    e.attenuation = profile->attenuation;
    if (with_obligations) e.obligations = profile->obligations;
  }
}

PolicyEvaluation entry_for(const CedarEngine::PolicyMap& records, const CedarEngine::ProfileMap& profiles,
                           const std::string& id, const std::string& decision, std::string_view reason,
                           uint64_t time_ms, bool applicable, bool with_obligations) {
  auto p = profiles.find(id);
  PolicyEvaluation e;
  fill_entry(e, records, p == profiles.end() ? nullptr : &p->second, id, decision, reason, time_ms, applicable,
             with_obligations);
  return e;
}

// Membership among policy ids: a linear scan while few (the usual determining set), a hash set
// beyond.
class IdSet {
 public:
  explicit IdSet(size_t expected) : many_(expected > FEW) {
    if (many_) set_.reserve(expected);
  }
  explicit IdSet(const std::vector<std::string>& ids) : IdSet(ids.size()) {
    for (const auto& id : ids) insert(id);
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

std::vector<PolicyEvaluation> results_for(const CedarEngine::PolicyMap& records,
                                          const CedarEngine::ProfileMap& profiles, const std::string& decision,
                                          const std::vector<std::string>& ids, uint64_t time_ms) {
  std::vector<PolicyEvaluation> out;
  out.reserve(ids.size());
  uint64_t share = ids.empty() ? 0 : time_ms / ids.size();
  for (const auto& id : ids) {
    out.push_back(entry_for(records, profiles, id, decision, REASON_EVALUATED, share, true, true));
  }
  return out;
}

uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

rt::Task<std::vector<PolicyEvaluation>> CedarEngine::build_policy_results(std::string decision,
                                                                          std::vector<std::string> ids,
                                                                          uint64_t time_ms) {
  auto records = co_await policies->read();
  auto profs = co_await profiles->read();
  co_return results_for(*records, *profs, decision, ids, time_ms);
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
  const auto start = std::chrono::steady_clock::now();
  auto [principal_type, principal_id] = split_entity_ref(principal, "User");
  auto [action_type, action_id] = split_entity_ref(action, "Action");
  auto [resource_type, resource_id] = split_entity_ref(resource, "Resource");

  auto records = co_await policies->read();
  CedarDecision decided{"Deny", {}};
  if (!records->empty()) {
    // The entity types follow the first policy of a selection with the bare ids.
    EntityTypes types;
    {
      auto profs = co_await profiles->read();
      const PolicyProfile* first = first_selected_profile(*profs, principal_id, action_id, resource_id, context);
      types = resolve_types_from_profile(first, principal, action, resource, principal_type, action_type,
                                         resource_type);
    }
    auto set = co_await policy_set->read();
    auto answer = run_authorizer(*schema, types.principal, principal_id, types.action, action_id, types.resource,
                                 resource_id, context, principal_attrs, *set, schema_actions.get());
    if (!answer) co_return unexpected(std::move(answer).error());
    decided = co_await decide(std::move(*answer));
  }
  const uint64_t elapsed_ms = whole_ms_since(start);

  const bool allow = decided.decision == "Allow";
  const auto& determining = decided.determining_policies;
  std::vector<PolicyEvaluation> entries;
  {
    auto profs = co_await profiles->read();
    // The details follow a second selection with the whole references, as the request gives them.
    // Every selected policy gets an entry, applicable when it is among the determining policies.
    const std::vector<const PolicyProfile*> second = selected_profiles(*profs, principal, action, resource, context);
    const IdSet determining_ids(determining);
    entries.reserve(second.size() + (allow ? determining.size() : 0));
    const uint64_t share = second.empty() ? 0 : elapsed_ms / second.size();
    for (const PolicyProfile* p : second) {
      const bool applicable = determining_ids.contains(p->policy_id);
      fill_entry(entries.emplace_back(), *records, p, p->policy_id, decided.decision, REASON_EVALUATED, share,
                 applicable, applicable && allow);
    }
    // On an Allow, determining policies outside the selection are added after them, once each. A
    // determining policy is in the selection exactly when its entry is applicable.
    if (allow) {
      IdSet listed(entries.size() + determining.size());
      for (const auto& e : entries) {
        if (e.applicable) listed.insert(e.policy_id);
      }
      for (const auto& id : determining) {
        if (listed.insert(id)) {
          auto p = profs->find(id);
          fill_entry(entries.emplace_back(), *records, p == profs->end() ? nullptr : &p->second, id,
                     decided.decision, REASON_OUTSIDE_SELECTION, 0, true, true);
        }
      }
    }
  }

  EvaluationResult result;
  result.decision = decided.decision;
  result.policies_evaluated.reserve(entries.size());
  for (const auto& e : entries) result.policies_evaluated.push_back(e.policy_id);
  result.policy_results = std::move(entries);
  result.determining_policies = std::move(decided.determining_policies);
  result.evaluation_time_ms = elapsed_ms;
  result.timestamp = common::UtcDateTime::now();
  co_return result;
}

rt::Task<Result<std::vector<std::string>>> CedarEngine::evaluate_permits_only(std::string principal,
                                                                              std::string action,
                                                                              std::string resource,
                                                                              common::json::Value context,
                                                                              common::json::Value principal_attrs) {
  auto [principal_type, principal_id] = split_entity_ref(principal, "User");
  auto [action_type, action_id] = split_entity_ref(action, "Action");
  auto [resource_type, resource_id] = split_entity_ref(resource, "Resource");

  cedar::PolicySet permits;
  EntityTypes types;
  {
    auto records = co_await policies->read();
    if (records->empty()) co_return std::vector<std::string>{};
    std::vector<std::string> selected;
    {
      auto profs = co_await profiles->read();
      selected = select_from_profiles(*profs, principal_id, action_id, resource_id, context);
    }
    if (selected.empty()) {
      types = EntityTypes{principal_type, action_type, resource_type};
    } else {
      auto profs = co_await profiles->read();
      types = resolve_types_from_profiles(*profs, principal, action, resource, principal_type, action_type,
                                          resource_type, selected);
    }
    auto set = co_await policy_set->read();
    for (const auto& policy : set->policies()) {
      if (policy->effect() == cedar::Effect::Forbid) continue;
      auto added = permits.add(policy);  // shares the parsed policy, no re-parse
      if (!added) {
        co_return unexpected(msg::permit_only_set(added.error()));
      }
    }
  }
  auto answer = run_authorizer(*schema, types.principal, principal_id, types.action, action_id, types.resource,
                               resource_id, context, principal_attrs, permits, schema_actions.get());
  if (!answer) co_return unexpected(std::move(answer).error());
  CedarDecision decided = co_await decide(std::move(*answer));
  if (decided.decision != "Allow") co_return std::vector<std::string>{};
  co_return std::move(decided.determining_policies);
}

}  // namespace fh::apdp
