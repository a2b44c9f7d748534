/*
 * Tests how the authorization stage turns an Agent principal and its context into a tenant and
 * agent UUID pair, when it denies agent requests, and how truncate_for_log shortens text.
 * AgentFromContext calls service->agent_from_context through the fixture's run and counts what the
 * service cached. AgentStage builds a request for an agent principal, sends it through decide, and
 * checks the reason, the details and the emitted events. Each test stores records with put_agent
 * before the calls that should find them.
 */
#include <gtest/gtest.h>

#include "apdp/authz/agent_resolution.h"
#include "apdp/storage/tenant.h"
#include "common/json_reader.h"
#include "stage_fixture.h"

namespace fh::apdp {
namespace {

using common::json::Value;
using testing::make_agent;

// Written in UUID form, so an Agent principal with this id resolves without a store lookup.
constexpr std::string_view AGENT_UUID = "6f1c2b8e-3a7d-4e55-9b1a-2c4d5e6f7a8b";
// A tenant distinct from the default one, used where a record or context must sit in another
// tenant.
constexpr std::string_view TENANT_UUID = "11111111-2222-4333-8444-555555555555";

// Parses the test's own context text; a parse failure is reported through EXPECT_TRUE.
Value context_json(std::string_view text) {
  auto parsed = common::json::parse(text);
  EXPECT_TRUE(parsed.has_value());
  return *parsed;
}

class AgentFromContext : public testing::StageFixture {
 protected:
  // Yields the resolved tenant and agent UUIDs, or nullopt when either cannot be resolved.
  std::optional<std::pair<common::Uuid, common::Uuid>> resolve(std::string_view context, std::string principal) {
    return run(service->agent_from_context(context_json(context), std::move(principal)));
  }
  // Counts agent records the service has cached, read through get_unsynchronized once run has
  // finished the call.
  size_t cached_agents() { return service->agent_map().get_unsynchronized().size(); }
};

TEST_F(AgentFromContext, UuidPrincipalNeedsOnlyATenant) {
  // The principal is Agent::"<uuid>", with the quotes as part of the text.
  const std::string principal = "Agent::\"" + std::string(AGENT_UUID) + "\"";
  auto got = resolve(R"({"tenant_id":"default"})", principal);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, DEFAULT_TENANT_ID);
  EXPECT_EQ(got->second.to_string(), AGENT_UUID);
  // The UUID parses straight away, so nothing is fetched and the cache stays empty.
  EXPECT_EQ(cached_agents(), 0u) << "no store call for a UUID id";

  // The "agent" object's tenant goes first; a non-string one falls back to the context's own.
  got = resolve(R"({"agent":{"tenant_id":" )" + std::string(TENANT_UUID) + R"( "},"tenant_id":"default"})", principal);
  // The padded tenant string still resolves, so spaces around it are trimmed before parsing.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.to_string(), TENANT_UUID);
  // A number in agent.tenant_id is ignored, and the context's "default" is used instead.
  got = resolve(R"({"agent":{"tenant_id":7},"tenant_id":"default"})", principal);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, DEFAULT_TENANT_ID);
}

// Each case fails for one reason: no tenant, a tenant name differing only in case, a numeric
// tenant, a context that is no object, a non-Agent principal, a blank id and an id never stored.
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
  // The streamed context and principal name the case that failed.
  for (const auto& c : cases) EXPECT_FALSE(resolve(c.context, c.principal)) << c.context << " " << c.principal;
}

TEST_F(AgentFromContext, AlternateIdIsLookedUpInTheTenantAndCached) {
  // The fourth argument is the alternate id this test resolves by.
  put_agent(make_agent(std::string(AGENT_UUID), TrustState::Trusted, "default", "crawler"));
  put_agent(make_agent("not-a-uuid", TrustState::Trusted, "default", "legacy"));
  // The spaces around "crawler" are trimmed before the lookup.
  auto got = resolve(R"({"tenant_id":"default"})", "Agent::\" crawler \"");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, DEFAULT_TENANT_ID);
  EXPECT_EQ(got->second.to_string(), AGENT_UUID);
  // One record is cached, keyed by its UUID id rather than the alternate id.
  EXPECT_EQ(cached_agents(), 1u);
  EXPECT_TRUE(service->agent_map().get_unsynchronized().contains(std::string(AGENT_UUID)));

  // The same alternate id under another tenant does not resolve, since the lookup is scoped to the
  // context's tenant.
  EXPECT_FALSE(resolve(R"({"tenant_id":")" + std::string(TENANT_UUID) + R"("})", "Agent::\"crawler\""))
      << "stored in another tenant";
  // The record is found, but its id "not-a-uuid" cannot become a UUID, so resolution fails.
  EXPECT_FALSE(resolve(R"({"tenant_id":"default"})", "Agent::\"legacy\"")) << "a record id that is no UUID";
  EXPECT_EQ(cached_agents(), 2u) << "the record is cached even so";
}

}  // namespace
}  // namespace fh::apdp

namespace fh::apdp {
namespace {

using testing::make_agent;

// The limit is 64 characters counted as code points: 65 'a' become 64 'a' plus an ellipsis and
// "[truncated]", while 80 bytes of 40 characters pass unchanged.
TEST(TruncateForLog, CutsOnlyLongTextsOfManyCharacters) {
  // 40 copies of é, two bytes each in UTF-8, giving 80 bytes.
  const std::string two_byte = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\u00e9";
    return s;
  }();
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(31, 'a'), std::string(31, 'a')},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::string(64, 'a') + "\u2026[truncated]"},
      {two_byte, two_byte},  // 80 bytes but only 40 characters
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_for_log(c.in), c.out) << c.in;
}

class AgentStage : public testing::StageFixture {
 protected:
  // Parses a base request, then replaces its principal with Agent::"id" and sets the server-side
  // tenant.
  Result<AuthorizationResponse> as_agent(std::string id, std::optional<std::string> tenant = std::nullopt) {
    AuthorizationRequest r = parse(R"({"principal":"x","action":"Action::\"read\"","resource":"Document::\"d\"",
                                      "execution_id":"exec-9","context":{}})");
    r.principal = "Agent::\"" + id + "\"";
    r.tenant = std::move(tenant);
    return decide(std::move(r));
  }
};

// The agent's authority class and greenfield flag must reach the context both at top level and
// under "agent", and exactly one decision event is emitted.
TEST_F(AgentStage, TrustedAgentPassesAndItsFactsReachTheContextAndEvent) {
  Agent a = make_agent(std::string(AGENT_UUID), TrustState::Trusted, "default");
  a.authority_class = "Elevated";
  a.greenfield = true;
  put_agent(a);
  auto r = as_agent(std::string(AGENT_UUID));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason, "Policy evaluation completed");
  const Value& ctx = *r->details.find("context");
  EXPECT_EQ(ctx.find("authority_class")->as_string(), "Elevated");
  EXPECT_EQ(ctx.find("intent_enforcement_mode")->as_string(), "greenfield");
  EXPECT_EQ(ctx.find("agent")->find("authority_class")->as_string(), "Elevated");
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"policy_decision_made"});
}

// The answer's text carries the context each request was decided with, whatever the requests
// before it on the same thread: agents of other authority and mode, and requests with more rows.
TEST_F(AgentStage, AnswerTextCarriesEachRequestsOwnContext) {
  Agent a = make_agent(std::string(AGENT_UUID), TrustState::Trusted, "default");
  // The quote inside the authority class must be escaped in the written text for the parse to
  // match.
  a.authority_class = "Elevated \"x\"";
  a.greenfield = true;
  put_agent(a);
  // The principal sits inside a JSON string, so its quotes are backslash-escaped.
  const std::string known = "Agent::\\\"" + std::string(AGENT_UUID) + "\\\"";
  const std::string ghost = R"(Agent::\"ghost\")";
  // Each principal sequence runs twice, without and with an extra session_id row.
  for (const std::string& extra : {std::string(), std::string(R"(,"session_id":"s1")")}) {
    // Known, unregistered and plain principals alternate, so a context left over from the previous
    // request would differ from the structured answer.
    for (const std::string& principal : {known, ghost, known, known, ghost, std::string("plain")}) {
      const std::string text = R"({"principal":")" + principal +
                               R"(","action":"Action::\"read\"","resource":"Document::\"d\"","execution_id":"e1",)"
                               R"("context":{"hour":3,"trust_level":9})" +
                               extra + "}";
      // The structured answer from decide is the reference for the text that authorize_text
      // writes.
      auto value = decide(parse(text));
      auto written = run(service->authorize_text(parse(text)));
      ASSERT_TRUE(value.has_value() && written.has_value()) << text;
      auto read = common::json::parse(*written);
      ASSERT_TRUE(read.has_value()) << *written;
      EXPECT_EQ(*read->find("details")->find("context"), *value->details.find("context")) << text << "\n" << *written;
    }
  }
}

// Each non-trusted state is denied with a reason that names the state.
TEST_F(AgentStage, UntrustedAgentIsDeniedResponseFirst) {
  for (auto [state, name] : {std::pair{TrustState::Unverified, "unverified"},
                             std::pair{TrustState::Quarantined, "quarantined"},
                             std::pair{TrustState::Revoked, "revoked"}}) {
    const std::string id = std::string("agent-") + name;
    put_agent(make_agent(id, state));
    // Clearing the events makes the count below cover only this request.
    events->clear();
    auto r = as_agent(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->reason, "Agent '" + id + "' has trust state '" + name +
                             "' \u2014 only trusted agents may be authorized");
    EXPECT_EQ(r->details.find("agent_trust_state")->as_string(), name);
    EXPECT_EQ(r->details.find("denial_reason")->as_string(), "agent_not_trusted");
    EXPECT_FALSE(r->execution_id) << "a response-first Deny carries no execution id";
    ASSERT_EQ(events->count(), 1u);
    const auto event = events->records()[0].event;
    EXPECT_EQ(event.tenant_id, "exec-9") << "the event carries the request's execution id";
    EXPECT_EQ(std::get<lineage::PolicyDecisionMade>(event.payload.value).reason, r->reason);
  }
}

// The agent lives in TENANT_UUID, so a server-side "default" tenant leaves it unresolved, while
// the same tenant with a leading space matches once trimmed.
TEST_F(AgentStage, ServerSideTenantMustMatchTheAgentsTenant) {
  put_agent(make_agent(std::string(AGENT_UUID), TrustState::Trusted, std::string(TENANT_UUID)));
  auto other = as_agent(std::string(AGENT_UUID), "default");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->details.find("denial_reason")->as_string(), "agent_not_resolved");
  EXPECT_EQ(other->reason, "Authorization denied: the agent principal does not resolve to a registered agent");
  auto same = as_agent(std::string(AGENT_UUID), " " + std::string(TENANT_UUID));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->reason, "Policy evaluation completed");
}

// With admission off, both an unstored non-UUID id and an unstored UUID are denied as unresolved.
TEST_F(AgentStage, WithoutAdmittingUnresolvedAgentsTheyAreDenied) {
  service->set_admit_unresolved_agents(false);
  for (std::string principal_id : {std::string("not-a-uuid"), std::string(AGENT_UUID)}) {
    auto r = as_agent(principal_id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->details.find("denial_reason")->as_string(), "agent_not_resolved") << principal_id;
  }
  // A loose agent principal (type Agent, no quotes) counts as an agent too.
  AuthorizationRequest loose = parse(R"({"principal":"Agent::a1","action":"read","resource":"doc"})");
  EXPECT_EQ(decide(std::move(loose))->details.find("denial_reason")->as_string(), "agent_not_resolved");
  // With the flag set, the same principals pass.
  service->set_admit_unresolved_agents(true);
  // With admission on, an unresolved id reaches policy evaluation.
  EXPECT_EQ(as_agent("not-a-uuid")->reason, "Policy evaluation completed");
}

// An alias resolves only after the record has been fetched by its id and cached, so the first
// alias lookup fails.
TEST_F(AgentStage, FetchAgentFollowsACachedAlternateId) {
  put_agent(make_agent("agent-1", TrustState::Trusted, std::nullopt, "alias-1"));
  EXPECT_FALSE(run(service->fetch_agent("alias-1", std::nullopt))) << "nothing cached under the alias yet";
  ASSERT_TRUE(run(service->fetch_agent("agent-1", std::nullopt)));
  auto via_alias = run(service->fetch_agent("alias-1", std::nullopt));
  ASSERT_TRUE(via_alias);
  EXPECT_EQ(via_alias->id, "agent-1");
}

}  // namespace
}  // namespace fh::apdp
