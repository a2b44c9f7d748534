// A service over stores the test fills, with a recording publisher, driven on its own runtime.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apdp/authz/authz_service.h"
#include "apdp/subagent_attenuation/run_handle.h"
#include "lineage/publisher.h"
#include "runtime/runtime.h"

namespace fh::apdp::testing {

inline Agent make_agent(std::string id, TrustState trust, std::optional<std::string> tenant = std::nullopt,
                        std::string alternate_id = "") {
  Agent a;
  a.id = std::move(id);
  a.external_id = std::move(alternate_id);
  a.name = "agent " + a.id;
  a.trust_state = trust;
  a.tenant_id = std::move(tenant);
  return a;
}

class StageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = runtime.block_on(AuthzService::with_lineage(stores, events));
    ASSERT_TRUE(built.has_value()) << built.error().message();
    service = std::move(*built);
  }

  void put_agent(Agent agent) { ASSERT_TRUE(runtime.block_on(stores.agents->create(std::move(agent))).has_value()); }
  void put_session(Session s) { ASSERT_TRUE(runtime.block_on(stores.sessions->create(std::move(s))).has_value()); }
  void put_goal(Goal g) { ASSERT_TRUE(runtime.block_on(stores.goals->create(std::move(g))).has_value()); }
  void put_user(User u) { ASSERT_TRUE(runtime.block_on(stores.users->create(std::move(u))).has_value()); }

  AuthorizationRequest parse(std::string_view text) {
    auto request = AuthorizationRequest::deserialize(text);
    EXPECT_TRUE(request.has_value()) << request.error().message();
    return std::move(*request);
  }

  Result<AuthorizationResponse> decide(AuthorizationRequest request) {
    return runtime.block_on(service->authorize(std::move(request)));
  }

  // The kinds of the events published so far, as their names.
  std::vector<std::string> event_kinds() const {
    std::vector<std::string> out;
    for (auto k : events->kinds()) out.emplace_back(lineage::as_str(k));
    return out;
  }

  Result<AuthorizationResponse> decide(std::string_view text) {
    auto request = AuthorizationRequest::deserialize(text);
    EXPECT_TRUE(request.has_value()) << request.error().message();
    return runtime.block_on(service->authorize(std::move(*request)));
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  rt::Runtime runtime;
  Stores stores = Stores::in_memory();
  std::shared_ptr<lineage::RecordingPublisher> events = std::make_shared<lineage::RecordingPublisher>();
  std::shared_ptr<AuthzService> service;
};

// UUID number n, written 00000000-0000-4000-8000-{n as 12 digits}.
inline common::Uuid uuid_n(int n) {
  std::string digits = std::to_string(n);
  return *common::Uuid::parse("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits);
}

// A scope that admits the read tool until far in the future.
inline GrantedScope read_scope() {
  GrantedScope scope;
  scope.allowed_tools = {"read"};
  scope.allowed_intents = {"triage"};
  scope.max_depth = 3;
  scope.depth = 1;
  scope.deadline = common::UtcDateTime::now().checked_add_seconds(3600);
  return scope;
}

inline RunHandle make_handle(common::Uuid id, common::Uuid parent, common::Uuid agent, common::Uuid delegator,
                             GrantedScope scope = read_scope()) {
  RunHandle h;
  h.id = id;
  h.parent_id = parent;
  h.agent_id = agent;
  h.delegator_agent_id = delegator;
  h.delegator_ref = "default";
  h.scope = std::move(scope);
  return h;
}

inline std::string agent_principal(const common::Uuid& id) { return "Agent::\"" + id.to_string() + "\""; }

// A stage fixture whose service holds a run-handle registry that the test builds.
class RegistryFixture : public StageFixture {
 protected:
  void use_registry(RunHandleContents contents) {
    contents.governance_ready = true;
    registry = std::make_shared<RunHandleRegistry>(std::move(contents));
    service->set_run_handles(registry);
  }

  // A request of `principal` presenting `handle` (when given) in its context.
  AuthorizationRequest presenting(std::string principal, std::optional<common::Uuid> handle,
                                  std::string action = "Action::\"read\"") {
    AuthorizationRequest r = parse(R"({"principal":"p","action":"a","resource":"Document::\"d\"","context":{}})");
    r.principal = std::move(principal);
    r.action = std::move(action);
    if (handle) r.context.as_object().push_back("run_handle_id", handle->to_string());
    return r;
  }

  std::shared_ptr<RunHandleRegistry> registry;
};

}  // namespace fh::apdp::testing
