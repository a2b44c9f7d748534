#include <gtest/gtest.h>

#include "apdp/authz/agent_resolution.h"
#include "apdp/storage/tenant.h"
#include "stage_fixture.h"

namespace fh::apdp {
namespace {

using common::json::Value;
using testing::make_agent;

constexpr std::string_view AGENT_UUID = "6f1c2b8e-3a7d-4e55-9b1a-2c4d5e6f7a8b";
constexpr std::string_view TENANT_UUID = "11111111-2222-4333-8444-555555555555";

Value context_json(std::string_view text) {
  auto parsed = common::json::parse(text);
  EXPECT_TRUE(parsed.has_value());
  return *parsed;
}

class AgentFromContext : public testing::StageFixture {
 protected:
  std::optional<std::pair<common::Uuid, common::Uuid>> resolve(std::string_view context, std::string principal) {
    return run(service->agent_from_context(context_json(context), std::move(principal)));
  }
  size_t cached_agents() { return service->agent_map->get_unsynchronized().size(); }
};

TEST_F(AgentFromContext, UuidPrincipalNeedsOnlyATenant) {
  const std::string principal = "Agent::\"" + std::string(AGENT_UUID) + "\"";
  auto got = resolve(R"({"tenant_id":"default"})", principal);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, DEFAULT_TENANT_ID);
  EXPECT_EQ(got->second.to_string(), AGENT_UUID);
  EXPECT_EQ(cached_agents(), 0u) << "no store call for a UUID id";

  // The "agent" object's tenant goes first; a non-string one falls back to the context's own.
  got = resolve(R"({"agent":{"tenant_id":" )" + std::string(TENANT_UUID) + R"( "},"tenant_id":"default"})", principal);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.to_string(), TENANT_UUID);
  got = resolve(R"({"agent":{"tenant_id":7},"tenant_id":"default"})", principal);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, DEFAULT_TENANT_ID);
}

TEST_F(AgentFromContext, NothingWithoutAnAgentPrincipalOrAResolvableTenant) {
  const std::string principal = "Agent::\"" + std::string(AGENT_UUID) + "\"";
  struct Case {
    std::string context, principal;
  } cases[] = {
      {R"({})", principal},
      {R"({"tenant_id":"Default"})", principal},
      {R"({"tenant_id":3})", principal},
      {R"("default")", principal},
      {R"({"tenant_id":"default"})", "User::\"alice\""},
      {R"({"tenant_id":"default"})", "Agent::\"  \""},
      {R"({"tenant_id":"default"})", "Agent::\"unknown\""},
  };
  for (const auto& c : cases) EXPECT_FALSE(resolve(c.context, c.principal)) << c.context << " " << c.principal;
}

TEST_F(AgentFromContext, AlternateIdIsLookedUpInTheTenantAndCached) {
  put_agent(make_agent(std::string(AGENT_UUID), TrustState::Trusted, "default", "crawler"));
  put_agent(make_agent("not-a-uuid", TrustState::Trusted, "default", "legacy"));
  auto got = resolve(R"({"tenant_id":"default"})", "Agent::\" crawler \"");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, DEFAULT_TENANT_ID);
  EXPECT_EQ(got->second.to_string(), AGENT_UUID);
  EXPECT_EQ(cached_agents(), 1u);
  EXPECT_TRUE(service->agent_map->get_unsynchronized().contains(std::string(AGENT_UUID)));

  EXPECT_FALSE(resolve(R"({"tenant_id":")" + std::string(TENANT_UUID) + R"("})", "Agent::\"crawler\""))
      << "stored in another tenant";
  EXPECT_FALSE(resolve(R"({"tenant_id":"default"})", "Agent::\"legacy\"")) << "a record id that is no UUID";
  EXPECT_EQ(cached_agents(), 2u) << "the record is cached even so";
}

}  // namespace
}  // namespace fh::apdp
