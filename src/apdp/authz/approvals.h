// The approval queue: approval requests that gate a request on a human decision, bound to the
// request they were made for by a fingerprint and usable once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.h"
#include "common/time.h"
#include "runtime/rwlock.h"
#include "runtime/task.h"

namespace fh::apdp {

enum class ApprovalStatus : uint8_t { Pending = 0, Approved = 1 };

struct ApprovalRequest {
  std::string id;  // "appr_{uuid}", also the queue key
  std::string principal;
  std::string action;
  std::string resource;
  std::string reason;
  std::string request_fingerprint;
  std::optional<std::string> requested_by;
  std::optional<std::string> execution_id;
  std::optional<std::string> session_id;
  common::json::Value intent;  // the intent's JSON form, or null
  common::UtcDateTime created_at;
  bool consumed = false;
  ApprovalStatus status = ApprovalStatus::Pending;
  // Kept for whoever decides a request; nothing here sets or reads them.
  std::optional<std::string> decided_by;
  std::optional<std::string> decision_note;
  std::optional<common::UtcDateTime> decided_at;
};

// The 64 lower-case hex characters of the SHA-256 of principal, action, resource, objective and
// tenant, each as its byte length (u64, little-endian) followed by its bytes. An absent field
// hashes like an empty one.
std::string request_fingerprint(std::string_view principal, std::string_view action, std::string_view resource,
                                std::optional<std::string_view> objective, std::optional<std::string_view> tenant);

// In memory for the service's lifetime; entries are never removed. Both operations take the write
// lock once and hold no other lock.
class ApprovalQueue {
 public:
  // A copy of the entry under `token` when it is Approved, unconsumed and made for this
  // fingerprint; the entry is marked consumed under the same hold of the lock, so an approval
  // admits one request only. Otherwise none, and nothing changes.
  rt::Task<std::optional<ApprovalRequest>> lookup_approval(std::string token, std::string fingerprint);

  // Queues a new Pending request under a fresh "appr_{uuid}" id and returns the id.
  rt::Task<std::string> create_request(std::string principal, std::string action, std::string resource,
                                       std::string reason, std::string fingerprint,
                                       std::optional<std::string> execution_id,
                                       std::optional<std::string> session_id, common::json::Value intent);

  // The entries by id. Public so that an approving operation outside this system (and tests) can
  // set an entry's status.
  rt::RwLock<std::unordered_map<std::string, ApprovalRequest>> requests;
};

}  // namespace fh::apdp
