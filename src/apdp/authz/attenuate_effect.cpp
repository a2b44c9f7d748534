// The attenuate effect: instead of refusing the run outright, a forbid cuts down the tools of the
// run handle that the request presents, the handle's descendants are narrowed to fit, and a
// governance_scope_attenuated event records it. Every problem becomes the outcome's message; a
// policy whose narrowing did not take hold keeps the Deny.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"
#include "apdp/authz/agent_resolution.h"
#include "apdp/subagent_attenuation/run_handle.h"

namespace fh::apdp {

namespace {

// Each outcome's message is the text of the first check that failed for that policy in
// apply_attenuate.
constexpr std::string_view NO_TARGET_SPEC = "attenuate declared without a parseable narrowed-scope target";
constexpr std::string_view NO_HANDLE = "attenuate with no run handle to narrow";
constexpr std::string_view NOT_OWNER = "attenuate principal does not own the presented run handle";
constexpr std::string_view HANDLE_GONE = "attenuate target run handle missing or invalidated";
constexpr std::string_view HANDLE_DISAPPEARED = "attenuate target run handle disappeared";
constexpr std::string_view NOT_STRICT_SUBSET = "attenuate narrowed scope would not be a strict subset";
constexpr std::string_view NO_AUTHORITY_REMOVED =
    "attenuate narrowed scope removes no authority (not a strict subset)";
// Payload limits for the event only. A narrowing beyond them still takes hold but publishes no
// event.
constexpr size_t MAX_REASON_BYTES = 2048;
constexpr size_t MAX_NARROWED_TOOLS = 256;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The handle's tools kept by the policy's target, in the handle's order; repeats stay repeated.
std::vector<std::string> narrowed_tools(const std::vector<std::string>& tools, const AttenuationSpec& spec) {
  // AllowTools keeps the handle's tools that are listed; any other kind keeps those not listed.
  // For example, handle [read, write, exec] with AllowTools [read, exec] gives [read, exec], and
  // the other kind with [write] gives the same.
  const bool keep_listed = spec.kind == AttenuationSpec::Kind::AllowTools;
  std::vector<std::string> out;
  for (const std::string& t : tools) {
    if (contains(spec.tools, t) == keep_listed) out.push_back(t);
  }
  return out;
}

// Any refusal tag not named here maps to HANDLE_DISAPPEARED.
std::string_view refusal_message(AttenuateOutcome::Tag tag) {
  switch (tag) {
    case AttenuateOutcome::Tag::NotOwner: return NOT_OWNER;
    case AttenuateOutcome::Tag::NotSubset: return NOT_STRICT_SUBSET;
    case AttenuateOutcome::Tag::NoAuthorityRemoved: return NO_AUTHORITY_REMOVED;
    default: return HANDLE_DISAPPEARED;
  }
}

// The governance_scope_attenuated event of a narrowing that took hold: only for a resolved agent
// and a payload within its limits.
rt::Task<void> publish_attenuated(AuthzService& service, const EffectInputs& in, const common::Uuid& target,
                                  const AttenuationOutcome& outcome, std::vector<std::string> tools) {
  // Without an agent from the context, no event is published. The pair's first and second fill the
  // payload's tenant and agent ids.
  auto agent = co_await service.agent_from_context(in.context, in.request.principal);
  if (!agent) co_return;
  lineage::GovernanceScopeAttenuated payload{agent->first.to_string(), agent->second.to_string(),
                                             outcome.policy_id,         target.to_string(),
                                             std::move(tools),          outcome.message};
  // A payload with an empty field or one over a limit is dropped silently; the handle has already
  // been narrowed.
  if (payload.tenant_id.empty() || payload.agent_id.empty() || payload.policy_id.empty() ||
      payload.run_handle_id.empty() || payload.reason.empty() || payload.reason.size() > MAX_REASON_BYTES ||
      payload.narrowed_tools.size() > MAX_NARROWED_TOOLS) {
    co_return;
  }
  auto event = lineage::LineageEvent::scope_attenuated(in.execution_id, effect_agent_text(in.request.principal),
                                                       std::move(payload));
  fill_effect_envelope(event, in, agent->first, "fh-apdp.authz.attenuate");
  co_await service.publish_lineage_event(std::move(event));
}

// The narrowing the forbid's policy declares (none without a loaded policy).
const AttenuationSpec& attenuation_of(const CountedForbid& f) {
  // A forbid with no loaded policy reads as declaring no narrowing and ends with NO_TARGET_SPEC.
  static const AttenuationSpec NONE = AttenuationSpec::none();
  return f.policy != nullptr ? f.policy->profile.attenuation : NONE;
}

}  // namespace

rt::Task<std::vector<AttenuationOutcome>> AuthzService::apply_attenuate(const EffectInputs& in,
                                                                        const std::vector<CountedForbid>& forbids) {
  // Only listed forbids with the attenuate effect are selected. Sorting fixes the order in which
  // they narrow the same handle.
  std::vector<const CountedForbid*> selected;
  for (const CountedForbid& f : forbids) {
    if (f.listed && f.effect == EnforcementEffect::Attenuate) selected.push_back(&f);
  }
  sort_by_policy_id(selected);

  const std::optional<common::Uuid>& target = in.presented_handle;
  std::optional<common::Uuid> owner;
  // owner stays unset for a non-agent principal or an id that does not parse as a UUID. Every
  // selected policy with a spec and a handle then fails with NOT_OWNER.
  if (auto id = agent_id_of_principal(in.request.principal)) owner = common::Uuid::parse(*id);

  std::vector<AttenuationOutcome> outcomes;
  outcomes.reserve(selected.size());
  for (const CountedForbid* p : selected) {
    // Each selected forbid gets one outcome. A failing check only sets its message and moves on to
    // the next forbid.
    AttenuationOutcome& o = outcomes.emplace_back();
    o.policy_id = p->policy_id;
    auto fail = [&o](std::string_view message) { o.message = std::string(message); };
    if (attenuation_of(*p).is_none()) {
      fail(NO_TARGET_SPEC);
      continue;
    }
    if (!run_handles_ || !target) {
      fail(NO_HANDLE);
      continue;
    }
    if (!owner) {
      fail(NOT_OWNER);
      continue;
    }
    // The handle state is read again for each policy, so a later policy starts from the scope an
    // earlier one left.
    HandleState state = run_handles_->handle_state(*target);
    const auto* live = std::get_if<HandleLive>(&state);
    if (live == nullptr) {
      fail(HANDLE_GONE);
      continue;
    }
    if (live->handle.agent_id != *owner) {
      fail(NOT_OWNER);
      continue;
    }
    // Only allowed_tools changes; the rest of the handle's scope is carried over as it is.
    GrantedScope narrowed = live->handle.scope;
    narrowed.allowed_tools = narrowed_tools(narrowed.allowed_tools, attenuation_of(*p));
    // Copied for the event before the scope is moved into the registry.
    std::vector<std::string> tools = narrowed.allowed_tools;
    // The registry checks ownership, subset and removed authority against its own state. Its
    // refusal tags become messages through refusal_message.
    AttenuateOutcome done = co_await run_handles_->attenuate(*target, *owner, std::move(narrowed));
    if (done.tag != AttenuateOutcome::Tag::Narrowed) {
      fail(refusal_message(done.tag));
      continue;
    }
    o.message = fmt::format(
        "Run scope narrowed by policy {} (enforcement_effect=attenuate); {} descendant handle(s) "
        "re-narrowed/invalidated",
        o.policy_id, done.count);
    o.descendants = done.count;
    o.applied = true;
    // Publishing happens only after the outcome is marked applied. A skipped event leaves the
    // outcome as it is.
    co_await publish_attenuated(*this, in, *target, o, std::move(tools));
  }
  sort_by_policy_id(outcomes);
  co_return outcomes;
}

}  // namespace fh::apdp
