/*
 * Keeps a bounded queue of single-use approvals. create_request stores a Pending entry under a
 * fresh id and returns it. lookup_approval hands that entry out once, and only when it is Approved
 * and its fingerprint matches the caller's. ApprovalEntries pairs a map by id with a deque of ids
 * in insert order and a running byte estimate, so by_id_, order_ and bytes_ must always change
 * together. request_fingerprint derives the 64-character hex key that ties an approval to one
 * request.
 */
#include "apdp/authz/approvals.h"

#include <openssl/sha.h>

#include <stdexcept>
#include <utility>

#include "common/uuid.h"

namespace fh::apdp {

namespace {

// The 8-byte little-endian length prefix keeps field boundaries unambiguous. For example, "ab"
// becomes 02 00 00 00 00 00 00 00 'a' 'b', so ("ab","c") and ("a","bc") hash differently.
void append_field(std::string& bytes, std::string_view field) {
  uint64_t n = field.size();
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(n >> (8 * i)));
  bytes.append(field);
}

// The heap bytes of a text beyond what its object holds inline.
size_t heap_bytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0; }
size_t heap_bytes(const std::optional<std::string>& s) { return s ? heap_bytes(*s) : 0; }

// What a queued entry costs: the request with its texts and intent, its map node (key, links and
// bucket) and its id in the order.
size_t entry_bytes(const ApprovalRequest& r) {
  // Estimated map node: two link pointers, a cached hash-sized word and the key string.
  constexpr size_t NODE = sizeof(void*) * 2 + sizeof(size_t) + sizeof(std::string);
  // The request object itself, its node, and the id string held in order_.
  size_t n = sizeof(ApprovalRequest) + NODE + sizeof(std::string);
  n += 3 * heap_bytes(r.id);  // the entry's, the map key's and the order's copies
  for (const std::string* s : {&r.principal, &r.action, &r.resource, &r.reason, &r.request_fingerprint}) {
    n += heap_bytes(*s);
  }
  for (const std::optional<std::string>* s :
       {&r.requested_by, &r.execution_id, &r.session_id, &r.decided_by, &r.decision_note}) {
    n += heap_bytes(*s);
  }
  // The intent's JSON size is added as common::json::footprint reports it.
  return n + common::json::footprint(r.intent);
}

}  // namespace

ApprovalEntries::ApprovalEntries(size_t capacity, size_t byte_budget)
    : capacity_(capacity), byte_budget_(byte_budget) {}

ApprovalRequest* ApprovalEntries::find(const std::string& id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second.request;
}

const ApprovalRequest* ApprovalEntries::find(const std::string& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second.request;
}

ApprovalRequest& ApprovalEntries::at(const std::string& id) {
  ApprovalRequest* found = find(id);
  if (found == nullptr) throw std::out_of_range("no approval request " + id);
  return *found;
}

// The size is measured before the entry is moved. On a replacement the old estimate is subtracted
// first, so bytes_ stays the sum of held entries. The id is not pushed again, so order_ keeps one
// id per entry.
void ApprovalEntries::insert(ApprovalRequest entry) {
  const size_t bytes = entry_bytes(entry);
  std::string id = entry.id;
  auto [it, inserted] = by_id_.try_emplace(id);
  if (inserted) {
    order_.push_back(std::move(id));
  } else {
    bytes_ -= it->second.bytes;
  }
  it->second = Held{std::move(entry), bytes};
  bytes_ += bytes;
  // Eviction erases entries, which is why a pointer from find is good only until the next insert.
  evict_beyond_bounds();
}

void ApprovalEntries::evict_beyond_bounds() {
  // The newest entry stays, whatever its size.
  while (order_.size() > 1 && (order_.size() > capacity_ || bytes_ > byte_budget_)) {
    // Every id in order_ has exactly one map entry, so the front is always found. For example,
    // with capacity 2 holding A and B, inserting C drops A.
    auto it = by_id_.find(order_.front());
    bytes_ -= it->second.bytes;
    by_id_.erase(it);
    order_.pop_front();
  }
}

std::string request_fingerprint(std::string_view principal, std::string_view action, std::string_view resource,
                                std::optional<std::string_view> objective, std::optional<std::string_view> tenant) {
  std::string bytes;
  append_field(bytes, principal);
  append_field(bytes, action);
  append_field(bytes, resource);
  append_field(bytes, objective.value_or(std::string_view()));
  append_field(bytes, tenant.value_or(std::string_view()));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    // High nibble first, so the byte 0xa3 gives "a3".
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xf]);
  }
  return out;
}

rt::Task<std::optional<ApprovalRequest>> ApprovalQueue::lookup_approval(std::string token, std::string fingerprint) {
  // The write lock is needed because a match marks the entry consumed. Checking and marking under
  // one hold keeps two concurrent lookups of one token from both succeeding.
  auto guard = co_await requests.write();
  ApprovalRequest* found = guard->find(token);
  if (found == nullptr) co_return std::nullopt;
  ApprovalRequest& entry = *found;
  if (entry.status != ApprovalStatus::Approved || entry.consumed || entry.request_fingerprint != fingerprint) {
    co_return std::nullopt;
  }
  entry.consumed = true;
  // The optional is built from the lvalue, so the caller gets a copy that outlives the lock and
  // any later eviction.
  co_return entry;
}

rt::Task<std::string> ApprovalQueue::create_request(std::string principal, std::string action, std::string resource,
                                                    std::string reason, std::string fingerprint,
                                                    std::optional<std::string> execution_id,
                                                    std::optional<std::string> session_id,
                                                    common::json::Value intent) {
  ApprovalRequest entry;
  // The id doubles as the approval token that lookup_approval searches by.
  entry.id = "appr_" + common::Uuid::new_v4().to_string();
  // Copied before principal is moved from, so requested_by is the same principal.
  entry.requested_by = principal;
  entry.principal = std::move(principal);
  entry.action = std::move(action);
  entry.resource = std::move(resource);
  entry.reason = std::move(reason);
  entry.request_fingerprint = std::move(fingerprint);
  entry.execution_id = std::move(execution_id);
  entry.session_id = std::move(session_id);
  entry.intent = std::move(intent);
  entry.created_at = common::UtcDateTime::now();
  // The entry is moved into the queue below, so its id is kept here to return.
  std::string id = entry.id;
  // The lock is held only around the insert; building the entry holds none.
  auto guard = co_await requests.write();
  guard->insert(std::move(entry));
  co_return id;
}

}  // namespace fh::apdp
