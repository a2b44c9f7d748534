// CompiledPolicy: one loaded policy as a request reads it. Everything that depends only on the
// policy is worked out once, when it is loaded: the parsed form, the profile, how each scope
// matches a request, and the ready-to-copy text of its details entry. Entries are immutable and
// shared; LoadedPolicies keeps them in selection order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apdp/error/result.h"
#include "apdp/models/decision.h"
#include "apdp/models/policy.h"
#include "apdp/policy/policy_profile.h"
#include "cedar/cedar.h"
#include "common/json.h"
#include "common/text.h"

namespace fh::apdp {

// How a profile's scope references for one role test a request value, decided once from the
// references (the rule of matches_scope_refs): `always` when there are none or one contains "."
// or " in "; otherwise the value must equal one of `ids`, the trimmed ids of the two-piece
// User, Group and Role references.
struct ScopeMatch {
  bool always = true;
  std::vector<std::string> ids;

  static ScopeMatch classify(const std::vector<std::string>& refs);
  bool matches(std::string_view value) const {
    if (always) return true;
    for (const std::string& id : ids) {
      if (id == value) return true;
    }
    return false;
  }
};

// The prepared text of a policy's details entry (CompiledPolicy::text, or its copy among the
// loaded policies' texts) with where its parts end, and the effect and obligations it writes.
struct PreparedText {
  const char* data = nullptr;  // nullptr for a policy that is not loaded
  uint32_t head_size = 0;
  uint32_t effect_size = 0;
  uint32_t id_json_size = 0;
  uint32_t size = 0;
  std::optional<EnforcementEffect> effect;
  const Obligations* obligations = nullptr;

  std::string_view whole() const { return {data, size}; }
  std::string_view head() const { return {data, head_size}; }
  std::string_view effect_text() const { return {data + head_size, effect_size}; }
  std::string_view obligations_text() const { return {data + head_size + effect_size, size - head_size - effect_size}; }
  // The id as a JSON string, as the head holds it.
  std::string_view id_json() const { return {data + ID_JSON_AT, id_json_size}; }
  static constexpr size_t ID_JSON_AT = std::string_view("{\"policy_id\":").size();
};

// Fields in the order a request reads them (selection, then the details entry and its text), so
// that the walk over many policies mostly touches each entry's first cache line and its one text.
struct CompiledPolicy {
  CompiledPolicy() = default;
  // Views below point into the entry itself: it stays where it was made.
  CompiledPolicy(const CompiledPolicy&) = delete;
  CompiledPolicy& operator=(const CompiledPolicy&) = delete;

  // Every request selects it: no scope reference narrows it and the context rule does not apply.
  bool selects_everything = true;
  // The context rule of selection does not apply (a forbid, or no context attribute read).
  bool context_free = true;
  // What the profile declares, at hand: the effect, and the obligations (nullptr when none).
  std::optional<EnforcementEffect> effect_declared;
  const Obligations* obligations_declared = nullptr;
  std::string_view id_text;  // record.id
  // The written parts of its details entry around the per-request fields, one after another:
  // {"policy_id":..,"policy_name":.., then the ,"enforcement_effect":.. member or nothing, then
  // the ,"obligations":.. member or nothing.
  std::string text;
  uint32_t head_size = 0;
  uint32_t effect_size = 0;
  uint32_t id_json_size = 0;

  // `text` and its parts, as a request's details entry carries them.
  PreparedText prepared() const;

  ScopeMatch principal;
  ScopeMatch action;
  ScopeMatch resource;
  Policy record;
  PolicyProfile profile;
  std::shared_ptr<const cedar::Policy> parsed;

  // Parses, analyses and prepares `record`. Refuses what add_policy refuses, with its messages.
  static Result<std::shared_ptr<const CompiledPolicy>> compile(Policy record);

  const std::string& id() const { return record.id; }
  // Whether pre-selection keeps this policy for these values and context.
  bool selects(std::string_view principal_value, std::string_view action_value, std::string_view resource_value,
               const common::json::Value& context) const;
  // Whether each role's scope references let its value through.
  bool scopes_match(std::string_view principal_value, std::string_view action_value,
                    std::string_view resource_value) const {
    return principal.matches(principal_value) && action.matches(action_value) && resource.matches(resource_value);
  }
};

// Selection order: complexity ascending, then id in byte order.
struct SelectionOrder {
  bool operator()(const CompiledPolicy* a, const CompiledPolicy* b) const {
    if (a->profile.complexity != b->profile.complexity) return a->profile.complexity < b->profile.complexity;
    return a->id() < b->id();
  }
};

// The loaded policies: the entries by id, the same entries in selection order (kept sorted as
// they are added, so a request never sorts), and the Cedar set that evaluation walks.
//
// Requests walk the selection order as a flat array, which is copied from the sorted set on the
// first walk after a change: a load stays logarithmic, and a walk reads contiguous memory.
class LoadedPolicies {
 public:
  // What the selection walk and a details entry read of one policy, copied out of it so that a
  // walk over many policies reads one contiguous array instead of chasing each entry.
  struct Selectable {
    const CompiledPolicy* policy;
    std::string_view id;  // policy->id_text
    const Obligations* obligations;  // policy->obligations_declared
    // The context attributes that the context rule asks for (policy->profile.context_attributes).
    std::span<const std::string> context_attributes;
    std::optional<EnforcementEffect> effect;  // policy->effect_declared
    bool selects_everything;  // policy->selects_everything
    bool context_free;  // policy->context_free
    // No scope reference narrows the selection: the policy itself need not be read.
    bool scopes_always;
    // policy->prepared(), its text among the loaded policies' texts (see texts()).
    PreparedText text;

    // The fields of `p` under `id`; for nullptr (an id that is not loaded) none but the id.
    static Selectable of(const CompiledPolicy* p, std::string_view id);
    // CompiledPolicy::selects.
    bool selects(std::string_view principal_value, std::string_view action_value, std::string_view resource_value,
                 const common::json::Value& context) const;
  };

  // Read freely; changed only through insert and erase (and the set through its own add/remove).
  std::unordered_map<std::string, std::shared_ptr<const CompiledPolicy>, common::TextHash, std::equal_to<>> by_id;
  std::set<const CompiledPolicy*, SelectionOrder> order;
  cedar::PolicySet set;

  // nullptr when not loaded.
  const CompiledPolicy* find(std::string_view id) const;
  size_t size() const { return by_id.size(); }
  bool empty() const { return by_id.empty(); }

  // Adds an entry whose id is not loaded yet (the set has accepted its parsed form). Changes
  // nothing when it throws.
  void insert(std::shared_ptr<const CompiledPolicy> entry);
  // Takes the entry with this id out of the index and the order (not out of the set).
  void erase(std::string_view id);
  // Takes the id out of the set, the index and the order; allocates nothing.
  void unload(std::string_view id);
  // The entries in selection order. Refreshes the flat copy when stale, which only the owner's
  // one thread does, between guards' awaits; valid until the next change.
  const std::vector<const CompiledPolicy*>& in_order() const;
  // The same order as Selectable entries; refreshed and valid like in_order().
  const std::vector<Selectable>& selection() const;
  // The prepared texts of the policies, one after another in selection order, so that writing the
  // details of many policies reads memory in order. Selectable::text points into it; holding the
  // block keeps those texts valid after the loaded policies change.
  const std::shared_ptr<const std::string>& texts() const;

 private:
  void refresh() const;

  mutable std::vector<const CompiledPolicy*> flat_;
  mutable std::vector<Selectable> selection_;
  mutable std::shared_ptr<const std::string> texts_;
  mutable bool flat_stale_ = false;
};

}  // namespace fh::apdp
