/*
 * Tests request_fingerprint and ApprovalQueue: requests are queued under fresh ids, admitted once
 * when approved and looked up with the matching fingerprint, and the oldest are evicted whole when
 * the count capacity or byte budget is exceeded. QueueFixture owns a runtime and a queue, drives
 * the coroutine calls with block_on, and reaches the entries through get_unsynchronized to set a
 * status or check contents. bound swaps in a queue with other limits.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apdp/authz/approvals.h"
#include "runtime/runtime.h"

namespace fh::apdp {
namespace {

TEST(RequestFingerprint, LengthPrefixedFieldsWithAbsentAsEmpty) {
  // Each field is its u64 little-endian length and its bytes: a, b, c, then two empty fields.
  EXPECT_EQ(request_fingerprint("a", "b", "c", std::nullopt, std::nullopt),
            "e235e4c9b587130886fe9aedb4ba27522097ccd4cbf06ba212738659a375fab4");
  // An absent field and an empty one give the same fingerprint.
  EXPECT_EQ(request_fingerprint("a", "b", "c", "", ""), request_fingerprint("a", "b", "c", std::nullopt, std::nullopt));
  // The length prefix keeps field boundaries apart.
  EXPECT_NE(request_fingerprint("ab", "", "c", std::nullopt, std::nullopt),
            request_fingerprint("a", "b", "c", std::nullopt, std::nullopt));
  // A present fifth field changes the fingerprint compared with an absent one.
  EXPECT_NE(request_fingerprint("a", "b", "c", std::nullopt, "t1"),
            request_fingerprint("a", "b", "c", std::nullopt, std::nullopt));
}

class QueueFixture : public ::testing::Test {
 protected:
  // Queues a request with fixed principal "p", action "a", resource "r", reason "why", execution
  // "exec_1" and no session, and returns its new id.
  std::string create(std::string fingerprint = "fp", common::json::Value intent = common::json::Value("intent")) {
    return runtime.block_on(queue->create_request("p", "a", "r", "why", std::move(fingerprint), "exec_1",
                                                  std::nullopt, std::move(intent)));
  }
  // `n` requests whose intent is a text of `intent_size` bytes, oldest first.
  std::vector<std::string> create_many(size_t n, size_t intent_size = 8) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(create("fp", common::json::Value(std::string(intent_size, 'i'))));
    return ids;
  }
  // Yields the request only when the queue admits the token for this fingerprint.
  std::optional<ApprovalRequest> lookup(std::string token, std::string fingerprint = "fp") {
    return runtime.block_on(queue->lookup_approval(std::move(token), std::move(fingerprint)));
  }
  ApprovalEntries& entries() { return queue->requests.get_unsynchronized(); }
  ApprovalRequest& entry(const std::string& id) { return entries().at(id); }
  // Replaces the queue, discarding every entry queued so far.
  void bound(size_t capacity, size_t byte_budget) { queue = std::make_unique<ApprovalQueue>(capacity, byte_budget); }
  // The bytes one request with an intent of `intent_size` bytes counts for.
  size_t bytes_of_one(size_t intent_size) {
    // A separate empty queue, so its byte count is exactly that of one entry.
    ApprovalQueue one;
    (void)runtime.block_on(
        one.create_request("p", "a", "r", "why", "fp", "exec_1", std::nullopt, std::string(intent_size, 'i')));
    return one.requests.get_unsynchronized().bytes();
  }

  rt::Runtime runtime;
  std::unique_ptr<ApprovalQueue> queue = std::make_unique<ApprovalQueue>();
};

TEST_F(QueueFixture, CreateQueuesAPendingRequestUnderAFreshId) {
  std::string id = create();
  std::string again = create();
  EXPECT_TRUE(id.starts_with("appr_")) << id;
  // The "appr_" prefix plus the 36 characters of a textual UUID gives 41.
  EXPECT_EQ(id.size(), 5u + 36u);
  EXPECT_NE(id, again);
  const ApprovalRequest& e = entry(id);
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.principal, "p");
  // requested_by takes the principal when no separate requester is given.
  EXPECT_EQ(e.requested_by, std::optional<std::string>("p"));
  EXPECT_EQ(e.action, "a");
  EXPECT_EQ(e.resource, "r");
  EXPECT_EQ(e.reason, "why");
  EXPECT_EQ(e.request_fingerprint, "fp");
  EXPECT_EQ(e.execution_id, std::optional<std::string>("exec_1"));
  EXPECT_EQ(e.session_id, std::nullopt);
  EXPECT_EQ(e.intent, common::json::Value("intent"));
  EXPECT_EQ(e.status, ApprovalStatus::Pending);
  EXPECT_FALSE(e.consumed);
}

TEST_F(QueueFixture, OnlyAnApprovedUnusedEntryForTheSameFingerprintIsAcceptedOnce) {
  std::string id = create();
  EXPECT_FALSE(lookup(id)) << "pending";
  EXPECT_FALSE(lookup("appr_unknown"));
  entry(id).status = ApprovalStatus::Approved;
  // A wrong fingerprint is refused without marking the entry consumed.
  EXPECT_FALSE(lookup(id, "other")) << "another request's fingerprint";
  EXPECT_FALSE(entry(id).consumed) << "a refused lookup changes nothing";
  auto accepted = lookup(id);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->id, id);
  // A successful lookup marks the entry consumed, so a second one fails.
  EXPECT_TRUE(entry(id).consumed);
  EXPECT_FALSE(lookup(id)) << "an approval admits one request";
}

TEST_F(QueueFixture, BeyondTheCapacityTheRequestsQueuedFirstGo) {
  // Two requests over capacity evict exactly the two oldest.
  std::vector<std::string> ids = create_many(APPROVAL_QUEUE_CAPACITY + 2);
  EXPECT_EQ(entries().size(), APPROVAL_QUEUE_CAPACITY);
  EXPECT_FALSE(entries().contains(ids[0]));
  EXPECT_FALSE(entries().contains(ids[1]));
  EXPECT_TRUE(entries().contains(ids[2]));
  EXPECT_TRUE(entries().contains(ids.back()));
}

TEST_F(QueueFixture, BeyondTheByteBudgetTheRequestsQueuedFirstGoWhole) {
  const size_t one = bytes_of_one(1000);
  // A budget of 3.5 entries fits only 3, so of 6 requests the first 3 go, and no intent is cut
  // down to fill the rest.
  bound(100, 3 * one + one / 2);
  std::vector<std::string> ids = create_many(6, 1000);
  EXPECT_EQ(entries().size(), 3u);
  EXPECT_EQ(entries().bytes(), 3 * one);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(entries().contains(ids[i]), i >= 3) << i;
  EXPECT_EQ(entry(ids.back()).intent, common::json::Value(std::string(1000, 'i'))) << "kept whole";
}

// The newest request is kept whatever its size, so the queue holds at most its budget or one entry.
TEST_F(QueueFixture, ARequestAboveTheWholeBudgetIsKeptAlone) {
  const size_t small = bytes_of_one(8);
  // The budget holds exactly two small entries.
  bound(100, 2 * small);
  std::vector<std::string> ids = create_many(2);
  EXPECT_EQ(entries().size(), 2u);
  // An intent of 10×small bytes exceeds the whole budget alone, yet it evicts both small entries
  // and stays.
  const std::string big = create("fp", common::json::Value(std::string(10 * small, 'b')));
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries().bytes(), bytes_of_one(10 * small));
  EXPECT_EQ(entry(big).intent.as_string().size(), 10 * small);
  // The next small request evicts the big one, leaving the byte count at one small entry.
  const std::string after = create_many(1)[0];
  EXPECT_FALSE(entries().contains(big));
  EXPECT_TRUE(entries().contains(after));
  EXPECT_EQ(entries().bytes(), small);
}

TEST_F(QueueFixture, AnApprovedEntryIsUsableUntilItIsDropped) {
  // With capacity 3, five later creates push both approved entries out.
  bound(3, APPROVAL_QUEUE_BYTE_BUDGET);
  std::string used = create();
  std::string dropped = create();
  entry(used).status = ApprovalStatus::Approved;
  entry(dropped).status = ApprovalStatus::Approved;
  (void)create();
  // The lookup also consumes `used`, so only `dropped` is checked after eviction.
  ASSERT_TRUE(lookup(used)) << "still among the newest three";
  (void)create_many(2);
  EXPECT_FALSE(entries().contains(dropped));
  EXPECT_FALSE(lookup(dropped));
}

}  // namespace
}  // namespace fh::apdp
