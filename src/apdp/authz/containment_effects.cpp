// The containment effects: terminate ends the run; sever_subtree invalidates the presented run
// handle's spawn tree; revoke asks for the agent's trust to be revoked and severs its handles;
// quarantine marks the agent in the governance source's anomaly cache. The answer carries the
// effect's label as its decision. Nothing here fails the request: every problem is described in
// the outcome.
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"
#include "apdp/subagent_attenuation/run_handle.h"

namespace fh::apdp {

namespace {

// Upper bound on the severed event's reason; a longer message makes severed_payload_valid reject
// the event, while the sever itself stands.
constexpr size_t MAX_REASON_BYTES = 2048;
// Upper bound on the severed event's failure code.
constexpr size_t MAX_FAILURE_BYTES = 128;

// Builds the outcome and fills in the label and reason code from the effect. Any effect other than
// the first three is labelled Revoke; apply_containment reaches the default only with Revoke.
ContainmentOutcome outcome(std::string policy_id, EnforcementEffect effect, std::string message, bool lift_required) {
  ContainmentOutcome out;
  out.policy_id = std::move(policy_id);
  out.message = std::move(message);
  // Revoke passes true. Quarantine passes whether its mark was written. Terminate and sever pass
  // false.
  out.lift_required = lift_required;
  out.effect = effect;
  switch (effect) {
    case EnforcementEffect::Terminate:
      out.label = "Terminate";
      out.reason = "policy_terminate";
      break;
    case EnforcementEffect::Quarantine:
      out.label = "Quarantine";
      out.reason = "quarantine";
      break;
    case EnforcementEffect::SeverSubtree:
      out.label = "SeverSubtree";
      out.reason = "sever_subtree";
      break;
    default:
      out.label = "Revoke";
      out.reason = "revoke";
      break;
  }
  return out;
}

ContainmentOutcome terminate(std::string policy_id) {
  std::string message = fmt::format("Execution terminated by policy {}", policy_id);
  // Terminate does no I/O: the run ends on the outcome's label alone.
  return outcome(std::move(policy_id), EnforcementEffect::Terminate, std::move(message), false);
}

// The sever of the presented handle's tree, or why it could not be made.
rt::Task<SeverReport> sever_presented(const AuthzService& service, const std::optional<common::Uuid>& target) {
  SeverReport report;
  report.root_run_handle_id = target;
  // The registry is checked before the target, so without a registry the failure is
  // "no_run_handle_store" even when no handle was presented.
  if (!service.run_handles()) {
    report.sever_failure = "no_run_handle_store";
  } else if (!target) {
    report.sever_failure = "no_run_handle_id";
  } else {
    const SeverOutcome done = co_await service.run_handles()->sever_subtree(*target);
    switch (done.tag) {
      case SeverOutcome::Tag::Severed:
        report.severed = true;
        // The count of descendant handles invalidated, kept at full width in the report.
        report.descendants_severed = done.count;
        break;
      case SeverOutcome::Tag::NotFound: report.sever_failure = "run_handle_not_found"; break;
      case SeverOutcome::Tag::LogWriteFailed: report.sever_failure = "invalidation_log_write_failed"; break;
    }
  }
  co_return report;
}

bool severed_payload_valid(const lineage::GovernanceSubtreeSevered& p) {
  if (p.tenant_id.empty() || p.agent_id.empty() || p.policy_id.empty()) return false;
  if (p.reason.empty() || p.reason.size() > MAX_REASON_BYTES) return false;
  if (p.failure && (p.failure->empty() || p.failure->size() > MAX_FAILURE_BYTES)) return false;
  // A severed payload must carry the root handle id and no failure. Otherwise it must carry a
  // failure and a zero count; for example, "run_handle_not_found" with 0 passes.
  if (p.severed) return !p.failure && p.root_run_handle_id.has_value();
  return p.failure.has_value() && p.descendants_severed == 0;
}

rt::Task<ContainmentOutcome> sever_subtree(AuthzService& service, std::string policy_id, const EffectInputs& in) {
  // The sever is attempted before the agent is resolved and does not depend on it.
  SeverReport report = co_await sever_presented(service, in.presented_handle);
  auto agent = co_await service.agent_from_context(in.context, in.request.principal);
  // No conditional expressions with string temporaries in coroutines: some compilers mishandle them.
  std::string message;
  if (report.severed) {
    message = fmt::format("Sub-agent spawn tree severed by policy {} ({} descendant handle(s) invalidated)",
                          policy_id, report.descendants_severed);
  } else {
    message = fmt::format(
        "Sub-agent spawn tree sever requested by policy {} but NOT performed server-side ({}); run denied and kill "
        "signal issued",
        policy_id, *report.sever_failure);
  }
  // When the context names no (tenant, agent) pair, no event is published; the outcome still
  // carries the report.
  if (agent) {
    lineage::GovernanceSubtreeSevered payload;
    payload.tenant_id = agent->first.to_string();
    payload.agent_id = agent->second.to_string();
    payload.policy_id = policy_id;
    if (report.root_run_handle_id) payload.root_run_handle_id = report.root_run_handle_id->to_string();
    payload.severed = report.severed;
    // The event counts in 32 bits; the outcome keeps the exact count.
    payload.descendants_severed = static_cast<uint32_t>(
        std::min<uint64_t>(report.descendants_severed, std::numeric_limits<uint32_t>::max()));
    if (report.sever_failure) payload.failure = std::string(*report.sever_failure);
    payload.reason = message;
    // A payload that breaks these rules is dropped without error; the outcome below still reports
    // the sever.
    if (severed_payload_valid(payload)) {
      auto event = lineage::LineageEvent::subtree_severed(
          in.execution_id, effect_agent_text(in.request.principal), std::move(payload));
      fill_effect_envelope(event, in, agent->first, "fh-apdp.authz.sever_subtree");
      co_await service.publish_lineage_event(std::move(event));
    }
  }
  ContainmentOutcome out = outcome(std::move(policy_id), EnforcementEffect::SeverSubtree, std::move(message), false);
  out.sever = report;
  co_return out;
}

rt::Task<ContainmentOutcome> revoke(AuthzService& service, std::string policy_id, const EffectInputs& in) {
  std::string message = fmt::format("Agent trust revoked by policy {} (enforcement_effect=revoke)", policy_id);
  // The revoke event and the handle sever both need the agent to resolve; the outcome is returned
  // either way.
  if (auto agent = co_await service.agent_from_context(in.context, in.request.principal)) {
    auto event = lineage::LineageEvent::create(lineage::LineageEventKind::AgentTrustRevokeRequested,
                                               in.execution_id, effect_agent_text(in.request.principal));
    // Writes the notice fields through the GovernanceNotice base of the payload alternative
    // created just above.
    static_cast<lineage::GovernanceNotice&>(std::get<lineage::AgentTrustRevokeRequested>(event.payload.value)) =
        lineage::GovernanceNotice{agent->first.to_string(), agent->second.to_string(), policy_id, message};
    fill_effect_envelope(event, in, agent->first, "fh-apdp.authz.revoke");
    co_await service.publish_lineage_event(std::move(event));
    // The handles the agent holds and those it spawned; how many were severed is not reported.
    if (service.run_handles()) (void)co_await service.run_handles()->sever_agent_subtrees(agent->second);
  }
  // Revoke always requires a lift.
  co_return outcome(std::move(policy_id), EnforcementEffect::Revoke, std::move(message), true);
}

rt::Task<ContainmentOutcome> quarantine(AuthzService& service, std::string policy_id, const EffectInputs& in) {
  const GovernanceSource* source = service.governance_source();
  std::shared_ptr<const AnomalyRecord> existing;
  if (source != nullptr) {
    if (auto agent = co_await service.agent_from_context(in.context, in.request.principal)) {
      // The cached anomaly record, keyed by (tenant, agent), supplies the score and features
      // reported below.
      existing = source->anomaly_cache->get(agent->first, agent->second);
    }
  }
  // The agent is resolved again here, whether or not a source exists, for the mark below.
  auto agent = co_await service.agent_from_context(in.context, in.request.principal);
  const double score = existing ? existing->anomaly_score : 0.0;
  // Without a governance source there is no mark to write, and the run still ends here.
  bool marked = true;
  if (source != nullptr) {
    // The mark fails when the agent does not resolve or mark_quarantined returns false.
    marked = agent && source->mark_quarantined(
                          agent->first, agent->second,
                          fmt::format("Cedar policy {} fired forbid (anomaly_score={:.3f})", policy_id, score),
                          policy_id);
  }

  QuarantineDetails details;
  details.reason = fmt::format("Quarantine forbid policy {} fired", policy_id);
  if (existing) {
    // An anomaly record without features contributes an empty list.
    details.contributing_features = existing->contributing_features.value_or(std::vector<AnomalyFeature>{});
    details.model_version = existing->model_version;
  }
  details.policy_id = policy_id;
  details.anomaly_score = score;

  std::string message = fmt::format("Agent quarantined by policy {} (anomaly_score={:.3f})", policy_id, score);
  if (!marked) {
    message +=
        " — run ended, but the DURABLE quarantine mark FAILED: the agent is NOT bagged and there is nothing for an "
        "operator to lift";
  }
  // Lift is required only when a mark was written (or no source needed one); a failed mark leaves
  // nothing to lift.
  ContainmentOutcome out = outcome(std::move(policy_id), EnforcementEffect::Quarantine, std::move(message), marked);
  out.quarantine = std::move(details);
  co_return out;
}

}  // namespace

rt::Task<std::optional<ContainmentOutcome>> AuthzService::apply_containment(std::string policy_id,
                                                                             EnforcementEffect effect,
                                                                             const EffectInputs& in) {
  switch (effect) {
    // Terminate completes without suspending; the other three await their helpers.
    case EnforcementEffect::Terminate: co_return terminate(std::move(policy_id));
    case EnforcementEffect::SeverSubtree: co_return co_await sever_subtree(*this, std::move(policy_id), in);
    case EnforcementEffect::Revoke: co_return co_await revoke(*this, std::move(policy_id), in);
    case EnforcementEffect::Quarantine: co_return co_await quarantine(*this, std::move(policy_id), in);
    default: co_return std::nullopt;
  }
}

}  // namespace fh::apdp
