#include <gtest/gtest.h>

#include "apdp/storage/tenant.h"
#include "common/json_writer.h"
#include "common/scratch.h"
#include "stage_fixture.h"

namespace fh::apdp {
namespace {

using common::Duration;
using testing::make_agent;

User user(std::string id, std::optional<std::string> tenant, std::string email = "u@example.com") {
  User u;
  u.id = std::move(id);
  u.name = "user";
  u.tenant_id = std::move(tenant);
  u.email = std::move(email);
  u.department = "research";
  return u;
}

TEST(UserLookupCache, AnswersUntilTheExpiryOfEachKind) {
  UserLookupCache cache;
  const Duration t0 = Duration::seconds(1000);
  cache.put({"t", "found"}, user("found", "t"), t0);
  cache.put({"t", "missing"}, std::nullopt, t0);
  auto at = [&](int64_t s) { return t0.checked_add(Duration::seconds(s)).value(); };
  auto just_before = [&](int64_t s) { return at(s).checked_sub(Duration::nanoseconds(1)).value(); };
  ASSERT_TRUE(cache.get({"t", "found"}, just_before(30)));
  EXPECT_EQ((*cache.get({"t", "found"}, just_before(30)))->id, "found");
  EXPECT_FALSE(cache.get({"t", "found"}, at(30))) << "at the expiry the store is asked again";
  auto absent = cache.get({"t", "missing"}, just_before(5));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent) << "a cached absence";
  EXPECT_FALSE(cache.get({"t", "missing"}, at(5)));
  EXPECT_FALSE(cache.get({"T", "found"}, t0)) << "keys are case-sensitive";
  EXPECT_EQ(cache.size(), 2u) << "expired entries stay until replaced or evicted";
}

TEST(UserLookupCache, EvictsByFirstInsertionBeyondTheCapacity) {
  UserLookupCache cache;
  const Duration now = Duration::seconds(1);
  for (size_t i = 0; i < USER_CACHE_CAPACITY; ++i) cache.put({"t", std::to_string(i)}, std::nullopt, now);
  cache.put({"t", "0"}, user("0", "t"), now);  // a refresh keeps the first place
  EXPECT_EQ(cache.size(), USER_CACHE_CAPACITY);
  cache.put({"t", "new"}, std::nullopt, now);
  EXPECT_EQ(cache.size(), USER_CACHE_CAPACITY);
  EXPECT_FALSE(cache.get({"t", "0"}, now)) << "the first inserted goes, fresh or not";
  EXPECT_TRUE(cache.get({"t", "1"}, now));
  EXPECT_TRUE(cache.get({"t", "new"}, now));
}

// A request's large text is not kept in the cache past the request.
TEST(UserLookupCache, StoresNoKeyLongerThanTheScratchThatIsKept) {
  UserLookupCache cache;
  const Duration now = Duration::seconds(1);
  const std::string at_limit(common::KEEP_SCRATCH_BYTES - 1, 'u');
  cache.put({"t", at_limit}, std::nullopt, now);
  cache.put({"t", at_limit + "u"}, std::nullopt, now);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.get({"t", at_limit}, now));
  EXPECT_FALSE(cache.get({"t", at_limit + "u"}, now));
}

class UserStage : public testing::StageFixture {
 protected:
  void SetUp() override {
    StageFixture::SetUp();
    service->set_monotonic_clock(clock);
  }
  // The principal attributes Cedar gets, through a permit that tests them.
  std::string attributes(std::string principal, std::optional<std::string> tenant,
                         std::optional<AgentResolution> agent = std::nullopt) {
    AuthorizationRequest r = parse(R"({"principal":"p","action":"a","resource":"r","context":{"authority_class":7}})");
    r.principal = std::move(principal);
    r.tenant = std::move(tenant);
    return common::json::to_string(run(service->resolve_user(r, agent.value_or(AgentResolution{}), GovernanceState{},
                                                             r.context)));
  }
  std::shared_ptr<ManualMonotonicClock> clock = std::make_shared<ManualMonotonicClock>();
};

TEST_F(UserStage, UserFactsNeedAServerSideTenantThatTheUserBelongsTo) {
  put_user(user("alice", " t1 "));
  put_user(user("bob", "default"));
  put_user(user("carol", std::nullopt));
  const std::string with_alice = R"({"authority_class":7,"email":"u@example.com","department":"research","tenant_id":"t1"})";
  EXPECT_EQ(attributes("User::\"alice\"", "t1"), with_alice) << "tenants compared trimmed";
  EXPECT_EQ(attributes("User::\"alice\"", std::nullopt), R"({"authority_class":7})");
  EXPECT_EQ(attributes("user::\"alice\"", "t1"), R"({"authority_class":7,"tenant_id":"t1"})");
  EXPECT_EQ(attributes("User::\"bob\"", DEFAULT_TENANT_ID.to_string()),
            R"({"authority_class":7,"email":"u@example.com","department":"research","tenant_id":")" +
                DEFAULT_TENANT_ID.to_string() + R"("})");
  EXPECT_EQ(attributes("User::\"carol\"", "t1"), R"({"authority_class":7,"tenant_id":"t1"})");
}

TEST_F(UserStage, CachedLookupsSpareTheStoreUntilTheyExpire) {
  EXPECT_EQ(attributes("User::\"dave\"", "t1"), R"({"authority_class":7,"tenant_id":"t1"})");
  put_user(user("dave", "t1"));
  clock->advance(Duration::seconds(4));
  EXPECT_EQ(attributes("User::\"dave\"", "t1"), R"({"authority_class":7,"tenant_id":"t1"})") << "absence cached";
  clock->advance(Duration::seconds(1));
  EXPECT_NE(attributes("User::\"dave\"", "t1").find("email"), std::string::npos);
}

TEST_F(UserStage, AFoundAgentGivesItsFactsAndTenant) {
  Agent a = make_agent("agent-1", TrustState::Trusted, "tenant-a");
  a.capabilities = {"search"};
  a.max_tokens = 100;
  AgentResolution found{AgentResolution::Kind::Found, a};
  EXPECT_EQ(attributes("Agent::\"agent-1\"", std::nullopt, found),
            R"({"authority_class":7,"agent_name":"agent agent-1","trust_level":0,"trust_state":"trusted",)"
            R"("max_tokens":100,"capabilities":["search"],"allowed_tools":[],"tenant_id":"tenant-a"})");
}

// A user store that fails every call while `failing` is set, and counts the lookups by id.
class FlakyUserStore final : public UserStore {
 public:
  bool failing = true;
  int gets = 0;
  User stored = user("erin", "t1");

  rt::Task<Result<std::optional<User>>> get(std::string id) override {
    ++gets;
    if (failing) co_return unexpected(ApdpError::invalid_request("store down"));
    co_return id == stored.id ? std::optional<User>(stored) : std::nullopt;
  }
  rt::Task<Result<std::vector<User>>> list() override { co_return down(); }
  rt::Task<Result<User>> create(User) override { co_return down(); }
  rt::Task<Result<User>> update(User) override { co_return down(); }
  rt::Task<Result<bool>> delete_(std::string) override { co_return down(); }
  rt::Task<Result<std::vector<User>>> list_by_tenant(std::string) override { co_return down(); }
  rt::Task<Result<UserPage>> list_for_tenant(common::Uuid, uint32_t, uint32_t) override { co_return down(); }
  rt::Task<Result<std::optional<User>>> get_for_tenant(std::string, common::Uuid) override { co_return down(); }

 private:
  static common::Unexpected<ApdpError> down() { return unexpected(ApdpError::invalid_request("store down")); }
};

TEST_F(UserStage, AFailingStoreCountsAsNoUserAndCachesNothing) {
  auto flaky = std::make_shared<FlakyUserStore>();
  stores.users = flaky;
  SetUp();  // the service afresh, over the failing store
  EXPECT_EQ(attributes("User::\"erin\"", "t1"), R"({"authority_class":7,"tenant_id":"t1"})");
  EXPECT_EQ(service->user_cache().size(), 0u);
  flaky->failing = false;
  EXPECT_NE(attributes("User::\"erin\"", "t1").find("email"), std::string::npos) << "the next request asks again";
  const int gets = flaky->gets;
  EXPECT_NE(attributes("User::\"erin\"", "t1").find("email"), std::string::npos);
  EXPECT_EQ(flaky->gets, gets) << "then the cache answers";
}

}  // namespace
}  // namespace fh::apdp
