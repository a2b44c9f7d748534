// The governance source: whether the governance state of agents has been loaded, and the anomaly
// records of agents by (tenant, agent), which the quarantine effect marks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apdp/subagent_attenuation/sharded_map.h"
#include "common/time.h"
#include "common/uuid.h"

namespace fh::apdp {

struct AnomalyFeature {
  std::string name;
  double value = 0;
  double baseline_median = 0;
  double baseline_p95 = 0;
  double contribution = 0;
  friend bool operator==(const AnomalyFeature&, const AnomalyFeature&) = default;
};

// One agent's anomaly state. Records are shared and immutable: a change replaces the record.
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

struct AnomalyKey {
  common::Uuid tenant;
  common::Uuid agent;
  friend bool operator==(const AnomalyKey&, const AnomalyKey&) = default;
};

struct AnomalyKeyHash {
  size_t operator()(const AnomalyKey& k) const {
    const size_t a = std::hash<common::Uuid>{}(k.tenant);
    return a ^ (std::hash<common::Uuid>{}(k.agent) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

class AnomalyCache {
 public:
  std::shared_ptr<const AnomalyRecord> get(const AnomalyKey& key) const;
  void put(const AnomalyKey& key, AnomalyRecord record);

 private:
  ShardedMap<AnomalyKey, std::shared_ptr<const AnomalyRecord>, AnomalyKeyHash> records_;
};

struct GovernanceSource {
  // Clear until the governance state of agents has been loaded: agent requests fail closed.
  bool ready = false;
  std::shared_ptr<AnomalyCache> anomaly_cache = std::make_shared<AnomalyCache>();

  // Marks the agent quarantined with `note` and `policy_id`. False (nothing written) while the
  // source is not ready; true when the agent is now marked, including an agent already marked,
  // whose first note, policy and time are kept.
  bool mark_quarantined(const AnomalyKey& key, std::string note, std::string policy_id) const;
};

}  // namespace fh::apdp
