// The governance source: whether the governance state of agents is loaded, and the anomaly record
// of each (tenant, agent). The module's service holds none; a service that is given one reads it
// in the prelude, in delegation trust and in the context's agent object.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apdp/subagent_attenuation/sharded_map.h"
#include "common/time.h"
#include "common/uuid.h"
#include "lineage/payloads.h"

namespace fh::apdp {

using AnomalyFeature = lineage::ContributingFeature;

struct AnomalyRecord {
  std::optional<std::string> quarantine_note;
  std::optional<std::string> quarantine_policy_id;
  std::optional<std::vector<AnomalyFeature>> contributing_features;
  common::Uuid tenant_id;
  common::Uuid agent_id;
  double anomaly_score = 0;
  common::UtcDateTime last_anomaly_at;
  common::UtcDateTime quarantined_at;
  bool quarantined = false;
  std::optional<common::Uuid> model_version;
  // Carried over unchanged by every replacement; nothing here reads them.
  std::array<uint8_t, 16> reserved_bytes{};
  uint8_t reserved_code = 4;
};

struct AnomalyKeyHash {
  size_t operator()(const std::pair<common::Uuid, common::Uuid>& key) const {
    std::hash<common::Uuid> h;
    return h(key.first) ^ (h(key.second) * 0x9e3779b97f4a7c15ULL);
  }
};

// Records are replaced whole and never changed in place, so a reader keeps a consistent one.
class AnomalyCache {
 public:
  using Key = std::pair<common::Uuid, common::Uuid>;  // (tenant, agent)

  std::shared_ptr<const AnomalyRecord> get(const common::Uuid& tenant, const common::Uuid& agent) const {
    auto found = records_.get(Key(tenant, agent));
    return found ? *found : nullptr;
  }
  void put(AnomalyRecord record) {
    Key key(record.tenant_id, record.agent_id);
    records_.insert_or_assign(key, std::make_shared<const AnomalyRecord>(std::move(record)));
  }

 private:
  ShardedMap<Key, std::shared_ptr<const AnomalyRecord>, AnomalyKeyHash> records_;
};

struct GovernanceSource {
  bool ready = false;  // set once the governance state has been established
  std::shared_ptr<AnomalyCache> anomaly_cache = std::make_shared<AnomalyCache>();

  // Marks the agent quarantined with `note` and `policy_id`. False (nothing written) while the
  // source is not ready; true when the agent is now marked, including an agent already marked,
  // whose first note, policy and time are kept.
  bool mark_quarantined(const common::Uuid& tenant, const common::Uuid& agent, std::string note,
                        std::string policy_id) const;
};

}  // namespace fh::apdp
