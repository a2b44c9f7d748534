// The check behind a monitor-mode downgrade: a Deny may become an Allow only when the permits
// alone grant the request, so that the observe or attenuate forbid is its sole reason. The
// granting permits are handed back to stand for the Allow with their obligations.
#include <utility>

#include <fmt/format.h>

#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"

namespace fh::apdp {

rt::Task<common::Expected<std::vector<std::string>, DowngradeRefusal>> AuthzService::check_downgrade(
    std::vector<DowngradeCandidate> candidates, const EffectInputs& in) {
  sort_by_policy_id(candidates);
  // An attenuate forbid is the one named, when there is one.
  auto tested = std::find_if(candidates.begin(), candidates.end(),
                             [](const DowngradeCandidate& c) { return c.effect == EnforcementEffect::Attenuate; });
  if (tested == candidates.end()) tested = candidates.begin();
  DowngradeCandidate forbid = std::move(*tested);

  auto permits = co_await cedar_->evaluate_permits_only(in.request.principal, in.request.action, in.request.resource,
                                                        in.context, in.principal_attributes);
  if (!permits) {
    co_return common::unexpected(DowngradeRefusal{
        forbid.policy_id,
        fmt::format("the permits that would have allowed could not be determined ({}), so their obligations "
                    "cannot be attached; downgrade to Allow by policy {} refused (fail-closed)",
                    permits.error().message(), forbid.policy_id),
        REFUSAL_PERMITS_UNDETERMINED, forbid.effect});
  }
  if (permits->empty()) {
    co_return common::unexpected(DowngradeRefusal{
        forbid.policy_id,
        fmt::format("no permit grants this request, so policy {} is not the sole reason for the Cedar Deny; "
                    "downgrade to Allow refused (fail-closed)",
                    forbid.policy_id),
        REFUSAL_NO_GRANTING_PERMIT, forbid.effect});
  }
  co_return std::move(*permits);
}

}  // namespace fh::apdp
