// The enforcement-effect dispatcher: after a Cedar Deny it carries out the side effects that the
// determining forbids declare and picks the one effect that governs the answer. Fail-closed: a
// Deny is lifted only when every determining forbid can be (observe, or attenuate whose
// narrowing took hold), none asks for containment or approval, and the permits alone grant.
#include <algorithm>
#include <string>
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

bool has_effect(const PolicyEvaluation& e, EnforcementEffect effect) {
  return e.enforcement_effect && *e.enforcement_effect == effect;
}

bool has_applicable_entry(const std::vector<PolicyEvaluation>& entries, std::string_view id) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const PolicyEvaluation& e) { return e.applicable && e.policy_id == id; });
}

// The determining forbids with `effect`, in entry order.
std::vector<const PolicyEvaluation*> forbids_with(const std::vector<PolicyEvaluation>& entries,
                                                  EnforcementEffect effect) {
  std::vector<const PolicyEvaluation*> out;
  for (const PolicyEvaluation& e : entries) {
    if (is_determining_forbid(e) && has_effect(e, effect)) out.push_back(&e);
  }
  return out;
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
                                                   EnforcementEffect effect, lineage::LineageEventKind kind,
                                                   std::string_view source, std::string_view reason_format) {
  std::vector<EffectRecord> records;
  const std::vector<const PolicyEvaluation*> forbids = forbids_with(in.entries, effect);
  for (const PolicyEvaluation* f : forbids) {
    std::string reason = fmt::format(fmt::runtime(reason_format), f->policy_id);
    co_await publish_notice<Payload>(service, in, kind, source, f->policy_id, reason);
    records.push_back(EffectRecord{std::string(f->policy_id), std::move(reason), effect});
  }
  sort_by_policy_id(records);
  co_return records;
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

rt::Task<std::vector<EffectRecord>> AuthzService::apply_escalate(const EffectInputs& in) {
  return record_notices<lineage::GovernanceEscalationRaised>(
      *this, in, EnforcementEffect::Escalate, lineage::LineageEventKind::GovernanceEscalationRaised,
      "fh-apdp.authz.escalate", "Agent action escalated to SOC/HITL by policy {} (enforcement_effect=escalate)");
}

rt::Task<std::vector<EffectRecord>> AuthzService::apply_observe(const EffectInputs& in) {
  return record_notices<lineage::GovernancePolicyObserved>(
      *this, in, EnforcementEffect::Observe, lineage::LineageEventKind::GovernancePolicyObserved,
      "fh-apdp.authz.observe", "Agent action observed (monitor mode) by policy {} (enforcement_effect=observe)");
}

rt::Task<EnforcementOutcome> AuthzService::apply_enforcement_effects(const EffectInputs& in) {
  EnforcementOutcome out;
  out.escalations = co_await apply_escalate(in);
  out.observations = co_await apply_observe(in);

  // The permit-only check runs for the observe and attenuate forbids, whatever else determines.
  std::vector<DowngradeCandidate> candidates;
  for (const PolicyEvaluation& e : in.entries) {
    if (is_determining_forbid(e) &&
        (has_effect(e, EnforcementEffect::Observe) || has_effect(e, EnforcementEffect::Attenuate))) {
      candidates.push_back(DowngradeCandidate{std::string(e.policy_id), *e.enforcement_effect});
    }
  }
  if (!candidates.empty()) {
    auto checked = co_await check_downgrade(std::move(candidates), in);
    if (checked) {
      out.granting_permits = std::move(*checked);
    } else {
      out.refusal = std::move(checked.error());
    }
  }

  std::unordered_set<std::string_view> failed_attenuations;
  if (!out.refusal) {
    out.attenuations = co_await apply_attenuate(in);
    for (const AttenuationOutcome& a : out.attenuations) {
      if (!a.applied) failed_attenuations.insert(a.policy_id);
    }
  }

  std::vector<const PolicyEvaluation*> forbids;
  for (const PolicyEvaluation& e : in.entries) {
    if (is_determining_forbid(e)) forbids.push_back(&e);
  }
  sort_by_policy_id(forbids);

  // Only observe, require_approval and applied attenuate forbids leave room for anything but
  // the Deny.
  bool stands = std::any_of(forbids.begin(), forbids.end(), [&](const PolicyEvaluation* f) {
    if (!f->enforcement_effect) return true;
    switch (*f->enforcement_effect) {
      case EnforcementEffect::Observe:
      case EnforcementEffect::RequireApproval: return false;
      case EnforcementEffect::Attenuate: return failed_attenuations.contains(f->policy_id);
      default: return true;
    }
  });
  // A policy that determined the Deny without an entry (the pre-selection passed it over) is a
  // reason the effects cannot see, so nothing may lift or gate the Deny.
  stands = stands || std::any_of(in.determining_policies.begin(), in.determining_policies.end(),
                                 [&](const std::string& id) { return !has_applicable_entry(in.entries, id); });

  // The most severe containment wins; on a tie the smallest id (the list is sorted).
  const PolicyEvaluation* contained = nullptr;
  for (const PolicyEvaluation* f : forbids) {
    if (!f->enforcement_effect || severity(*f->enforcement_effect) == 0) continue;
    if (contained == nullptr || severity(*f->enforcement_effect) > severity(*contained->enforcement_effect)) {
      contained = f;
    }
  }
  if (contained != nullptr) {
    out.containment = co_await apply_containment(std::string(contained->policy_id), *contained->enforcement_effect, in);
    co_return out;
  }
  if (stands) co_return out;

  for (const PolicyEvaluation* f : forbids) {
    if (has_effect(*f, EnforcementEffect::RequireApproval)) {
      out.approval_gate = EffectRecord{
          std::string(f->policy_id),
          fmt::format("Action gated for human approval by policy {} (enforcement_effect=require_approval)",
                      f->policy_id),
          EnforcementEffect::RequireApproval};
      co_return out;
    }
  }
  if (out.refusal || !in.downgrade_permitted) co_return out;

  for (const PolicyEvaluation* f : forbids) {
    if (has_effect(*f, EnforcementEffect::Attenuate) && !failed_attenuations.contains(f->policy_id)) {
      out.downgrade = EffectRecord{
          std::string(f->policy_id),
          fmt::format("Cedar Deny downgraded to Allow (run scope narrowed) by policy {} (enforcement_effect=attenuate)",
                      f->policy_id),
          EnforcementEffect::Attenuate};
      co_return out;
    }
  }
  for (const PolicyEvaluation* f : forbids) {
    if (has_effect(*f, EnforcementEffect::Observe) || has_effect(*f, EnforcementEffect::Attenuate)) {
      out.downgrade = EffectRecord{
          std::string(f->policy_id),
          fmt::format("Cedar Deny downgraded to Allow (monitor mode) by policy {} (enforcement_effect=observe)",
                      f->policy_id),
          *f->enforcement_effect};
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
