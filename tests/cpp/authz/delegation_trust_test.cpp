/*
 * Tests that a request presenting a run handle is denied when any agent that delegated along the
 * handle's spawn tree is not trusted, quarantined or unresolved. SetUp registers the three-handle
 * tree described below. Each test then stores agent records, changes the admission flag or sets a
 * governance source. outcome reduces a decision to its denial_reason code or, when there is none,
 * to its reason text.
 */
#include <gtest/gtest.h>

#include "apdp/storage/tenant.h"
#include "stage_fixture.h"

namespace fh::apdp {
namespace {

using testing::agent_principal;
using testing::make_agent;
using testing::make_handle;
using testing::uuid_n;

// The spawn tree ROOT (agent GRANDPARENT) -> MIDDLE (agent PARENT, spawned by GRANDPARENT) ->
// LEAF (agent CHILD, spawned by PARENT). A request presenting LEAF walks PARENT, then
// GRANDPARENT; the root handle adds no delegator.
const common::Uuid CHILD = uuid_n(1), PARENT = uuid_n(2), GRANDPARENT = uuid_n(3), ROOT_OWNER = uuid_n(4);
// Handle ids come from a different uuid_n range than agent ids, so the two never collide.
const common::Uuid LEAF = uuid_n(10), MIDDLE = uuid_n(11), ROOT = uuid_n(12);

class DelegationTrust : public testing::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    RunHandleContents c;
    // Arguments follow the tree comment: handle, parent handle, agent, delegator.
    c.handles.push_back(make_handle(LEAF, MIDDLE, CHILD, PARENT));
    c.handles.push_back(make_handle(MIDDLE, ROOT, PARENT, GRANDPARENT));
    // ROOT is its own parent, so the walk stops there, and its delegator ROOT_OWNER is never
    // checked; the first test stores ROOT_OWNER as revoked to show this.
    c.handles.push_back(make_handle(ROOT, ROOT, GRANDPARENT, ROOT_OWNER));
    c.root_handles = {ROOT};
    use_registry(std::move(c));
  }

  std::string outcome() {
    auto out = decide(presenting(agent_principal(CHILD), LEAF));
    EXPECT_TRUE(out.has_value());
    if (const common::json::Value* code = out->details.find("denial_reason")) return code->as_string();
    return out->reason;
  }
};

TEST_F(DelegationTrust, AnUntrustedAncestorWithdrawsTheDelegatedAuthority) {
  put_agent(make_agent(PARENT.to_string(), TrustState::Trusted));
  put_agent(make_agent(GRANDPARENT.to_string(), TrustState::Revoked));
  put_agent(make_agent(ROOT_OWNER.to_string(), TrustState::Revoked));  // the root adds no delegator
  auto out = decide(presenting(agent_principal(CHILD), LEAF));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->reason, "Delegated authority withdrawn: an agent in this run's delegation chain is not trusted");
  EXPECT_EQ(out->details.find("agent_trust_state")->as_string(), "not_trusted");
  EXPECT_EQ(out->details.find("denial_reason")->as_string(), "delegation_chain_not_trusted");
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"policy_decision_made"});
  EXPECT_TRUE(service->agent_map().get_unsynchronized().contains(GRANDPARENT.to_string()))
      << "a delegator found is cached";
}

TEST_F(DelegationTrust, TrustedOrAdmittedUnregisteredDelegatorsPass) {
  put_agent(make_agent(PARENT.to_string(), TrustState::Trusted));
  // Only PARENT is stored; GRANDPARENT has no record and still passes while unresolved agents are
  // admitted.
  EXPECT_EQ(outcome(), "Policy evaluation completed") << "GRANDPARENT is unregistered but admitted";
  // With admission off, the unregistered GRANDPARENT now fails the chain until a trusted record
  // for it is stored.
  service->set_admit_unresolved_agents(false);
  put_agent(make_agent(CHILD.to_string(), TrustState::Trusted));  // the principal itself must resolve now
  EXPECT_EQ(outcome(), "delegation_chain_not_trusted");
  put_agent(make_agent(GRANDPARENT.to_string(), TrustState::Trusted));
  EXPECT_EQ(outcome(), "Policy evaluation completed");
}

TEST_F(DelegationTrust, GovernanceRefusesAQuarantinedDelegator) {
  auto source = std::make_shared<GovernanceSource>();
  source->ready = true;
  AnomalyRecord record;
  record.tenant_id = DEFAULT_TENANT_ID;
  record.agent_id = GRANDPARENT;
  record.quarantined = true;
  // The quarantine mark on GRANDPARENT in the default tenant's anomaly cache denies the chain, and
  // replacing it with an unmarked record lets the request through.
  source->anomaly_cache->put(record);
  service->set_governance_source(source);
  EXPECT_EQ(outcome(), "delegation_chain_not_trusted");
  record.quarantined = false;
  source->anomaly_cache->put(record);
  EXPECT_EQ(outcome(), "Policy evaluation completed");
}

TEST_F(DelegationTrust, AnUnavailableRegistryOnTheWalkDenies) {
  RunHandleContents c;
  c.handles.push_back(make_handle(LEAF, MIDDLE, CHILD, PARENT));
  // Only LEAF resolves and MIDDLE is reported unavailable, so the walk cannot reach GRANDPARENT
  // and denies instead of passing.
  c.unavailable_handles = {MIDDLE};
  use_registry(std::move(c));
  EXPECT_EQ(outcome(), "delegation_chain_not_trusted");
}

}  // namespace
}  // namespace fh::apdp
