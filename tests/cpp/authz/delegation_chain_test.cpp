/*
 * Tests how the authorization service walks a session's chain of parents and turns a goal into
 * delegation facts. The session helper records a parent only as a "parent_session_id" key in the
 * session's JSON context, and every goal built here allows the research and custom "ops"
 * categories. The fixture's chain_ids collects the ids that walk_session_parents yields from a
 * start session. Its facts parses a request text, passes it to derive_delegation_chain together
 * with the goal id from the request's context, and renders the result as JSON text, so the tests
 * compare whole strings, key order included.
 */
#include <gtest/gtest.h>

#include "apdp/authz/authz_internal.h"
#include "common/json_writer.h"
#include "stage_fixture.h"

namespace fh::apdp {
namespace {

// With no parent the context gets no parent key, so the walk ends at this session; a session's
// action count is 0 unless given.
Session session(std::string id, std::optional<std::string> parent, std::string ref = "owner",
                std::optional<std::string> goal = std::nullopt, uint32_t actions = 0) {
  Session s;
  s.id = std::move(id);
  s.ref = std::move(ref);
  s.goal_id = std::move(goal);
  s.action_count = actions;
  common::json::Object ctx;
  if (parent) ctx.push_back("parent_session_id", *parent);
  s.context = std::move(ctx);
  return s;
}

// Leaving max_actions unset means the derived facts carry no goal_max_actions key.
Goal goal(std::string id, std::string ref, std::optional<uint32_t> max_actions = std::nullopt) {
  Goal g;
  g.id = std::move(id);
  g.ref = std::move(ref);
  g.allowed_intent_categories = {IntentCategory::Kind::Research, IntentCategory::custom("ops")};
  g.max_actions = max_actions;
  return g;
}

class DelegationChain : public testing::StageFixture {
 protected:
  std::vector<std::string> chain_ids(std::string start) {
    std::vector<std::string> ids;
    for (const Session& s : run(service->walk_session_parents(std::move(start)))) ids.push_back(s.id);
    return ids;
  }
  // The goal id is read only from the request context, and the intent's goal id is not passed
  // separately.
  std::string facts(std::string_view text) {
    AuthorizationRequest r = parse(text);
    return common::json::to_string(
        run(service->derive_delegation_chain(r, context_goal_id(r.context))));
  }
};

TEST_F(DelegationChain, WalkStopsAtACycleAMissingParentAndSixteenSessions) {
  put_session(session("s1", "s2"));
  put_session(session("s2", "s1"));
  // s1 and s2 name each other as parents, so the walk yields s1 and s2 once each and then stops
  // instead of looping.
  EXPECT_EQ(chain_ids("s1"), (std::vector<std::string>{"s1", "s2"}));
  put_session(session("lone", "missing"));
  EXPECT_EQ(chain_ids("lone"), std::vector<std::string>{"lone"});
  // A start id with no stored session yields an empty chain rather than a one-element one.
  EXPECT_TRUE(chain_ids("missing").empty());
  // Stores c1..c17, each pointing at the next, with c17 pointing at an absent c18. The walk is
  // capped at 16 sessions, so c16 is the last one returned and c17 is never reached.
  for (int i = 1; i <= 17; ++i) put_session(session("c" + std::to_string(i), "c" + std::to_string(i + 1)));
  auto long_chain = chain_ids("c1");
  ASSERT_EQ(long_chain.size(), 16u);
  EXPECT_EQ(long_chain.back(), "c16");
}

TEST_F(DelegationChain, GoalFactsWhenTheGoalBelongsToTheAgentOrTheLastSessionsOwner) {
  put_goal(goal("g-agent", "a1", 10));
  put_goal(goal("g-owner", "root-owner"));
  // "child" is owned by a1 with 1 action, and its parent "top" is owned by root-owner with goal
  // g-owner and 7 actions; top is the last session in the chain.
  put_session(session("child", "top", "a1", std::nullopt, 1));
  put_session(session("top", std::nullopt, "root-owner", "g-owner", 7));
  // The agent's own goal, no session chain: no action count.
  EXPECT_EQ(facts(R"({"principal":"Agent::\"a1\"","action":"a","resource":"r","context":{"goal_id":"g-agent"}})"),
            R"({"allowed_intent_categories":["research","custom:ops"],"goal_max_actions":10})");
  EXPECT_EQ(facts(R"({"principal":"User::\"u1\"","action":"a","resource":"r","context":{"goal_id":"g-agent"}})"),
            "{}")
      << "the goal does not belong to a user principal";
  // The last session's goal wins over the intent's and the context's, and its owner makes it apply;
  // the action count is the last session's.
  EXPECT_EQ(facts(R"({"principal":"User::\"u1\"","action":"a","resource":"r","session_id":"child",
                      "intent":{"objective":"o","category":"research","goal_id":"g-agent"},
                      "context":{"goal_id":"g-agent"}})"),
            R"({"allowed_intent_categories":["research","custom:ops"],"goal_action_count":7})");
  // A goal id with no stored goal yields an empty object.
  EXPECT_EQ(facts(R"({"principal":"Agent::\"a1\"","action":"a","resource":"r","context":{"goal_id":"nope"}})"), "{}");
}

TEST_F(DelegationChain, ContextGoalIdBoundsAndTheGoalCache) {
  // A 128-character goal id is accepted, while a 129-character one yields no facts even though a
  // goal with that id is stored.
  const std::string at_limit(128, 'g');
  put_goal(goal(at_limit, "a1"));
  put_goal(goal(std::string(129, 'g'), "a1"));
  auto with_goal = [&](const std::string& id) {
    return facts(R"({"principal":"Agent::\"a1\"","action":"a","resource":"r","context":{"goal_id":")" + id + R"("}})");
  };
  EXPECT_NE(with_goal(at_limit), "{}");
  EXPECT_EQ(with_goal(std::string(129, 'g')), "{}");
  // Cached once, a goal is served from the cache although the store changes.
  Goal changed = goal(at_limit, "someone-else");
  // After the update the store names someone-else as the owner, so a store read would no longer
  // match agent a1. A non-empty result therefore shows that the earlier cached copy was used.
  ASSERT_TRUE(run(stores.goals->update(changed)).has_value());
  EXPECT_NE(with_goal(at_limit), "{}");
}

TEST_F(DelegationChain, GoalFactsReachTheContextBeforeTheIntentKeys) {
  put_goal(goal("g1", "a1", 5));
  // The context already carries goal_max_actions 999, and the check below expects the goal's 5 to
  // replace it.
  auto out = decide(parse(R"({"principal":"Agent::\"a1\"","action":"Action::\"read\"","resource":"Document::\"d\"",
                             "intent":{"objective":"o","category":"research"},"context":{"goal_id":"g1",
                             "goal_max_actions":999}})"));
  ASSERT_TRUE(out.has_value());
  std::vector<std::string> keys;
  for (const auto& e : out->details.find("context")->as_object()) keys.push_back(e.key);
  // The supplied goal_max_actions does not keep its place after goal_id: the derived value sits
  // after allowed_intent_categories, and the intent keys and context_enriched_by come last.
  EXPECT_EQ(keys, (std::vector<std::string>{"goal_id", "execution_id", "authority_class", "intent_enforcement_mode",
                                            "agent", "execution", "allowed_intent_categories", "goal_max_actions",
                                            "intent_category", "intent_aligned", "context_enriched_by"}));
  EXPECT_EQ(out->details.find("context")->find("goal_max_actions")->as_int(), 5);
}

}  // namespace
}  // namespace fh::apdp
