#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "stage_fixture.h"

namespace fh::apdp {
namespace {

using testing::agent_principal;
using testing::make_handle;
using testing::read_scope;
using testing::uuid_n;

const common::Uuid CHILD = uuid_n(1);
const common::Uuid PARENT = uuid_n(2);
const common::Uuid HANDLE = uuid_n(10);
const common::Uuid ROOT = uuid_n(11);

class RunHandleStage : public testing::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    RunHandleContents c;
    c.handles.push_back(make_handle(HANDLE, ROOT, CHILD, PARENT));
    c.handles.push_back(make_handle(ROOT, ROOT, PARENT, PARENT));
    c.root_handles = {ROOT};
    c.agent_handles = {{CHILD, {HANDLE}}};
    use_registry(std::move(c));
  }

  std::string scope_violation_of(const AuthorizationResponse& r) {
    return common::json::to_string(*r.details.find("scope_violation"));
  }
};

TEST_F(RunHandleStage, RefusalsCarryTheScopeViolationSummary) {
  struct Case {
    std::string principal;
    std::optional<common::Uuid> handle;
    std::string reason;
  } cases[] = {
      {agent_principal(CHILD), std::nullopt, "subagent_run_handle_required"},
      {agent_principal(CHILD), uuid_n(99), "run_handle_not_found"},
      {"User::\"alice\"", HANDLE, "run_handle_principal_unresolved"},
      {"Agent::\"not-a-uuid\"", HANDLE, "run_handle_principal_unresolved"},
      {agent_principal(PARENT), HANDLE, "run_handle_principal_mismatch"},
  };
  for (const auto& c : cases) {
    events->clear();
    AuthorizationRequest r = presenting(c.principal, c.handle);
    r.execution_id = "exec-own";
    auto out = decide(std::move(r));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->decision, Decision::Deny);
    EXPECT_EQ(out->reason, c.reason);
    EXPECT_EQ(scope_violation_of(*out), R"({"violations":[],"invalidated":false})") << c.reason;
    EXPECT_EQ(out->details.as_object().size(), 2u);
    EXPECT_EQ(out->execution_id, std::optional<std::string>("exec-own")) << "an event-first Deny echoes it";
    EXPECT_EQ(event_kinds(), std::vector<std::string>{"policy_decision_made"}) << c.reason;
  }
}

TEST_F(RunHandleStage, InScopeRequestPassesAndTheContextShowsTheHandleScope) {
  auto out = decide(presenting(agent_principal(CHILD), HANDLE));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->reason, "Policy evaluation completed");
  EXPECT_EQ(common::json::to_string(*out->details.find("context")->find("delegation_scope")),
            R"({"allowed_actions":["read"],"allowed_intents":["triage"],"max_depth":3,"depth":1})");
}

TEST_F(RunHandleStage, ExemptRootHandleOfItsOwnAgentSkipsTheScopeCheck) {
  auto out = decide(presenting(agent_principal(PARENT), ROOT, "Action::\"delete\""));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->reason, "Policy evaluation completed");
}

TEST_F(RunHandleStage, OutOfScopeToolInvalidatesTheHandleAndPublishesTheViolation) {
  AuthorizationRequest r = presenting(agent_principal(CHILD), HANDLE, "Action::\"delete\"");
  r.resource = std::string(129, 'r');
  auto out = decide(std::move(r));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->reason, "scope_attenuation_violation (action \"Action::\\\"delete\\\"\" not in granted.allowed_tools)")
      << out->reason;
  EXPECT_EQ(scope_violation_of(*out), R"({"violations":["allowed_tools"],"invalidated":true})");
  EXPECT_FALSE(out->execution_id);
  ASSERT_EQ(event_kinds(), (std::vector<std::string>{"scope_violation_observed", "policy_decision_made"}));
  const lineage::LineageEvent violation = events->records()[0].event;
  EXPECT_EQ(violation.tenant_id, "exec_unknown");
  EXPECT_EQ(violation.agent_id, CHILD.to_string());
  EXPECT_EQ(violation.tenant_ref, std::optional<std::string>("default"));
  const auto& payload = std::get<lineage::ScopeViolationObserved>(violation.payload.value);
  EXPECT_EQ(payload.parent_agent_id, PARENT);
  EXPECT_EQ(payload.attempted_scope.allowed_tools, std::vector<std::string>{"delete"});
  EXPECT_EQ(payload.attempted_scope.allowed_resources[0].matcher, "oversize_resource");
  EXPECT_TRUE(payload.attempted_scope.allowed_intents.empty());
  EXPECT_EQ(payload.reason, out->reason.substr(29, out->reason.size() - 30));

  events->clear();
  auto again = decide(presenting(agent_principal(CHILD), HANDLE));
  EXPECT_EQ(again->reason, "run_handle_invalidated (out_of_scope_tool_call)");
  EXPECT_EQ(scope_violation_of(*again), R"({"violations":[],"invalidated":true})");
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"policy_decision_made"});
}

TEST_F(RunHandleStage, PassedDeadlineInvalidatesForTheTimeBudget) {
  GrantedScope late = read_scope();
  late.deadline = common::UtcDateTime::now().checked_add_seconds(-1);
  RunHandleContents c;
  c.handles.push_back(make_handle(HANDLE, ROOT, CHILD, PARENT, late));
  use_registry(std::move(c));
  AuthorizationRequest r = presenting(agent_principal(CHILD), HANDLE);
  r.resource = std::string(128, 'r');
  auto out = decide(std::move(r));
  EXPECT_TRUE(out->reason.starts_with("scope_attenuation_violation (granted deadline ")) << out->reason;
  EXPECT_EQ(std::get<lineage::ScopeViolationObserved>(events->records()[0].event.payload.value)
                .attempted_scope.allowed_resources[0].matcher,
            std::string(128, 'r'));
  EXPECT_EQ(decide(presenting(agent_principal(CHILD), HANDLE))->reason, "run_handle_invalidated (time_budget_exceeded)");
}

TEST_F(RunHandleStage, NotReadyRegistryDeniesAgentsInThePrelude) {
  service->set_run_handles(std::make_shared<RunHandleRegistry>(RunHandleContents{}));
  auto out = decide(presenting(agent_principal(CHILD), HANDLE));
  EXPECT_EQ(out->details.find("denial_reason")->as_string(), "agent_governance_state_unavailable");
}

}  // namespace
}  // namespace fh::apdp
