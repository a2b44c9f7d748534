#include <gtest/gtest.h>

#include <string>

#include "apdp/authz/approvals.h"
#include "runtime/runtime.h"

namespace fh::apdp {
namespace {

TEST(RequestFingerprint, LengthPrefixedFieldsWithAbsentAsEmpty) {
  // Each field is its u64 little-endian length and its bytes: a, b, c, then two empty fields.
  EXPECT_EQ(request_fingerprint("a", "b", "c", std::nullopt, std::nullopt),
            "e235e4c9b587130886fe9aedb4ba27522097ccd4cbf06ba212738659a375fab4");
  EXPECT_EQ(request_fingerprint("a", "b", "c", "", ""), request_fingerprint("a", "b", "c", std::nullopt, std::nullopt));
  // The length prefix keeps field boundaries apart.
  EXPECT_NE(request_fingerprint("ab", "", "c", std::nullopt, std::nullopt),
            request_fingerprint("a", "b", "c", std::nullopt, std::nullopt));
  EXPECT_NE(request_fingerprint("a", "b", "c", std::nullopt, "t1"),
            request_fingerprint("a", "b", "c", std::nullopt, std::nullopt));
}

class QueueFixture : public ::testing::Test {
 protected:
  std::string create(std::string fingerprint = "fp") {
    return runtime.block_on(queue.create_request("p", "a", "r", "why", std::move(fingerprint), "exec_1", std::nullopt,
                                                 common::json::Value("intent")));
  }
  std::optional<ApprovalRequest> lookup(std::string token, std::string fingerprint = "fp") {
    return runtime.block_on(queue.lookup_approval(std::move(token), std::move(fingerprint)));
  }
  ApprovalRequest& entry(const std::string& id) { return queue.requests.get_unsynchronized().at(id); }

  rt::Runtime runtime;
  ApprovalQueue queue;
};

TEST_F(QueueFixture, CreateQueuesAPendingRequestUnderAFreshId) {
  std::string id = create();
  std::string again = create();
  EXPECT_TRUE(id.starts_with("appr_")) << id;
  EXPECT_EQ(id.size(), 5u + 36u);
  EXPECT_NE(id, again);
  const ApprovalRequest& e = entry(id);
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.principal, "p");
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
  EXPECT_FALSE(lookup(id, "other")) << "another request's fingerprint";
  EXPECT_FALSE(entry(id).consumed) << "a refused lookup changes nothing";
  auto accepted = lookup(id);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->id, id);
  EXPECT_TRUE(entry(id).consumed);
  EXPECT_FALSE(lookup(id)) << "an approval admits one request";
}

}  // namespace
}  // namespace fh::apdp
