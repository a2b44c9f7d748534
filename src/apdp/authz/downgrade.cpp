// The check behind a monitor-mode downgrade: a Deny may become an Allow only when the permits
// alone grant the request, so that the observe or attenuate forbid is its sole reason. The
// granting permits are handed back to stand for the Allow with their obligations.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"

namespace fh::apdp {

DowngradeCandidate tested_candidate(std::vector<DowngradeCandidate> candidates) {
  sort_by_policy_id(candidates);
  // An attenuate forbid is the one named, when there is one.
  auto tested = std::find_if(candidates.begin(), candidates.end(),
                             [](const DowngradeCandidate& c) { return c.effect == EnforcementEffect::Attenuate; });
  if (tested == candidates.end()) tested = candidates.begin();
  return std::move(*tested);
}

DowngradeRefusal errored_forbid_refusal(std::string_view errored_id, DowngradeCandidate tested) {
  std::string reason = fmt::format(
      "policy {} raised an error when evaluated and counts as a forbid that applies, so policy {} is not the sole "
      "reason for the Cedar Deny; downgrade to Allow refused (fail-closed)",
      errored_id, tested.policy_id);
  return DowngradeRefusal{std::move(tested.policy_id), std::move(reason), REFUSAL_FORBID_ERRORED, tested.effect};
}

rt::Task<common::Expected<std::vector<std::string>, DowngradeRefusal>> AuthzService::check_downgrade(
    std::vector<DowngradeCandidate> candidates, const EffectInputs& in) {
  DowngradeCandidate forbid = tested_candidate(std::move(candidates));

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
