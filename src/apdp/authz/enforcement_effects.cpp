// The enforcement-effect dispatcher: after a Cedar Deny it carries out the side effects that the
// forbids behind it declare and picks the one effect that governs the answer. It counts the
// determining forbids and the forbids whose evaluation raised an error, each as it declares,
// whether the details list it or not. Fail-closed: a Deny is lifted only when every counted
// forbid can be (observe, or attenuate whose narrowing took hold, and listed in the details),
// none asks for containment or approval, and the permits alone grant.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"
#include "apdp/authz/agent_resolution.h"
#include "common/json_writer.h"

namespace fh::apdp {

namespace {

using common::json::Array;
using common::json::Object;
using common::json::Value;

constexpr size_t MAX_NOTICE_REASON_BYTES = 2048;

bool is_determining_forbid(const PolicyEvaluation& e) { return e.applicable && e.decision == Decision::Deny; }

bool is_containment(std::optional<EnforcementEffect> effect) { return effect && severity(*effect) != 0; }

// Whether the forbid keeps the Deny whatever the others do: no effect, an escalation, a
// containment, or anything but an approval gate without a details entry. An attenuate forbid
// with an entry keeps it only when its narrowing fails, which the attenuate step tells.
bool stands_by_declaration(const CountedForbid& f) {
  if (!f.effect) return true;
  switch (*f.effect) {
    case EnforcementEffect::RequireApproval: return false;
    case EnforcementEffect::Observe:
    case EnforcementEffect::Attenuate: return !f.listed;
    default: return true;
  }
}

// The governance notice of one escalate or observe forbid: published only for a resolved agent
// and a reason of 1 to 2048 bytes.
template <class Payload>
rt::Task<void> publish_notice(AuthzService& service, const EffectInputs& in, lineage::LineageEventKind kind,
                              std::string_view source, std::string_view policy_id, const std::string& reason) {
  auto agent = co_await service.agent_from_context(in.context, in.request.principal);
  if (!agent) co_return;
  lineage::GovernanceNotice notice{agent->first.to_string(), agent->second.to_string(), std::string(policy_id), reason};
  if (notice.tenant_id.empty() || notice.agent_id.empty() || policy_id.empty() || reason.empty() ||
      reason.size() > MAX_NOTICE_REASON_BYTES) {
    co_return;
  }
  auto event = lineage::LineageEvent::create(kind, in.execution_id, effect_agent_text(in.request.principal));
  static_cast<lineage::GovernanceNotice&>(std::get<Payload>(event.payload.value)) = std::move(notice);
  fill_effect_envelope(event, in, agent->first, source);
  co_await service.publish_lineage_event(std::move(event));
}

// One record per forbid with `effect`, each with its notice event, sorted by policy id.
template <class Payload>
rt::Task<std::vector<EffectRecord>> record_notices(AuthzService& service, const EffectInputs& in,
                                                   std::vector<const CountedForbid*> forbids, EnforcementEffect effect,
                                                   lineage::LineageEventKind kind, std::string_view source,
                                                   std::string_view reason_format) {
  std::vector<EffectRecord> records;
  records.reserve(forbids.size());
  for (const CountedForbid* f : forbids) {
    std::string reason = fmt::format(fmt::runtime(reason_format), f->policy_id);
    co_await publish_notice<Payload>(service, in, kind, source, f->policy_id, reason);
    records.push_back(EffectRecord{std::string(f->policy_id), std::move(reason), effect});
  }
  sort_by_policy_id(records);
  co_return records;
}

// The forbids with `effect`, in their order; only those with a details entry when `listed_only`.
std::vector<const CountedForbid*> forbids_with(const std::vector<CountedForbid>& forbids, EnforcementEffect effect,
                                               bool listed_only) {
  std::vector<const CountedForbid*> out;
  for (const CountedForbid& f : forbids) {
    if (f.effect == effect && (f.listed || !listed_only)) out.push_back(&f);
  }
  return out;
}

}  // namespace

uint8_t severity(EnforcementEffect effect) {
  switch (effect) {
    case EnforcementEffect::Terminate: return 1;
    case EnforcementEffect::Quarantine: return 2;
    case EnforcementEffect::SeverSubtree: return 3;
    case EnforcementEffect::Revoke: return 4;
    default: return 0;
  }
}

std::string effect_agent_text(std::string_view principal) {
  return std::string(agent_id_of_principal(principal).value_or(principal));
}

void fill_effect_envelope(lineage::LineageEvent& event, const EffectInputs& in, const common::Uuid& tenant,
                          std::string_view source) {
  event.id = lineage::new_event_id();
  event.tenant_ref = tenant.to_string();
  event.session_id = in.request.session_id;
  event.parent_execution_id = in.request.parent_execution_id;
  if (const Value* root = in.context.find("root_execution_id"); root && root->is_string()) {
    event.root_execution_id = root->as_string();
  }
  Object labels;
  labels.push_back("source", std::string(source));
  event.metadata = std::move(labels);
}

rt::Task<std::vector<CountedForbid>> AuthzService::counted_forbids(const EffectInputs& in) {
  std::vector<CountedForbid> out;
  for (const PolicyEvaluation& e : in.entries) {
    if (is_determining_forbid(e)) out.push_back(CountedForbid{e.policy_id, e.enforcement_effect, e.policy, true});
  }
  if (in.errored_forbids.empty() && in.determining_policies.size() == out.size()) co_return out;

  // The entries and ids counted so far, so that each further id is looked up once.
  std::unordered_map<std::string_view, const PolicyEvaluation*> entry_of;
  entry_of.reserve(in.entries.size());
  for (const PolicyEvaluation& e : in.entries) entry_of.emplace(e.policy_id, &e);
  std::unordered_set<std::string_view> counted;
  counted.reserve(out.size() + in.determining_policies.size() + in.errored_forbids.size());
  for (const CountedForbid& f : out) counted.insert(f.policy_id);
  auto count = [&](std::string_view id, bool by_error) {
    if (!counted.insert(id).second) return;
    auto entry = entry_of.find(id);
    if (entry == entry_of.end()) {
      out.push_back(CountedForbid{id, std::nullopt, nullptr, false, by_error});
      return;
    }
    // An errored forbid's entry is not applicable, but the details list it. An entry that is not
    // a Deny's is a permit's: Cedar allowed, and intent validation made the Deny.
    const PolicyEvaluation& e = *entry->second;
    if (e.decision == Decision::Deny) {
      out.push_back(CountedForbid{e.policy_id, e.enforcement_effect, e.policy, true, by_error});
    }
  };
  for (const std::string& id : in.determining_policies) count(id, false);
  for (const std::string& id : in.errored_forbids) count(id, true);
  // Those without an entry act as the loaded forbid declares; an id that is not a loaded forbid
  // keeps no effect, and with it the Deny.
  if (std::any_of(out.begin(), out.end(), [](const CountedForbid& f) { return !f.listed; })) {
    auto loaded = co_await loaded_policies();
    for (CountedForbid& f : out) {
      if (f.listed) continue;
      const CompiledPolicy* p = loaded->find(f.policy_id);
      if (p != nullptr && p->profile.is_forbid) {
        f.policy = p;
        f.effect = p->effect_declared;
      }
    }
  }
  co_return out;
}

rt::Task<std::vector<EffectRecord>> AuthzService::apply_escalate(const EffectInputs& in,
                                                                 const std::vector<CountedForbid>& forbids) {
  return record_notices<lineage::GovernanceEscalationRaised>(
      *this, in, forbids_with(forbids, EnforcementEffect::Escalate, false), EnforcementEffect::Escalate,
      lineage::LineageEventKind::GovernanceEscalationRaised, "fh-apdp.authz.escalate",
      "Agent action escalated to SOC/HITL by policy {} (enforcement_effect=escalate)");
}

rt::Task<std::vector<EffectRecord>> AuthzService::apply_observe(const EffectInputs& in,
                                                                const std::vector<CountedForbid>& forbids) {
  return record_notices<lineage::GovernancePolicyObserved>(
      *this, in, forbids_with(forbids, EnforcementEffect::Observe, true), EnforcementEffect::Observe,
      lineage::LineageEventKind::GovernancePolicyObserved, "fh-apdp.authz.observe",
      "Agent action observed (monitor mode) by policy {} (enforcement_effect=observe)");
}

rt::Task<EnforcementOutcome> AuthzService::apply_enforcement_effects(const EffectInputs& in) {
  EnforcementOutcome out;
  std::vector<CountedForbid> forbids = co_await counted_forbids(in);
  out.escalations = co_await apply_escalate(in, forbids);
  out.observations = co_await apply_observe(in, forbids);

  // The permit-only check runs for the observe and attenuate forbids with an entry, whatever
  // else determines.
  std::vector<DowngradeCandidate> candidates;
  for (const CountedForbid& f : forbids) {
    if (f.listed && (f.effect == EnforcementEffect::Observe || f.effect == EnforcementEffect::Attenuate)) {
      candidates.push_back(DowngradeCandidate{std::string(f.policy_id), *f.effect});
    }
  }
  std::optional<DowngradeCandidate> tested;
  if (!candidates.empty()) {
    tested = tested_candidate(candidates);
    auto checked = co_await check_downgrade(std::move(candidates), in);
    if (checked) {
      out.granting_permits = std::move(*checked);
    } else {
      out.refusal = std::move(checked.error());
    }
  }

  sort_by_policy_id(forbids);
  // The most severe containment wins; on a tie the smallest id (the list is sorted).
  const CountedForbid* contained = nullptr;
  for (const CountedForbid& f : forbids) {
    if (!is_containment(f.effect)) continue;
    if (contained == nullptr || severity(*f.effect) > severity(*contained->effect)) contained = &f;
  }

  // Without a containment, a forbid counted only because it errored, and that keeps the Deny by
  // what it declares, refuses the downgrade when no forbid Cedar found determining keeps it.
  if (tested && !out.refusal && contained == nullptr) {
    const auto errored = std::find_if(forbids.begin(), forbids.end(),
                                      [](const CountedForbid& f) { return f.by_error && stands_by_declaration(f); });
    const bool determined = std::any_of(forbids.begin(), forbids.end(),
                                        [](const CountedForbid& f) { return !f.by_error && stands_by_declaration(f); });
    if (errored != forbids.end() && !determined) {
      out.refusal = errored_forbid_refusal(errored->policy_id, std::move(*tested));
      out.granting_permits.clear();
    }
  }

  std::unordered_set<std::string_view> failed_attenuations;
  if (!out.refusal) {
    out.attenuations = co_await apply_attenuate(in, forbids);
    for (const AttenuationOutcome& a : out.attenuations) {
      if (!a.applied) failed_attenuations.insert(a.policy_id);
    }
  }

  // Only observe and require_approval forbids with an entry, and attenuate ones whose narrowing
  // took hold, leave room for anything but the Deny.
  const bool stands = std::any_of(forbids.begin(), forbids.end(), [&](const CountedForbid& f) {
    return stands_by_declaration(f) ||
           (f.effect == EnforcementEffect::Attenuate && failed_attenuations.contains(f.policy_id));
  });

  if (contained != nullptr) {
    out.containment = co_await apply_containment(std::string(contained->policy_id), *contained->effect, in);
    co_return out;
  }
  if (stands) co_return out;

  for (const CountedForbid& f : forbids) {
    if (f.effect == EnforcementEffect::RequireApproval) {
      out.approval_gate = EffectRecord{
          std::string(f.policy_id),
          fmt::format("Action gated for human approval by policy {} (enforcement_effect=require_approval)",
                      f.policy_id),
          EnforcementEffect::RequireApproval};
      co_return out;
    }
  }
  if (out.refusal || !in.downgrade_permitted) co_return out;

  for (const CountedForbid& f : forbids) {
    if (f.effect == EnforcementEffect::Attenuate && !failed_attenuations.contains(f.policy_id)) {
      out.downgrade = EffectRecord{
          std::string(f.policy_id),
          fmt::format("Cedar Deny downgraded to Allow (run scope narrowed) by policy {} (enforcement_effect=attenuate)",
                      f.policy_id),
          EnforcementEffect::Attenuate};
      co_return out;
    }
  }
  for (const CountedForbid& f : forbids) {
    if (f.effect == EnforcementEffect::Observe || f.effect == EnforcementEffect::Attenuate) {
      out.downgrade = EffectRecord{
          std::string(f.policy_id),
          fmt::format("Cedar Deny downgraded to Allow (monitor mode) by policy {} (enforcement_effect=observe)",
                      f.policy_id),
          *f.effect};
      break;
    }
  }
  co_return out;
}

Value quarantine_details_json(const QuarantineDetails& q) {
  Object o;
  o.push_back("reason", q.reason);
  o.push_back("anomaly_score", q.anomaly_score);
  Array features;
  for (const AnomalyFeature& f : q.contributing_features) {
    Object fo;
    fo.push_back("name", f.name);
    fo.push_back("value", f.value);
    fo.push_back("baseline_median", f.baseline_median);
    fo.push_back("baseline_p95", f.baseline_p95);
    fo.push_back("contribution", f.contribution);
    features.push_back(std::move(fo));
  }
  o.push_back("contributing_features", std::move(features));
  o.push_back("model_version", q.model_version ? Value(q.model_version->to_string()) : Value());
  o.push_back("policy_id", q.policy_id);
  return o;
}

namespace {

// {"effect", "class", "policy_id", "reason"} of one escalate or observe record.
Value record_json(const EffectRecord& r, std::string_view cls) {
  Object entry;
  entry.push_back("effect", as_str(r.effect));
  entry.push_back("class", std::string(cls));
  entry.push_back("policy_id", r.policy_id);
  entry.push_back("reason", r.reason);
  return entry;
}

}  // namespace

Value enforcement_details_json(const EnforcementOutcome& outcome) {
  Object o;
  auto set = [&o](std::string key, Value value) { o.insert_or_replace(std::move(key), std::move(value)); };
  auto effect_name = [](EnforcementEffect e) { return Value(as_str(e)); };
  if (const auto& c = outcome.containment) {
    set("effect", effect_name(c->effect));
    set("severity", unsigned{severity(c->effect)});
    set("reason", std::string(c->reason));
    set("lift_required", c->lift_required);
    set("policy_id", c->policy_id);
    if (const auto& s = c->sever) {
      set("severed", s->severed);
      set("descendants_severed", static_cast<unsigned long long>(s->descendants_severed));
      if (s->root_run_handle_id) set("root_run_handle_id", s->root_run_handle_id->to_string());
      if (s->sever_failure) set("sever_failure", std::string(*s->sever_failure));
    }
  }
  if (!outcome.escalations.empty()) {
    Array side;
    Array escalated;
    for (const EffectRecord& r : outcome.escalations) {
      side.push_back(record_json(r, "side_effect"));
      if (r.effect == EnforcementEffect::Escalate) {
        Object e;
        e.push_back("policy_id", r.policy_id);
        e.push_back("reason", r.reason);
        escalated.push_back(std::move(e));
      }
    }
    set("side_effects", std::move(side));
    if (!escalated.empty()) set("escalations", std::move(escalated));
  }
  auto chosen = [&](const EffectRecord& r, std::string_view cls) {
    set("effect", effect_name(r.effect));
    set("class", std::string(cls));
    set("severity", unsigned{severity(r.effect)});
    set("policy_id", r.policy_id);
    set("reason", r.reason);
  };
  if (outcome.approval_gate) chosen(*outcome.approval_gate, "gate");
  if (outcome.downgrade) chosen(*outcome.downgrade, "allow_downgrade");
  if (const auto& r = outcome.refusal) {
    set("effect", effect_name(r->effect));
    set("class", "downgrade_refused");
    set("severity", unsigned{severity(r->effect)});
    set("policy_id", r->policy_id);
    set("reason", std::string(r->code));
    set("detail", r->reason);
  }
  if (!outcome.observations.empty()) {
    Array list;
    for (const EffectRecord& r : outcome.observations) list.push_back(record_json(r, "allow_downgrade"));
    set("observations", std::move(list));
  }
  if (!outcome.attenuations.empty()) {
    Array list;
    for (const AttenuationOutcome& a : outcome.attenuations) {
      Object entry;
      entry.push_back("effect", effect_name(a.effect));
      entry.push_back("class", "allow_downgrade");
      entry.push_back("policy_id", a.policy_id);
      entry.push_back("reason", a.message);
      entry.push_back("narrowed", a.applied);
      entry.push_back("descendants_affected", static_cast<unsigned long long>(a.descendants));
      list.push_back(std::move(entry));
    }
    set("attenuations", std::move(list));
  }
  return o;
}

namespace {

template <class Obj>
void effect_details(Obj& w, const EnforcementOutcome& outcome, const std::optional<std::string>& approval_request_id) {
  if (outcome.containment && outcome.containment->quarantine) {
    w.value("quarantine", quarantine_details_json(*outcome.containment->quarantine));
  }
  if (approval_request_id) {
    w.boolean("escalation_required", true);
    w.string("approval_request_id", *approval_request_id);
  }
  if (!outcome.empty()) w.value("enforcement", enforcement_details_json(outcome));
}

}  // namespace

void write_effect_details(common::json::ObjectWriter& w, const EnforcementOutcome& outcome,
                          const std::optional<std::string>& approval_request_id) {
  effect_details(w, outcome, approval_request_id);
}

void write_effect_details(common::json::ObjectBuilder& w, const EnforcementOutcome& outcome,
                          const std::optional<std::string>& approval_request_id) {
  effect_details(w, outcome, approval_request_id);
}

}  // namespace fh::apdp
