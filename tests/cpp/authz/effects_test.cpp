// The enforcement effects with a run-handle registry and a governance source, which the module
// itself never builds: narrowing a presented handle and its descendants, severing a subtree,
// revoking an agent's handles, the quarantine mark, the downgrade check, and the lineage events
// of each effect as a recording publisher sees them.
#include <deque>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apdp/authz/authz_service.h"
#include "apdp/subagent_attenuation/run_handle.h"
#include "attenuation/support.h"
#include "authz/stage_fixture.h"
#include "common/json_reader.h"

namespace fh::apdp {
namespace {

using common::Uuid;
using common::json::Value;
using testing::uuid_n;

// Agents and handles come from separate uuid_n numbers, so an agent id never equals a handle id.
const Uuid AGENT = uuid_n(1);
const Uuid CHILD_AGENT = uuid_n(2);
const Uuid OTHER_AGENT = uuid_n(3);
const Uuid H_ROOT = uuid_n(101);
const Uuid H_CHILD = uuid_n(102);
const Uuid H_GRANDCHILD = uuid_n(103);
const Uuid H_OTHER = uuid_n(104);
// The canonical tenant id that the context's tenant_id "default" is expected to resolve to in
// event envelopes and payloads.
constexpr std::string_view DEFAULT_TENANT = "00000000-0000-0000-0000-000000000001";

// Every handle gets the same depth limit of 3 and 600-second budget, so only the tool list differs
// between them.
RunHandle handle(Uuid id, Uuid parent, Uuid agent, Uuid delegator, std::vector<std::string> tools) {
  RunHandle h;
  h.id = id;
  h.parent_id = parent;
  h.agent_id = agent;
  h.delegator_agent_id = delegator;
  h.scope.allowed_tools = std::move(tools);
  h.scope.max_depth = 3;
  h.scope.time_budget_seconds = 600;
  return h;
}

// A determining forbid's details entry; its loaded policy (id and narrowing) lives as long as
// the test program, as loaded policies outlive the entries that borrow them.
PolicyEvaluation forbid(std::string id, std::optional<EnforcementEffect> effect,
                        AttenuationSpec spec = AttenuationSpec::none()) {
  // A deque keeps the addresses of earlier elements when new ones are added, so the policy pointer
  // kept by each returned entry stays valid; being static, the storage outlives every test.
  static std::deque<CompiledPolicy> policies;
  CompiledPolicy& p = policies.emplace_back();
  p.record.id = std::move(id);
  // The entry's policy_id is taken from the stored id_text rather than from the argument, which
  // was moved into record.id.
  p.id_text = p.record.id;
  p.profile.attenuation = std::move(spec);
  PolicyEvaluation e;
  e.policy = &p;
  e.policy_id = p.id_text;
  // Every entry is an applicable Deny, so inputs() counts each one as determining.
  e.applicable = true;
  e.decision = Decision::Deny;
  e.reason = REASON_EVALUATED;
  e.enforcement_effect = effect;
  return e;
}

class Effects : public testing::StageFixture {
 protected:
  void SetUp() override {
    StageFixture::SetUp();
    // The principal names AGENT, which holds H_ROOT, so the ownership check passes unless a test
    // changes the principal or the presented handle.
    request.principal = "Agent::\"" + AGENT.to_string() + "\"";
    request.action = "Action::\"read\"";
    request.resource = "Tool::\"web_search\"";
    request.session_id = "s-1";
    request.parent_execution_id = "pe-1";
    // tenant_id "default" and root_execution_id feed the envelope fields that expect_envelope
    // checks.
    context = *common::json::parse(R"({"tenant_id":"default","root_execution_id":"root-1"})");
    presented = H_ROOT;
  }

  // A spawn tree: the agent's root handle, a child it delegated and a grandchild below that,
  // and an unrelated agent's handle.
  void tree() {
    RunHandleContents contents;
    contents.governance_ready = true;
    // Root holds search, shell and write; the child's tools are a subset of these and the
    // grandchild holds only shell. H_OTHER is its own root, outside H_ROOT's tree.
    contents.handles = {handle(H_ROOT, H_ROOT, AGENT, AGENT, {"search", "shell", "write"}),
                        handle(H_CHILD, H_ROOT, CHILD_AGENT, AGENT, {"search", "shell"}),
                        handle(H_GRANDCHILD, H_CHILD, OTHER_AGENT, CHILD_AGENT, {"shell"}),
                        handle(H_OTHER, H_OTHER, OTHER_AGENT, OTHER_AGENT, {"search"})};
    // Each call installs a fresh registry, so calling tree() again restores scopes narrowed by an
    // earlier step.
    service->set_run_handles(std::make_shared<RunHandleRegistry>(std::move(contents)));
  }

  // Cedar's determining policies: the applicable entries and those without an entry.
  EffectInputs inputs() {
    // The determining list starts from the ids that have no entry and then gets each applicable
    // entry's id. For example, outside_selection {"hidden-forbid"} with entries watch and gate
    // gives three ids.
    determining = outside_selection;
    for (const PolicyEvaluation& e : entries) {
      if (e.applicable) determining.emplace_back(e.policy_id);
    }
    // The last field is downgrade_permitted, which is true here; one test sets it to false
    // afterwards.
    return EffectInputs{exec, entries, determining, errored, context, attrs, request, presented, true};
  }

  std::vector<AttenuationOutcome> attenuate() {
    EffectInputs in = inputs();
    // The counted forbids are computed from the same inputs, then passed to apply_attenuate.
    return run(service->apply_attenuate(in, run(service->counted_forbids(in))));
  }
  ContainmentOutcome contain(std::string id, EnforcementEffect effect) {
    auto out = run(service->apply_containment(std::move(id), effect, inputs()));
    // On failure the test is marked failed but still receives a default outcome, so the later
    // expectations report instead of crashing.
    EXPECT_TRUE(out.has_value());
    return out.value_or(ContainmentOutcome{});
  }
  EnforcementOutcome dispatch() { return run(service->apply_enforcement_effects(inputs())); }

  void add(std::string id, std::string code) {
    Policy p;
    p.id = std::move(id);
    p.name = p.id;
    p.code = std::move(code);
    auto r = run(service->add_policy(std::move(p)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  std::vector<std::string> tools_of(const Uuid& id) {
    // Only a HandleLive state carries a scope, so a missing or invalidated handle yields an empty
    // list plus a test failure.
    HandleState s = service->run_handles()->handle_state(id);
    const auto* live = std::get_if<HandleLive>(&s);
    EXPECT_NE(live, nullptr) << id.to_string();
    return live ? live->handle.scope.allowed_tools : std::vector<std::string>{};
  }
  std::optional<InvalidationReason> invalidated(const Uuid& id) {
    auto inv = service->run_handles()->invalidation(id);
    // nullopt means the handle has not been invalidated.
    return inv ? std::optional(inv->reason) : std::nullopt;
  }

  // The envelope every effect event carries.
  void expect_envelope(const lineage::LineageEvent& ev, std::string_view source) {
    EXPECT_TRUE(ev.id.starts_with("evt_")) << ev.id;
    EXPECT_EQ(ev.tenant_id, exec);  // the envelope's first text: the execution id
    EXPECT_EQ(ev.agent_id, AGENT.to_string());
    // The context says "default", but the envelope carries the canonical tenant id.
    EXPECT_EQ(ev.tenant_ref, std::optional<std::string>(DEFAULT_TENANT));
    EXPECT_EQ(ev.session_id, std::optional<std::string>("s-1"));
    EXPECT_EQ(ev.parent_execution_id, std::optional<std::string>("pe-1"));
    EXPECT_EQ(ev.root_execution_id, std::optional<std::string>("root-1"));
    ASSERT_TRUE(ev.metadata.has_value());
    EXPECT_EQ(ev.metadata->find("source")->as_string(), source);
  }

  // The payload JSON of the one event published, after checking its kind and envelope.
  std::string only_event(lineage::LineageEventKind kind, std::string_view source) {
    auto recs = events->records();
    EXPECT_EQ(recs.size(), 1u);
    // On a wrong count this returns an empty string, so the payload comparison fails instead of
    // indexing past the records.
    if (recs.size() != 1) return "";
    EXPECT_EQ(recs[0].event.kind, kind);
    expect_envelope(recs[0].event, source);
    return recs[0].payload_json;
  }
  // The keys every effect payload starts with.
  static std::string payload_head(std::string_view policy) {
    // Payloads are compared as exact strings, so these three keys must come first and in this
    // order.
    return R"({"tenant_id":")" + std::string(DEFAULT_TENANT) + R"(","agent_id":")" + AGENT.to_string() +
           R"(","policy_id":")" + std::string(policy) + "\"";
  }

  AuthorizationRequest request;
  Value context;
  Value attrs = common::json::Object();
  // The execution id passed in EffectInputs, which expect_envelope finds in the envelope's
  // tenant_id field.
  std::string exec = "exec-1";
  std::vector<PolicyEvaluation> entries;
  std::vector<std::string> outside_selection;
  std::vector<std::string> determining;
  std::vector<std::string> errored;
  // The run handle the request presents; nullopt means none is presented.
  std::optional<Uuid> presented;
};

TEST_F(Effects, AttenuateNarrowsThePresentedHandleAndItsDescendants) {
  tree();
  entries = {forbid("att", EnforcementEffect::Attenuate, AttenuationSpec::drop_tools({"shell"}))};
  auto out = attenuate();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].applied);
  EXPECT_EQ(out[0].descendants, 2u);  // the child narrowed, the grandchild left with no tool
  EXPECT_EQ(out[0].message,
            "Run scope narrowed by policy att (enforcement_effect=attenuate); 2 descendant handle(s) "
            "re-narrowed/invalidated");
  // Dropping shell from root {search, shell, write} leaves {search, write}. The child's {search,
  // shell} becomes {search}, and the grandchild's {shell} becomes empty. H_OTHER is untouched
  // because it is not under H_ROOT.
  EXPECT_EQ(tools_of(H_ROOT), (std::vector<std::string>{"search", "write"}));
  EXPECT_EQ(tools_of(H_CHILD), (std::vector<std::string>{"search"}));
  EXPECT_EQ(tools_of(H_GRANDCHILD), std::vector<std::string>{});
  EXPECT_EQ(tools_of(H_OTHER), std::vector<std::string>{"search"});

  // The event names only the presented root handle and its narrowed tools, and its reason repeats
  // the outcome message.
  EXPECT_EQ(only_event(lineage::LineageEventKind::GovernanceScopeAttenuated, "fh-apdp.authz.attenuate"),
            payload_head("att") + R"(,"run_handle_id":")" + H_ROOT.to_string() +
                R"(","narrowed_tools":["search","write"],"reason":")" + out[0].message + R"("})");

  // The same narrowing again removes nothing more.
  auto again = attenuate();
  // Root already lacks shell, so the new scope is not a strict subset; nothing is applied and no
  // second event is published.
  EXPECT_FALSE(again[0].applied);
  EXPECT_EQ(again[0].message, "attenuate narrowed scope removes no authority (not a strict subset)");
  EXPECT_EQ(events->count(), 1u);
}

TEST_F(Effects, AttenuateSeveralPoliciesInIdOrderEachFromTheScopeLeftBefore) {
  tree();
  // Entries are given as p2 then p1, but the outcomes come back sorted by id. p1 drops write,
  // leaving {search, shell}, and p2 then allows only search, leaving {search}; each applied step
  // publishes one event.
  entries = {forbid("p2", EnforcementEffect::Attenuate, AttenuationSpec::allow_tools({"search"})),
             forbid("p1", EnforcementEffect::Attenuate, AttenuationSpec::drop_tools({"write"}))};
  auto out = attenuate();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].policy_id, "p1");
  EXPECT_EQ(out[1].policy_id, "p2");
  EXPECT_TRUE(out[0].applied && out[1].applied);
  EXPECT_EQ(tools_of(H_ROOT), std::vector<std::string>{"search"});
  EXPECT_EQ(events->count(), 2u);
}

TEST_F(Effects, AttenuateThatCannotNarrowSaysWhyAndPublishesNothing) {
  struct Case {
    const char* name;
    AttenuationSpec spec;
    bool with_registry;
    std::optional<Uuid> presented;
    std::string principal;
    std::string_view message;
  };
  const std::string own = "Agent::\"" + AGENT.to_string() + "\"";
  // A user principal and an agent id that is not a UUID fail the ownership check with the same
  // message as another agent's handle, while an unknown handle under the owning principal is
  // reported as missing.
  const std::vector<Case> cases = {
      {"no target annotation", AttenuationSpec::none(), true, H_ROOT, own,
       "attenuate declared without a parseable narrowed-scope target"},
      {"no registry", AttenuationSpec::drop_tools({"shell"}), false, H_ROOT, own,
       "attenuate with no run handle to narrow"},
      {"no presented handle", AttenuationSpec::drop_tools({"shell"}), true, std::nullopt, own,
       "attenuate with no run handle to narrow"},
      {"a user principal", AttenuationSpec::drop_tools({"shell"}), true, H_ROOT, "User::\"alice\"",
       "attenuate principal does not own the presented run handle"},
      {"an agent id that is no UUID", AttenuationSpec::drop_tools({"shell"}), true, H_ROOT, "Agent::\"bot\"",
       "attenuate principal does not own the presented run handle"},
      {"another agent's handle", AttenuationSpec::drop_tools({"shell"}), true, H_OTHER, own,
       "attenuate principal does not own the presented run handle"},
      {"an unknown handle", AttenuationSpec::drop_tools({"shell"}), true, uuid_n(999), own,
       "attenuate target run handle missing or invalidated"},
      {"a drop list naming no tool", AttenuationSpec::drop_tools({"deploy"}), true, H_ROOT, own,
       "attenuate narrowed scope removes no authority (not a strict subset)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry is cleared before each case so no narrowing carries over, and rebuilt only when
    // the case wants one.
    service->set_run_handles(nullptr);
    if (c.with_registry) tree();
    entries = {forbid("att", EnforcementEffect::Attenuate, c.spec)};
    presented = c.presented;
    request.principal = c.principal;
    auto out = attenuate();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].applied);
    EXPECT_EQ(out[0].descendants, 0u);
    EXPECT_EQ(out[0].message, c.message);
  }
  // No case publishes an event, because none of the attempts narrows anything.
  EXPECT_EQ(events->count(), 0u);
}

TEST_F(Effects, AnAppliedAttenuationLiftsTheDenyWhenAPermitGrants) {
  tree();
  // A catch-all permit grants the request, so once the narrowing is applied the Deny can be
  // downgraded to Allow.
  add("grant", "permit(principal, action, resource);");
  entries = {forbid("att", EnforcementEffect::Attenuate, AttenuationSpec::allow_tools({"search"}))};
  auto out = dispatch();
  ASSERT_TRUE(out.downgrade.has_value());
  EXPECT_EQ(out.downgrade->effect, EnforcementEffect::Attenuate);
  EXPECT_EQ(out.downgrade->reason,
            "Cedar Deny downgraded to Allow (run scope narrowed) by policy att (enforcement_effect=attenuate)");
  EXPECT_EQ(out.granting_permits, std::vector<std::string>{"grant"});
  EXPECT_TRUE(out.attenuations.at(0).applied);

  // Without the registry the narrowing fails, and the Deny stands.
  service->set_run_handles(nullptr);
  // Without a registry the narrowing is not applied, so there is no downgrade, and no refusal is
  // recorded either.
  out = dispatch();
  EXPECT_FALSE(out.downgrade.has_value());
  EXPECT_FALSE(out.refusal.has_value());
  EXPECT_FALSE(out.attenuations.at(0).applied);
}

TEST_F(Effects, SeverSubtreeInvalidatesThePresentedTreeAndReportsIt) {
  tree();
  // With H_ROOT presented, root is invalidated as SeverSubtree and its two descendants as
  // ParentHandleInvalidated.
  auto out = contain("sev", EnforcementEffect::SeverSubtree);
  EXPECT_EQ(out.label, "SeverSubtree");
  EXPECT_EQ(out.message, "Sub-agent spawn tree severed by policy sev (2 descendant handle(s) invalidated)");
  // The report fields, as the failure test also shows, are failure, descendants severed, root
  // handle id and whether the sever was performed.
  EXPECT_EQ(out.sever, (SeverReport{std::nullopt, 2, H_ROOT, true}));
  EXPECT_EQ(out.reason, "sever_subtree");
  // Unlike revoke and quarantine, a sever leaves nothing for an operator to lift.
  EXPECT_FALSE(out.lift_required);
  EXPECT_EQ(invalidated(H_ROOT), InvalidationReason::SeverSubtree);
  EXPECT_EQ(invalidated(H_CHILD), InvalidationReason::ParentHandleInvalidated);
  EXPECT_EQ(invalidated(H_GRANDCHILD), InvalidationReason::ParentHandleInvalidated);
  EXPECT_EQ(invalidated(H_OTHER), std::nullopt);

  EXPECT_EQ(only_event(lineage::LineageEventKind::GovernanceSubtreeSevered, "fh-apdp.authz.sever_subtree"),
            payload_head("sev") + R"(,"root_run_handle_id":")" + H_ROOT.to_string() +
                R"(","severed":true,"descendants_severed":2,"reason":")" + out.message + R"("})");
}

TEST_F(Effects, SeverSubtreeThatCannotBeMadeNamesItsFailure) {
  struct Case {
    const char* name;
    bool with_registry;
    std::optional<Uuid> presented;
    std::string_view failure;
  };
  const std::vector<Case> cases = {
      {"no registry, a handle presented", false, H_ROOT, "no_run_handle_store"},
      {"no handle presented", true, std::nullopt, "no_run_handle_id"},
      {"an unknown handle", true, uuid_n(999), "run_handle_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Events are cleared so that only_event sees just this case's event, which is published even
    // though nothing was severed.
    events->clear();
    service->set_run_handles(nullptr);
    if (c.with_registry) tree();
    presented = c.presented;
    auto out = contain("sev", EnforcementEffect::SeverSubtree);
    EXPECT_EQ(out.sever, (SeverReport{c.failure, 0, c.presented, false}));
    EXPECT_EQ(out.message, "Sub-agent spawn tree sever requested by policy sev but NOT performed server-side (" +
                               std::string(c.failure) + "); run denied and kill signal issued");
    // The root_run_handle_id key appears only when a handle was presented.
    const std::string root = c.presented ? R"(,"root_run_handle_id":")" + c.presented->to_string() + "\"" : "";
    EXPECT_EQ(only_event(lineage::LineageEventKind::GovernanceSubtreeSevered, "fh-apdp.authz.sever_subtree"),
              payload_head("sev") + root + R"(,"severed":false,"descendants_severed":0,"failure":")" +
                  std::string(c.failure) + R"(","reason":")" + out.message + R"("})");
  }
}

TEST_F(Effects, RevokeSeversEveryHandleTheAgentHoldsOrSpawned) {
  tree();
  presented = std::nullopt;  // revoke needs no presented handle
  auto out = contain("rev", EnforcementEffect::Revoke);
  EXPECT_EQ(out.label, "Revoke");
  EXPECT_EQ(out.message, "Agent trust revoked by policy rev (enforcement_effect=revoke)");
  EXPECT_TRUE(out.lift_required);
  EXPECT_EQ(out.reason, "revoke");
  // H_ROOT is held by AGENT and H_CHILD was delegated by AGENT, so both are invalidated. H_OTHER
  // belongs to OTHER_AGENT, who also holds the grandchild, and stays live because revoke targets
  // only the principal.
  EXPECT_TRUE(invalidated(H_ROOT).has_value());
  EXPECT_TRUE(invalidated(H_CHILD).has_value());
  EXPECT_TRUE(invalidated(H_GRANDCHILD).has_value());  // below a severed handle
  EXPECT_EQ(invalidated(H_OTHER), std::nullopt);

  EXPECT_EQ(only_event(lineage::LineageEventKind::AgentTrustRevokeRequested, "fh-apdp.authz.revoke"),
            payload_head("rev") + R"(,"reason":")" + out.message + R"("})");
}

TEST_F(Effects, RevokeOfAnUnresolvedAgentPublishesAndSeversNothing) {
  tree();
  context = *common::json::parse(R"({"root_execution_id":"root-1"})");  // no tenant: not resolved
  auto out = contain("rev", EnforcementEffect::Revoke);
  EXPECT_EQ(out.label, "Revoke");
  EXPECT_TRUE(out.lift_required);
  EXPECT_EQ(events->count(), 0u);
  // Nothing is invalidated: all four handles are still live.
  EXPECT_EQ(service->run_handles()->live_count(), 4u);
}

TEST_F(Effects, QuarantineMarksTheAgentOnceAndKeepsTheFirstMark) {
  auto source = std::make_shared<GovernanceSource>();
  source->ready = true;
  const Uuid tenant = *common::Uuid::parse(DEFAULT_TENANT);
  AnomalyRecord seen;
  seen.tenant_id = tenant;
  seen.agent_id = AGENT;
  seen.anomaly_score = 0.4567;
  seen.contributing_features = std::vector<AnomalyFeature>{{"calls_per_min", 90, 10, 30, 0.8}};
  seen.model_version = uuid_n(77);
  // This value is expected to be carried into the record written by the quarantine.
  seen.reserved_code = 9;
  source->anomaly_cache->put(seen);
  service->set_governance_source(source);

  auto out = contain("q", EnforcementEffect::Quarantine);
  EXPECT_EQ(out.label, "Quarantine");
  // The score 0.4567 is shown rounded to three decimals, 0.457, in both the message and the note.
  EXPECT_EQ(out.message, "Agent quarantined by policy q (anomaly_score=0.457)");
  EXPECT_TRUE(out.lift_required);
  ASSERT_TRUE(out.quarantine.has_value());
  EXPECT_EQ(out.quarantine->reason, "Quarantine forbid policy q fired");
  EXPECT_EQ(out.quarantine->policy_id, "q");
  EXPECT_EQ(out.quarantine->anomaly_score, 0.4567);
  EXPECT_EQ(out.quarantine->model_version, uuid_n(77));
  ASSERT_EQ(out.quarantine->contributing_features.size(), 1u);
  EXPECT_EQ(out.quarantine->contributing_features[0].name, "calls_per_min");
  auto marked = source->anomaly_cache->get(tenant, AGENT);
  ASSERT_NE(marked, nullptr);
  EXPECT_TRUE(marked->quarantined);
  EXPECT_EQ(marked->quarantine_note, std::optional<std::string>("Cedar policy q fired forbid (anomaly_score=0.457)"));
  EXPECT_EQ(marked->quarantine_policy_id, std::optional<std::string>("q"));
  EXPECT_EQ(marked->reserved_code, 9);  // carried over from the record it replaces

  // Already marked: reported as success, the first note and policy stay.
  auto second = contain("q2", EnforcementEffect::Quarantine);
  EXPECT_TRUE(second.lift_required);
  // The same pointer shows that the second quarantine left the cached record in place instead of
  // writing a new one.
  EXPECT_EQ(source->anomaly_cache->get(tenant, AGENT).get(), marked.get());  // not replaced
  EXPECT_EQ(events->count(), 0u);  // quarantine publishes nothing
}

TEST_F(Effects, QuarantineMarkThatCannotBeWrittenSaysSo) {
  const std::string failed =
      "Agent quarantined by policy q (anomaly_score=0.000) — run ended, but the DURABLE quarantine mark FAILED: "
      "the agent is NOT bagged and there is nothing for an operator to lift";
  auto source = std::make_shared<GovernanceSource>();
  service->set_governance_source(source);

  source->ready = false;  // not ready: nothing is written
  auto out = contain("q", EnforcementEffect::Quarantine);
  EXPECT_EQ(out.message, failed);
  EXPECT_FALSE(out.lift_required);

  source->ready = true;  // ready, but the agent cannot be resolved
  // With an empty context there is no tenant, so the agent cannot be resolved and no record is
  // written.
  context = *common::json::parse("{}");
  out = contain("q", EnforcementEffect::Quarantine);
  EXPECT_EQ(out.message, failed);
  EXPECT_FALSE(out.lift_required);
  EXPECT_EQ(source->anomaly_cache->get(*common::Uuid::parse(DEFAULT_TENANT), AGENT), nullptr);

  // A fresh record for an agent seen for the first time.
  context = *common::json::parse(R"({"tenant_id":"default"})");
  // With the tenant back and no earlier record, a new one is created with a zero score, matching
  // the 0.000 in the messages above.
  out = contain("q", EnforcementEffect::Quarantine);
  EXPECT_TRUE(out.lift_required);
  auto fresh = source->anomaly_cache->get(*common::Uuid::parse(DEFAULT_TENANT), AGENT);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->quarantined);
  EXPECT_EQ(fresh->anomaly_score, 0);
  EXPECT_EQ(fresh->reserved_code, 4);
}

TEST_F(Effects, EscalateAndObserveEventsInEntryOrderRecordsById) {
  // Entries are given in the order esc-b, esc-a, obs. The escalation records come back sorted by
  // id, but the events are published in entry order.
  entries = {forbid("esc-b", EnforcementEffect::Escalate), forbid("esc-a", EnforcementEffect::Escalate),
             forbid("obs", EnforcementEffect::Observe)};
  auto out = dispatch();
  ASSERT_EQ(out.escalations.size(), 2u);
  EXPECT_EQ(out.escalations[0].policy_id, "esc-a");
  EXPECT_EQ(out.escalations[1].policy_id, "esc-b");
  EXPECT_EQ(out.escalations[0].reason,
            "Agent action escalated to SOC/HITL by policy esc-a (enforcement_effect=escalate)");
  ASSERT_TRUE(out.refusal.has_value());  // nothing loaded: no permit grants
  EXPECT_EQ(out.refusal->code, REFUSAL_NO_GRANTING_PERMIT);

  auto recs = events->records();
  ASSERT_EQ(recs.size(), 3u);
  const std::vector<std::pair<lineage::LineageEventKind, std::string>> expected = {
      {lineage::LineageEventKind::GovernanceEscalationRaised, "esc-b"},
      {lineage::LineageEventKind::GovernanceEscalationRaised, "esc-a"},
      {lineage::LineageEventKind::GovernancePolicyObserved, "obs"}};
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].event.kind, expected[i].first);
    const bool escalate = expected[i].first == lineage::LineageEventKind::GovernanceEscalationRaised;
    expect_envelope(recs[i].event, escalate ? "fh-apdp.authz.escalate" : "fh-apdp.authz.observe");
    const std::string reason =
        escalate ? "Agent action escalated to SOC/HITL by policy " + expected[i].second +
                       " (enforcement_effect=escalate)"
                 : "Agent action observed (monitor mode) by policy obs (enforcement_effect=observe)";
    EXPECT_EQ(recs[i].payload_json, payload_head(expected[i].second) + R"(,"reason":")" + reason + R"("})");
  }
}

TEST_F(Effects, NoticeEventsNeedAResolvedAgentAndAShortEnoughReason) {
  // A 2100-character policy id pushes the reason past 2048 bytes, so the escalation is recorded
  // but no event is published.
  entries = {forbid(std::string(2100, 'x'), EnforcementEffect::Escalate)};
  auto out = dispatch();
  EXPECT_EQ(out.escalations.size(), 1u);
  EXPECT_EQ(events->count(), 0u);  // reason over 2048 bytes

  entries = {forbid("esc", EnforcementEffect::Escalate)};
  // A user principal is not an agent, so the escalation is still recorded but no event is
  // published.
  request.principal = "User::\"alice\"";
  out = dispatch();
  EXPECT_EQ(out.escalations.size(), 1u);
  EXPECT_EQ(events->count(), 0u);  // not an agent
}

TEST_F(Effects, ADeterminingPolicyWithoutAnEntryKeepsTheDeny) {
  add("grant", "permit(principal, action, resource);");
  entries = {forbid("watch", EnforcementEffect::Observe), forbid("gate", EnforcementEffect::RequireApproval)};
  // hidden-forbid is determining but has no entry, so no effect can be the sole reason for the
  // Deny. No downgrade or approval gate is chosen even though a permit grants, while the
  // observation is still recorded.
  outside_selection = {"hidden-forbid"};
  auto out = dispatch();
  EXPECT_FALSE(out.downgrade.has_value());
  EXPECT_FALSE(out.approval_gate.has_value());
  EXPECT_EQ(out.granting_permits, std::vector<std::string>{"grant"});
  EXPECT_EQ(out.observations.size(), 1u);
}

TEST_F(Effects, ContainmentOfHighestSeverityWinsSmallestIdOnTies) {
  struct Case {
    const char* name;
    std::vector<PolicyEvaluation> forbids;
    std::string policy;
    std::string_view label;
  };
  const std::vector<Case> cases = {
      {"revoke over terminate",
       {forbid("t", EnforcementEffect::Terminate), forbid("r", EnforcementEffect::Revoke)}, "r", "Revoke"},
      {"sever over quarantine",
       {forbid("q", EnforcementEffect::Quarantine), forbid("s", EnforcementEffect::SeverSubtree)}, "s",
       "SeverSubtree"},
      {"two quarantines", {forbid("q2", EnforcementEffect::Quarantine), forbid("q1", EnforcementEffect::Quarantine)},
       "q1", "Quarantine"},
      {"over an approval gate and an observe",
       {forbid("gate", EnforcementEffect::RequireApproval), forbid("obs", EnforcementEffect::Observe),
        forbid("t", EnforcementEffect::Terminate)},
       "t", "Terminate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entries = c.forbids;
    auto out = dispatch();
    ASSERT_TRUE(out.containment.has_value());
    EXPECT_EQ(out.containment->policy_id, c.policy);
    EXPECT_EQ(out.containment->label, c.label);
    EXPECT_FALSE(out.approval_gate || out.downgrade);
  }
}

TEST_F(Effects, DowngradeCheckNamesTheAttenuateForbidAndFailsClosed) {
  add("grant", "permit(principal, action, resource);");
  // Candidates are unordered; the refusal below names the Attenuate candidate a9 even though o1
  // has the smallest id.
  const std::vector<DowngradeCandidate> candidates = {{"o2", EnforcementEffect::Observe},
                                                      {"a9", EnforcementEffect::Attenuate},
                                                      {"o1", EnforcementEffect::Observe}};
  auto granted = run(service->check_downgrade(candidates, inputs()));
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(*granted, std::vector<std::string>{"grant"});

  // A request the permit-only evaluation cannot decide.
  request.resource = "Undeclared::\"x\"";
  auto undetermined = run(service->check_downgrade(candidates, inputs()));
  ASSERT_FALSE(undetermined.has_value());
  const DowngradeRefusal& r = undetermined.error();
  EXPECT_EQ(r.policy_id, "a9");
  EXPECT_EQ(r.effect, EnforcementEffect::Attenuate);
  EXPECT_EQ(r.code, REFUSAL_PERMITS_UNDETERMINED);
  EXPECT_TRUE(r.reason.starts_with("the permits that would have allowed could not be determined (Cedar entity "
                                   "creation error: "))
      << r.reason;
  EXPECT_TRUE(r.reason.ends_with("), so their obligations cannot be attached; downgrade to Allow by policy a9 "
                                 "refused (fail-closed)"))
      << r.reason;

  // Observe candidates only: the smallest id is named.
  request.resource = "Tool::\"web_search\"";
  request.action = "Action::\"write\"";
  // With the permit removed and the action changed to write, no permit grants, and the refusal
  // names the smallest Observe id, o1.
  ASSERT_TRUE(run(service->cedar().remove_policy("grant")).has_value());
  auto refused = run(service->check_downgrade({{"o2", EnforcementEffect::Observe},
                                                            {"o1", EnforcementEffect::Observe}},
                                                           inputs()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (DowngradeRefusal{"o1",
                                               "no permit grants this request, so policy o1 is not the sole reason "
                                               "for the Cedar Deny; downgrade to Allow refused (fail-closed)",
                                               REFUSAL_NO_GRANTING_PERMIT, EnforcementEffect::Observe}));
}

TEST_F(Effects, IntentDenyIsNeverDowngradedButOtherEffectsApply) {
  tree();
  add("grant", "permit(principal, action, resource);");
  entries = {forbid("obs", EnforcementEffect::Observe),
             forbid("att", EnforcementEffect::Attenuate, AttenuationSpec::drop_tools({"shell"}))};
  EffectInputs in = inputs();
  // Turning the downgrade off models an intent Deny: observations and the narrowing still apply,
  // but there is neither a downgrade nor a refusal.
  in.downgrade_permitted = false;
  auto out = run(service->apply_enforcement_effects(in));
  EXPECT_FALSE(out.downgrade.has_value());
  EXPECT_FALSE(out.refusal.has_value());
  EXPECT_EQ(out.observations.size(), 1u);
  ASSERT_EQ(out.attenuations.size(), 1u);
  EXPECT_TRUE(out.attenuations[0].applied);  // the narrowing itself still takes hold

  // The first dispatch narrowed root, so the tree is rebuilt before the gate is added; the gate is
  // still reported when no downgrade is permitted.
  tree();
  entries.push_back(forbid("gate", EnforcementEffect::RequireApproval));
  out = run(service->apply_enforcement_effects(in));
  ASSERT_TRUE(out.approval_gate.has_value());
  EXPECT_EQ(out.approval_gate->policy_id, "gate");
}

// Through the whole pipeline: a registry whose handle admits the request, the effect's event
// ahead of the decision event, and the answer the effect decides.
class EffectsPipeline : public Effects {
 protected:
  void SetUp() override {
    Effects::SetUp();
    RunHandleContents contents;
    contents.governance_ready = true;
    RunHandle root = handle(H_ROOT, H_ROOT, AGENT, AGENT, {"read", "shell", "write"});
    // The deadline is set one hour ahead so both handles are current when the request arrives; the
    // child shares the root's deadline.
    root.scope.deadline = common::UtcDateTime::now().checked_add_seconds(3600);
    RunHandle child = handle(H_CHILD, H_ROOT, CHILD_AGENT, AGENT, {"read", "shell"});
    child.scope.deadline = root.scope.deadline;
    contents.handles = {root, child};
    service->set_run_handles(std::make_shared<RunHandleRegistry>(std::move(contents)));
    // A catch-all permit ensures that only each test's added forbid produces the Cedar Deny.
    add("grant", "permit(principal, action, resource);");
  }

  // `extra` goes into the request object as given (a key and value, with a trailing comma).
  Result<AuthorizationResponse> decide_read(std::string_view extra = "") {
    // extra is inserted between execution_id and session_id, so it must end with a comma.
    return decide(R"({"principal":"Agent::\")" + AGENT.to_string() +
                  R"(\"","action":"Action::\"read\"","resource":"Tool::\"web_search\"","execution_id":"exec-1",)" +
                  std::string(extra) +
                  R"("session_id":"s-1","parent_execution_id":"pe-1","context":{"tenant_id":"default",)"
                  R"("root_execution_id":"root-1","run_handle_id":")" +
                  H_ROOT.to_string() + R"("}})");
  }

  // The kinds of the events published, in order.
  std::vector<lineage::LineageEventKind> kinds() { return events->kinds(); }
  std::string last_decision() {
    auto recs = events->records();
    const Value payload = *common::json::parse(recs.back().payload_json);
    return payload.find("decision")->as_string();
  }
};

TEST_F(EffectsPipeline, AnAttenuatedRunIsAllowedWithItsScopeNarrowed) {
  add("att", R"(@enforcement_effect("attenuate") @attenuate_drop_tools("shell") forbid(principal, action, resource);)");
  auto r = decide_read();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->decision, Decision::Allow);
  EXPECT_EQ(r->reason,
            "Cedar Deny downgraded to Allow (run scope narrowed) by policy att (enforcement_effect=attenuate)");
  const Value* attenuations = r->details.find("enforcement")->find("attenuations");
  ASSERT_NE(attenuations, nullptr);
  EXPECT_TRUE(attenuations->as_array().at(0).find("narrowed")->as_bool());
  // Only H_CHILD sits below H_ROOT in this registry, so one descendant is affected.
  EXPECT_EQ(attenuations->as_array().at(0).find("descendants_affected")->as_int(), 1);
  EXPECT_EQ(tools_of(H_ROOT), (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(tools_of(H_CHILD), std::vector<std::string>{"read"});
  // The effect's event is published before the decision event.
  EXPECT_EQ(kinds(), (std::vector<lineage::LineageEventKind>{lineage::LineageEventKind::GovernanceScopeAttenuated,
                                                            lineage::LineageEventKind::PolicyDecisionMade}));
  EXPECT_EQ(last_decision(), "Allow");
}

TEST_F(EffectsPipeline, AnIntentDenyIsNotLiftedByAnAppliedAttenuation) {
  add("att", R"(@enforcement_effect("attenuate") @attenuate_drop_tools("shell") forbid(principal, action, resource);)");
  // The category asks for a justification the intent does not give.
  auto r = decide_read(
      R"("intent":{"objective":"read the logs","category":"system_administration","risk_level":"low"},)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->decision, Decision::Deny);
  EXPECT_EQ(r->reason, "Intent validation failed: Category 'system_administration' requires justification");
  // No downgrade was chosen, so no obligations are attached.
  EXPECT_EQ(r->details.find("obligations"), nullptr);
  EXPECT_EQ(r->details.find("enforcement")->find("effect"), nullptr);  // no downgrade chosen
  EXPECT_EQ(tools_of(H_ROOT), (std::vector<std::string>{"read", "write"}));  // the narrowing still holds
  EXPECT_EQ(last_decision(), "Deny");
}

TEST_F(EffectsPipeline, TheApprovalGateQueuesARequestBoundToTheCallersTenant) {
  add("gate", R"(@enforcement_effect("require_approval") forbid(principal, action, resource);)");
  auto r = decide_read();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->decision, Decision::Deny);
  EXPECT_EQ(r->reason, "Action gated for human approval by policy gate (enforcement_effect=require_approval)");
  EXPECT_TRUE(r->details.find("escalation_required")->as_bool());
  const std::string id = r->details.find("approval_request_id")->as_string();
  // The returned id is the key of the queued request in the service's approvals map.
  const ApprovalRequest& queued = service->approvals().requests.get_unsynchronized().at(id);
  EXPECT_EQ(queued.reason, r->reason);
  EXPECT_EQ(queued.execution_id, std::optional<std::string>("exec-1"));
  EXPECT_EQ(queued.session_id, std::optional<std::string>("s-1"));
  EXPECT_TRUE(queued.intent.is_null());
  EXPECT_EQ(queued.request_fingerprint,
            request_fingerprint("Agent::\"" + AGENT.to_string() + "\"", "Action::\"read\"", "Tool::\"web_search\"",
                                std::nullopt, "default"));
}

TEST_F(EffectsPipeline, ASeveredRunIsAnsweredSeverSubtree) {
  add("sev", R"(@enforcement_effect("sever_subtree") forbid(principal, action, resource);)");
  auto r = decide_read();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->decision, Decision::Deny);
  EXPECT_EQ(r->containment_label, "SeverSubtree");
  // Only H_CHILD is below H_ROOT here, so one descendant is invalidated.
  EXPECT_EQ(r->reason, "Sub-agent spawn tree severed by policy sev (1 descendant handle(s) invalidated)");
  EXPECT_EQ(r->details.find("enforcement")->find("root_run_handle_id")->as_string(), H_ROOT.to_string());
  EXPECT_EQ(invalidated(H_ROOT), InvalidationReason::SeverSubtree);
  EXPECT_EQ(kinds(), (std::vector<lineage::LineageEventKind>{lineage::LineageEventKind::GovernanceSubtreeSevered,
                                                            lineage::LineageEventKind::PolicyDecisionMade}));
  // The decision event records the containment label rather than plain Deny.
  EXPECT_EQ(last_decision(), "SeverSubtree");
}

}  // namespace
}  // namespace fh::apdp
