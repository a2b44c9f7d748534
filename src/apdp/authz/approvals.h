// The approval queue: approval requests that gate a request on a human decision, bound to the
// request they were made for by a fingerprint and usable once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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

// Nothing in this system approves a request, so queued requests would pile up for the life of the
// service; the queue keeps the newest within both bounds instead.
constexpr size_t APPROVAL_QUEUE_CAPACITY = 4096;
constexpr size_t APPROVAL_QUEUE_BYTE_BUDGET = size_t{32} << 20;

// The queued requests by id, with the ids in the order queued. Past the count or the byte budget,
// the requests queued first are dropped whole, until both hold again. An entry's bytes are an
// estimate of what it owns (its texts, its intent, its share of the map and the order), taken
// when it is queued. A single entry above the whole budget is still kept, alone: the newest
// request is never the one dropped, so the queue holds at most the budget or one entry.
class ApprovalEntries {
 public:
  explicit ApprovalEntries(size_t capacity = APPROVAL_QUEUE_CAPACITY,
                           size_t byte_budget = APPROVAL_QUEUE_BYTE_BUDGET);

  // The entry under `id`, or nullptr. The pointer lives until the next insert.
  ApprovalRequest* find(const std::string& id);
  const ApprovalRequest* find(const std::string& id) const;
  bool contains(const std::string& id) const { return find(id) != nullptr; }
  // The entry under `id`; throws std::out_of_range when there is none.
  ApprovalRequest& at(const std::string& id);

  // Queues the entry under its id, then drops the oldest entries beyond the bounds. An entry
  // replacing one under the same id keeps that one's place in the order.
  void insert(ApprovalRequest entry);

  size_t size() const { return by_id_.size(); }
  // The estimated bytes of the entries held.
  size_t bytes() const { return bytes_; }

 private:
  struct Held {
    ApprovalRequest request;
    size_t bytes = 0;
  };
  void evict_beyond_bounds();

  size_t capacity_;
  size_t byte_budget_;
  std::unordered_map<std::string, Held> by_id_;
  std::deque<std::string> order_;  // ids, first queued first
  size_t bytes_ = 0;
};

// Both operations take the write lock once and hold no other lock.
class ApprovalQueue {
 public:
  explicit ApprovalQueue(size_t capacity = APPROVAL_QUEUE_CAPACITY, size_t byte_budget = APPROVAL_QUEUE_BYTE_BUDGET)
      : requests(capacity, byte_budget) {}

  // A copy of the entry under `token` when it is Approved, unconsumed and made for this
  // fingerprint; the entry is marked consumed under the same hold of the lock, so an approval
  // admits one request only. Otherwise none, and nothing changes.
  rt::Task<std::optional<ApprovalRequest>> lookup_approval(std::string token, std::string fingerprint);

  // Queues a new Pending request under a fresh "appr_{uuid}" id and returns the id.
  rt::Task<std::string> create_request(std::string principal, std::string action, std::string resource,
                                       std::string reason, std::string fingerprint,
                                       std::optional<std::string> execution_id,
                                       std::optional<std::string> session_id, common::json::Value intent);

  // The entries. Public so that an approving operation outside this system (and tests) can set
  // an entry's status; an approved entry stays usable until it is used or dropped.
  rt::RwLock<ApprovalEntries> requests;
};

}  // namespace fh::apdp
