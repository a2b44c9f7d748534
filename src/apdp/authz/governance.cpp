#include "apdp/authz/governance.h"

#include <utility>

namespace fh::apdp {

bool GovernanceSource::mark_quarantined(const common::Uuid& tenant, const common::Uuid& agent, std::string note,
                                        std::string policy_id) const {
  if (!ready) return false;
  std::shared_ptr<const AnomalyRecord> current = anomaly_cache->get(tenant, agent);
  if (current && current->quarantined) return true;
  AnomalyRecord next;
  if (current) {
    next = *current;
  } else {
    next.tenant_id = tenant;
    next.agent_id = agent;
    next.last_anomaly_at = common::UtcDateTime::now();
  }
  next.quarantined = true;
  next.quarantine_note = std::move(note);
  next.quarantine_policy_id = std::move(policy_id);
  next.quarantined_at = common::UtcDateTime::now();
  anomaly_cache->put(std::move(next));
  return true;
}

}  // namespace fh::apdp
