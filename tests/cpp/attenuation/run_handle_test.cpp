#include "apdp/subagent_attenuation/run_handle.h"

#include <gtest/gtest.h>

#include <thread>

#include "attenuation/support.h"

namespace fh::apdp {
namespace {

using testing::matchers;
using testing::run_now;
using testing::uuid_n;
using Reason = InvalidationReason;

const Uuid AGENT = uuid_n(9001);
const Uuid OTHER_AGENT = uuid_n(9002);

GrantedScope wide_scope() {
  GrantedScope s;
  s.allowed_tools = {"read", "write", "exec"};
  s.allowed_resources = matchers({"r1", "r2"});
  s.allowed_intents = {"i1", "i2"};
  s.max_depth = 5;
  s.time_budget_seconds = 600;
  s.deadline = testing::at("2030-01-01T00:00:00Z");
  s.depth = 0;
  return s;
}

RunHandle handle(uint32_t id, uint32_t parent, Uuid agent = AGENT,
                 GrantedScope scope = wide_scope()) {
  RunHandle h;
  h.id = uuid_n(id);
  h.parent_id = uuid_n(parent);
  h.agent_id = agent;
  h.delegator_agent_id = uuid_n(5000 + parent);
  h.delegator_ref = "agent-" + std::to_string(parent);
  h.scope = std::move(scope);
  return h;
}

template <class T>
bool holds(const HandleState& s) {
  return std::holds_alternative<T>(s);
}

TEST(HandleState, ProbeOrder) {
  RunHandleContents c;
  c.handles = {handle(1, 1), handle(2, 1), handle(3, 1)};
  c.unavailable_handles = {uuid_n(2), uuid_n(3)};
  RunHandleRegistry reg(std::move(c));
  run_now(reg.invalidate(uuid_n(3), Reason::OperatorKill));

  EXPECT_TRUE(holds<HandleLive>(reg.handle_state(uuid_n(1))));
  EXPECT_TRUE(holds<HandleUnavailable>(reg.handle_state(uuid_n(2))));  // live but unavailable
  EXPECT_TRUE(holds<HandleInvalidated>(reg.handle_state(uuid_n(3))));  // invalidated wins
  EXPECT_TRUE(holds<HandleNotFound>(reg.handle_state(uuid_n(4))));
  EXPECT_TRUE(holds<HandleNotFound>(run_now(reg.lookup(uuid_n(4)))));
  EXPECT_TRUE(holds<HandleInvalidated>(run_now(reg.lookup(uuid_n(3)))));

  RunHandleContents strict;
  strict.unknown_is_unavailable = true;
  RunHandleRegistry reg2(std::move(strict));
  EXPECT_TRUE(holds<HandleUnavailable>(reg2.handle_state(uuid_n(4))));
  EXPECT_TRUE(holds<HandleUnavailable>(run_now(reg2.lookup(uuid_n(4)))));
}

TEST(HandleState, LookupRacingInvalidationAnswersUnavailable) {
  EXPECT_TRUE(holds<HandleUnavailable>(detail::settle_lookup(true, HandleNotFound{})));
  EXPECT_TRUE(holds<HandleNotFound>(detail::settle_lookup(false, HandleNotFound{})));
  EXPECT_TRUE(holds<HandleLive>(detail::settle_lookup(true, HandleLive{})));
}

TEST(HandleState, LiveAnswerIsACopy) {
  RunHandleContents c;
  c.handles = {handle(1, 1)};
  RunHandleRegistry reg(std::move(c));
  auto before = std::get<HandleLive>(reg.handle_state(uuid_n(1))).handle;
  GrantedScope narrower = wide_scope();
  narrower.allowed_tools = {"read"};
  run_now(reg.set_scope(uuid_n(1), narrower));
  EXPECT_EQ(before.scope.allowed_tools.size(), 3u);
  EXPECT_EQ(std::get<HandleLive>(reg.handle_state(uuid_n(1))).handle.scope, narrower);
  EXPECT_TRUE(reg.has_handle_scope(uuid_n(1)));
}

TEST(Probes, AgentRequiresHandleAndRoots) {
  RunHandleContents c;
  c.agent_handles = {{uuid_n(1), {}}, {uuid_n(2), {uuid_n(10)}}};
  c.handle_required_agents = {uuid_n(3)};
  c.root_handles = {uuid_n(10)};
  c.governance_ready = true;
  RunHandleRegistry reg(std::move(c));
  EXPECT_FALSE(reg.agent_requires_handle(uuid_n(1)));  // empty set counts as no entry
  EXPECT_TRUE(reg.agent_requires_handle(uuid_n(2)));
  EXPECT_TRUE(reg.agent_requires_handle(uuid_n(3)));
  EXPECT_FALSE(reg.agent_requires_handle(uuid_n(4)));
  EXPECT_TRUE(reg.is_root_handle(uuid_n(10)));
  EXPECT_FALSE(reg.is_root_handle(uuid_n(11)));
  EXPECT_TRUE(reg.governance_ready());
  EXPECT_FALSE(RunHandleRegistry().governance_ready());
}

TEST(Ancestors, ChainTowardsRoot) {
  RunHandleContents c;
  RunHandle root = handle(1, 1);
  RunHandle parent = handle(2, 1);
  RunHandle child = handle(3, 2);
  RunHandle grandchild = handle(4, 3);
  grandchild.delegator_agent_id = child.delegator_agent_id;  // repeated delegator listed once
  c.handles = {root, parent, child, grandchild};
  c.root_handles = {uuid_n(1)};
  RunHandleRegistry reg(std::move(c));

  EXPECT_TRUE(run_now(reg.ancestors(uuid_n(1))).value().empty());
  auto links = run_now(reg.ancestors(uuid_n(4))).value();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].delegator_agent_id, grandchild.delegator_agent_id);
  EXPECT_EQ(links[0].delegator_ref, grandchild.delegator_ref);
  EXPECT_EQ(links[1].delegator_agent_id, parent.delegator_agent_id);
}

TEST(Ancestors, SelfParentNonRootContributesItsLink) {
  RunHandleContents c;
  c.handles = {handle(1, 1)};
  RunHandleRegistry reg(std::move(c));
  EXPECT_EQ(run_now(reg.ancestors(uuid_n(1))).value().size(), 1u);
}

TEST(Ancestors, DeepChainStopsAfter64Lookups) {
  RunHandleContents c;
  for (uint32_t i = 1; i <= 200; ++i) c.handles.push_back(handle(i, i + 1));
  RunHandleRegistry reg(std::move(c));
  auto links = run_now(reg.ancestors(uuid_n(1)));
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(links.value().size(), 64u);
  EXPECT_EQ(links.value().back().delegator_agent_id, uuid_n(5000 + 65));
}

TEST(Ancestors, UnavailableHandleFailsTheWalk) {
  RunHandleContents c;
  c.handles = {handle(1, 2), handle(2, 3), handle(3, 3)};
  c.unavailable_handles = {uuid_n(3)};
  RunHandleRegistry reg(std::move(c));
  EXPECT_FALSE(run_now(reg.ancestors(uuid_n(1))).has_value());
}

TEST(Ancestors, InvalidatedAncestorEndsTheWalk) {
  RunHandleContents c;
  c.handles = {handle(1, 2), handle(2, 3), handle(3, 3)};
  RunHandleRegistry reg(std::move(c));
  run_now(reg.invalidate(uuid_n(2), Reason::OperatorKill));
  EXPECT_EQ(run_now(reg.ancestors(uuid_n(1))).value().size(), 1u);
}

TEST(Invalidate, RecordsOnceAndRetiresParent) {
  RunHandleContents c;
  RunHandle by_text = handle(1, 1);
  by_text.delegator_ref = uuid_n(77).to_string();
  RunHandle by_field = handle(2, 1);
  by_field.delegator_ref_uuid = uuid_n(78);
  RunHandle none = handle(3, 1);  // delegator_ref "agent-1" is no UUID
  c.handles = {by_text, by_field, none};
  RunHandleRegistry reg(std::move(c));

  run_now(reg.invalidate(uuid_n(1), Reason::OutOfScopeToolCall));
  run_now(reg.invalidate(uuid_n(2), Reason::TimeBudgetExceeded));
  run_now(reg.invalidate(uuid_n(3), Reason::OutOfScopeToolCall));
  EXPECT_EQ(reg.retired_parent(uuid_n(1)), std::make_pair(uuid_n(77), AGENT));
  EXPECT_EQ(reg.retired_parent(uuid_n(2)), std::make_pair(uuid_n(78), AGENT));
  EXPECT_EQ(reg.retired_parent(uuid_n(3)), std::nullopt);
  EXPECT_EQ(reg.live_count(), 0u);

  const auto first = reg.invalidation(uuid_n(1));
  run_now(reg.invalidate(uuid_n(1), Reason::OperatorKill));
  EXPECT_EQ(reg.invalidation(uuid_n(1)), first);
  EXPECT_EQ(first->reason, Reason::OutOfScopeToolCall);

  // An id never live is recorded too.
  run_now(reg.invalidate(uuid_n(50), Reason::OperatorKill));
  auto state = reg.handle_state(uuid_n(50));
  ASSERT_TRUE(holds<HandleInvalidated>(state));
  EXPECT_EQ(std::get<HandleInvalidated>(state).reason, Reason::OperatorKill);
  EXPECT_EQ(as_str(Reason::ParentHandleInvalidated), "parent_handle_invalidated");
}

TEST(SetScope, NotLiveWritesOnlyTheScopeRecord) {
  RunHandleRegistry reg;
  run_now(reg.set_scope(uuid_n(1), wide_scope()));
  EXPECT_TRUE(reg.has_handle_scope(uuid_n(1)));
  EXPECT_TRUE(holds<HandleNotFound>(reg.handle_state(uuid_n(1))));
}

// root 1 -> A 2, B 3; A -> C 4; plus an unrelated tree 10 -> 11.
RunHandleContents tree() {
  RunHandleContents c;
  c.handles = {handle(1, 1), handle(2, 1), handle(3, 1), handle(4, 2), handle(10, 10),
               handle(11, 10)};
  c.root_handles = {uuid_n(1), uuid_n(10)};
  return c;
}

TEST(Sever, BreadthFirstWithReplayableRecord) {
  RunHandleRegistry reg(tree());
  auto desc = reg.descendants(uuid_n(1));
  ASSERT_EQ(desc.size(), 3u);
  EXPECT_EQ(desc[2], uuid_n(4));  // grandchild after both children

  auto out = run_now(reg.sever_subtree(uuid_n(1)));
  EXPECT_EQ(out, (SeverOutcome{SeverOutcome::Tag::Severed, false, 3}));
  for (uint32_t id : {2u, 3u, 4u}) {
    EXPECT_EQ(reg.invalidation(uuid_n(id))->reason, Reason::ParentHandleInvalidated) << id;
  }
  EXPECT_EQ(reg.invalidation(uuid_n(1))->reason, Reason::SeverSubtree);
  EXPECT_EQ(reg.sever_record(uuid_n(1)), (SeverRecord{desc, true}));
  EXPECT_EQ(reg.live_count(), 2u);

  auto again = run_now(reg.sever_subtree(uuid_n(1)));
  EXPECT_EQ(again, (SeverOutcome{SeverOutcome::Tag::Severed, true, 3}));
  EXPECT_EQ(reg.live_count(), 2u);
}

TEST(Sever, UnknownRootWritesNothing) {
  RunHandleRegistry reg(tree());
  EXPECT_EQ(run_now(reg.sever_subtree(uuid_n(99))).tag, SeverOutcome::Tag::NotFound);
  EXPECT_EQ(reg.invalidation(uuid_n(99)), std::nullopt);
  EXPECT_EQ(reg.sever_record(uuid_n(99)), std::nullopt);
}

TEST(Sever, InvalidatedRootStillSeversLiveChildren) {
  RunHandleRegistry reg(tree());
  run_now(reg.invalidate(uuid_n(1), Reason::OperatorKill));
  run_now(reg.invalidate(uuid_n(2), Reason::OperatorKill));  // C below A is now unreachable
  auto out = run_now(reg.sever_subtree(uuid_n(1)));
  EXPECT_EQ(out, (SeverOutcome{SeverOutcome::Tag::Severed, false, 1}));
  EXPECT_EQ(reg.invalidation(uuid_n(1))->reason, Reason::OperatorKill);  // first reason kept
  EXPECT_TRUE(holds<HandleLive>(reg.handle_state(uuid_n(4))));
}

TEST(Sever, AgentSubtrees) {
  RunHandleContents c;
  c.handles = {handle(1, 1, AGENT), handle(2, 1, AGENT), handle(3, 3, OTHER_AGENT)};
  RunHandleRegistry reg(std::move(c));
  EXPECT_EQ(run_now(reg.sever_agent_subtrees(AGENT)), 2u);
  EXPECT_TRUE(holds<HandleInvalidated>(reg.handle_state(uuid_n(1))));
  EXPECT_TRUE(holds<HandleInvalidated>(reg.handle_state(uuid_n(2))));
  EXPECT_TRUE(reg.sever_record(uuid_n(1)).has_value());
  EXPECT_TRUE(reg.sever_record(uuid_n(2)).has_value());
  EXPECT_TRUE(holds<HandleLive>(reg.handle_state(uuid_n(3))));
}

GrantedScope with_tools(std::vector<std::string> tools) {
  GrantedScope s = wide_scope();
  s.allowed_tools = std::move(tools);
  return s;
}

TEST(Narrow, EmptyParentToolsEmptyEveryDescendant) {
  RunHandleRegistry reg(tree());
  std::unordered_set<Uuid> visited{uuid_n(1)};
  EXPECT_EQ(run_now(reg.narrow_descendants(uuid_n(1), with_tools({}), &visited)), 3u);
  for (uint32_t id : {2u, 3u, 4u}) {
    auto h = std::get<HandleLive>(reg.handle_state(uuid_n(id))).handle;
    EXPECT_TRUE(h.scope.allowed_tools.empty()) << id;
    EXPECT_EQ(h.scope.allowed_resources, wide_scope().allowed_resources) << id;
  }
}

TEST(Narrow, UnchangedChildStillNarrowsItsChildren) {
  RunHandleContents c;
  c.handles = {handle(1, 1), handle(2, 1, AGENT, with_tools({"read"})),
               handle(3, 2, AGENT, with_tools({"read", "exec"}))};
  RunHandleRegistry reg(std::move(c));
  std::unordered_set<Uuid> visited{uuid_n(1)};
  EXPECT_EQ(run_now(reg.narrow_descendants(uuid_n(1), with_tools({"read"}), &visited)), 1u);
  EXPECT_EQ(std::get<HandleLive>(reg.handle_state(uuid_n(3))).handle.scope.allowed_tools,
            std::vector<std::string>{"read"});
}

TEST(Narrow, NumericLimitsTakeTheSmaller) {
  GrantedScope low = wide_scope();
  low.max_depth = 1;
  GrantedScope high = wide_scope();
  high.max_depth = 9;
  high.time_budget_seconds = 4294967295u;
  RunHandleContents c;
  c.handles = {handle(1, 1), handle(2, 1, AGENT, low), handle(3, 1, AGENT, high)};
  RunHandleRegistry reg(std::move(c));
  std::unordered_set<Uuid> visited{uuid_n(1)};
  EXPECT_EQ(run_now(reg.narrow_descendants(uuid_n(1), wide_scope(), &visited)), 1u);
  EXPECT_EQ(std::get<HandleLive>(reg.handle_state(uuid_n(2))).handle.scope.max_depth, 1u);
  auto h3 = std::get<HandleLive>(reg.handle_state(uuid_n(3))).handle.scope;
  EXPECT_EQ(h3.max_depth, 5u);
  EXPECT_EQ(h3.time_budget_seconds, 600u);
}

TEST(Narrow, NeverLiftsAResourceOrIntentRestriction) {
  GrantedScope parent = wide_scope();
  parent.allowed_resources = matchers({"r1"});
  GrantedScope disjoint = wide_scope();
  disjoint.allowed_resources = matchers({"r2"});
  GrantedScope unrestricted = wide_scope();
  unrestricted.allowed_intents = {};
  RunHandleContents c;
  c.handles = {handle(1, 1), handle(2, 1, AGENT, disjoint), handle(3, 2), handle(4, 1, AGENT,
                                                                                 unrestricted)};
  RunHandleRegistry reg(std::move(c));
  std::unordered_set<Uuid> visited{uuid_n(1)};
  // Child 2 shares no resource with the parent: it and its child 3 are invalidated (2 counted);
  // child 4's resources narrow to r1 and its empty intents take the parent's (1 counted).
  EXPECT_EQ(run_now(reg.narrow_descendants(uuid_n(1), parent, &visited)), 3u);
  EXPECT_EQ(reg.invalidation(uuid_n(2))->reason, Reason::ScopeAttenuationViolation);
  EXPECT_EQ(reg.invalidation(uuid_n(3))->reason, Reason::ParentHandleInvalidated);
  auto h4 = std::get<HandleLive>(reg.handle_state(uuid_n(4))).handle.scope;
  EXPECT_EQ(h4.allowed_resources, matchers({"r1"}));
  EXPECT_EQ(h4.allowed_intents, parent.allowed_intents);

  // A parent with an empty (unrestricted) resource list leaves a child's list as it is.
  GrantedScope open = wide_scope();
  open.allowed_resources = {};
  std::unordered_set<Uuid> fresh{uuid_n(1)};
  EXPECT_EQ(run_now(reg.narrow_descendants(uuid_n(1), open, &fresh)), 0u);
  EXPECT_EQ(std::get<HandleLive>(reg.handle_state(uuid_n(4))).handle.scope.allowed_resources,
            matchers({"r1"}));
}

TEST(Narrow, DeepChainCompletes) {
  RunHandleContents c;
  constexpr uint32_t N = 2000;
  c.handles.push_back(handle(1, 1));
  for (uint32_t i = 2; i <= N; ++i) c.handles.push_back(handle(i, i - 1));
  RunHandleRegistry reg(std::move(c));
  std::unordered_set<Uuid> visited{uuid_n(1)};
  EXPECT_EQ(run_now(reg.narrow_descendants(uuid_n(1), with_tools({"read"}), &visited)), N - 1);
  EXPECT_EQ(std::get<HandleLive>(reg.handle_state(uuid_n(N))).handle.scope.allowed_tools,
            std::vector<std::string>{"read"});
}

TEST(Attenuate, Outcomes) {
  using Tag = AttenuateOutcome::Tag;
  RunHandleContents c;
  c.handles = {handle(1, 1, AGENT, with_tools({"read", "write"})),
               handle(2, 1, AGENT, with_tools({"write"})), handle(3, 1, AGENT, with_tools({"read"}))};
  RunHandleRegistry reg(std::move(c));
  const Uuid id = uuid_n(1);

  EXPECT_EQ(run_now(reg.attenuate(uuid_n(99), AGENT, with_tools({}))).tag, Tag::Missing);
  EXPECT_EQ(run_now(reg.attenuate(id, OTHER_AGENT, with_tools({"read"}))).tag, Tag::NotOwner);
  EXPECT_EQ(run_now(reg.attenuate(id, AGENT, with_tools({"read", "exec"}))).tag, Tag::NotSubset);
  EXPECT_EQ(run_now(reg.attenuate(id, AGENT, with_tools({"read", "write"}))).tag,
            Tag::NoAuthorityRemoved);
  EXPECT_EQ(run_now(reg.attenuate(id, AGENT, with_tools({"read", "read", "write"}))).tag,
            Tag::NoAuthorityRemoved);
  GrantedScope empties_resources = with_tools({"read"});
  empties_resources.allowed_resources = {};
  EXPECT_EQ(run_now(reg.attenuate(id, AGENT, empties_resources)).tag, Tag::NotSubset);
  GrantedScope empties_intents = with_tools({"read"});
  empties_intents.allowed_intents = {};
  EXPECT_EQ(run_now(reg.attenuate(id, AGENT, empties_intents)).tag, Tag::NotSubset);
  EXPECT_FALSE(reg.has_handle_scope(id));  // nothing changed so far

  auto out = run_now(reg.attenuate(id, AGENT, with_tools({"read"})));
  ASSERT_EQ(out.tag, Tag::Narrowed);
  EXPECT_EQ(out.count, 1u);  // child 2 loses "write"; child 3 already fits
  EXPECT_EQ(out.scope, with_tools({"read"}));
  EXPECT_EQ(reg.handle_scope(id), with_tools({"read"}));
  EXPECT_TRUE(std::get<HandleLive>(reg.handle_state(uuid_n(2))).handle.scope.allowed_tools.empty());
}

TEST(Attenuate, SmallerBudgetRemovesAuthority) {
  RunHandleContents c;
  c.handles = {handle(1, 1)};
  RunHandleRegistry reg(std::move(c));
  GrantedScope s = wide_scope();
  s.time_budget_seconds = 0;
  EXPECT_EQ(run_now(reg.attenuate(uuid_n(1), AGENT, s)).tag, AttenuateOutcome::Tag::Narrowed);
}

TEST(ScopeIsSubset, Rules) {
  GrantedScope b = wide_scope();
  GrantedScope a = b;
  a.deadline.reset();
  a.depth = 7;
  EXPECT_TRUE(scope_is_subset(a, b));  // deadline and depth not compared
  a.allowed_tools = {"read", "read"};
  EXPECT_TRUE(scope_is_subset(a, b));
  a.allowed_resources = matchers({"r3"});
  EXPECT_FALSE(scope_is_subset(a, b));
  GrantedScope empty_b = b;
  empty_b.allowed_intents = {};
  EXPECT_FALSE(scope_is_subset(b, empty_b));
  a = b;
  a.max_depth = 6;
  EXPECT_FALSE(scope_is_subset(a, b));
}

TEST(Concurrency, ParallelSeversAndLookupsAgree) {
  RunHandleContents c;
  for (uint32_t i = 1; i <= 400; ++i) c.handles.push_back(handle(i, i <= 4 ? i : (i % 4) + 1));
  RunHandleRegistry reg(std::move(c));
  std::vector<std::thread> threads;
  for (uint32_t t = 1; t <= 4; ++t) {
    threads.emplace_back([&reg, t] {
      run_now(reg.sever_subtree(uuid_n(t)));
      for (uint32_t i = 1; i <= 400; ++i) (void)run_now(reg.lookup(uuid_n(i)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(reg.live_count(), 0u);
  for (uint32_t i = 1; i <= 400; ++i) {
    EXPECT_TRUE(holds<HandleInvalidated>(reg.handle_state(uuid_n(i)))) << i;
  }
}

}  // namespace
}  // namespace fh::apdp
