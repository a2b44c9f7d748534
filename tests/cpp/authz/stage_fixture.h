// A service over stores the test fills, with a recording publisher, driven on its own runtime.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "apdp/authz/authz_service.h"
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

}  // namespace fh::apdp::testing
