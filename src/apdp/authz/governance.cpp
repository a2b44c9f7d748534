#include "apdp/authz/governance.h"

#include <utility>

namespace fh::apdp {

std::shared_ptr<const AnomalyRecord> AnomalyCache::get(const AnomalyKey& key) const {
  return records_.get(key).value_or(nullptr);
}

void AnomalyCache::put(const AnomalyKey& key, AnomalyRecord record) {
  records_.insert_or_assign(key, std::make_shared<const AnomalyRecord>(std::move(record)));
}

bool GovernanceSource::mark_quarantined(const AnomalyKey& key, std::string note, std::string policy_id) const {
  if (!ready) return false;
  std::shared_ptr<const AnomalyRecord> current = anomaly_cache->get(key);
  if (current && current->quarantined) return true;
  AnomalyRecord next;
  if (current) {
    next = *current;
  } else {
    next.tenant_id = key.tenant;
    next.agent_id = key.agent;
    next.last_anomaly_at = common::UtcDateTime::now();
  }
  next.quarantined = true;
  next.quarantine_note = std::move(note);
  next.quarantine_policy_id = std::move(policy_id);
  next.quarantined_at = common::UtcDateTime::now();
  anomaly_cache->put(key, std::move(next));
  return true;
}

}  // namespace fh::apdp
