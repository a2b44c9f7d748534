// Entity collections that share the schema's action entities must answer exactly as collections
// built whole.
#include <gtest/gtest.h>

#include "test_util.h"

namespace fh::cedar {
namespace {

using testing::json;
using testing::uid;

class SharedActionsTest : public ::testing::Test {
 protected:
  Schema schema_ = *Schema::from_json(json(R"({"": {
    "entityTypes": {
      "User": {"memberOfTypes": ["Group"], "shape": {"type": "Record", "attributes": {"age": {"type": "Long"}}}},
      "Group": {"memberOfTypes": ["Group"]}
    },
    "actions": {
      "all": {},
      "reads": {"memberOf": [{"id": "all"}]},
      "writes": {"memberOf": [{"id": "all"}]},
      "read": {"memberOf": [{"id": "reads"}], "appliesTo": {"principalTypes": ["User"], "resourceTypes": ["Group"]}},
      "edit": {"memberOf": [{"id": "reads"}, {"id": "writes"}],
               "appliesTo": {"principalTypes": ["User"], "resourceTypes": ["Group"]}}
    }
  }})"));
  Entities actions_ = Entities::schema_actions(schema_);

  static Entity user(std::string id, int64_t age, std::vector<EntityUid> parents = {}) {
    return Entity(uid("User", std::move(id)), {{"age", Value(static_cast<long long>(age))}}, std::move(parents));
  }
};

TEST_F(SharedActionsTest, AnswersAsTheWholeCollection) {
  const std::vector<EntityUid> probes = {
      uid("User", "u"),        uid("User", "v"),       uid("Group", "g"),       uid("Group", "h"),
      uid("Action", "all"),    uid("Action", "reads"), uid("Action", "writes"), uid("Action", "read"),
      uid("Action", "edit"),   uid("Action", "nope"),
  };
  struct Case {
    const char* name;
    std::vector<Entity> entities;
  } cases[] = {
      {"nothing given", {}},
      {"entities with parents", {user("u", 1, {uid("Group", "g")}), Entity(uid("Group", "g"), {}, {uid("Group", "h")})}},
      {"a parent cycle", {Entity(uid("Group", "g"), {}, {uid("Group", "h")}), Entity(uid("Group", "h"), {}, {uid("Group", "g")})}},
      // An action given again, its groups repeated and reordered: it hides the shared entry.
      {"a given action", {user("v", 2), Entity(uid("Action", "edit"), {}, {uid("Action", "writes"), uid("Action", "reads"), uid("Action", "writes")})}},
      {"a duplicate", {user("u", 1), user("u", 2)}},
      // A request's two entities without parents, held in place.
      {"two entities without parents", {user("u", 1), Entity(uid("Group", "g"))}},
      {"an identical duplicate", {user("u", 1), user("u", 1)}},
      {"a wrong attribute on the second", {user("u", 1), Entity(uid("User", "v"), {{"age", Value("old")}})}},
      {"a wrong attribute", {Entity(uid("User", "u"), {{"age", Value("old")}})}},
      {"an action that differs from its declaration", {Entity(uid("Action", "edit"), {}, {uid("Action", "all")})}},
      {"an undeclared action", {Entity(uid("Action", "nope"))}},
      {"an undeclared type", {Entity(uid("Robot", "r"))}},
  };
  for (const auto& c : cases) {
    auto whole = Entities::create(c.entities, &schema_);
    auto shared = Entities::create(c.entities, schema_, actions_);
    ASSERT_EQ(whole.has_value(), shared.has_value()) << c.name;
    if (c.entities.size() == 2) {
      // The request's form, a principal and a resource, answers as the list does.
      auto pair = Entities::create_for_request(c.entities[0], c.entities[1], schema_, actions_);
      ASSERT_EQ(pair.has_value(), whole.has_value()) << c.name;
      if (pair) {
        EXPECT_EQ(pair->size(), whole->size()) << c.name;
      } else {
        EXPECT_EQ(pair.error(), whole.error()) << c.name;
      }
    }
    if (!whole) {
      EXPECT_EQ(shared.error(), whole.error()) << c.name;
      continue;
    }
    EXPECT_EQ(shared->size(), whole->size()) << c.name;
    for (const auto& a : probes) {
      const Entity* w = whole->find(a);
      const Entity* s = shared->find(a);
      ASSERT_EQ(w == nullptr, s == nullptr) << c.name << " " << a.to_string();
      // The one-lookup form that binds the request's entities answers alike.
      const std::vector<EntityUid>* w_anc = nullptr;
      const std::vector<EntityUid>* s_anc = nullptr;
      EXPECT_EQ(whole->find(a, w_anc), w) << c.name << " " << a.to_string();
      EXPECT_EQ(shared->find(a, s_anc) == nullptr, s == nullptr) << c.name << " " << a.to_string();
      ASSERT_EQ(w_anc == nullptr, s_anc == nullptr) << c.name << " " << a.to_string();
      if (w_anc) {
        EXPECT_EQ(*s_anc, *w_anc) << c.name << " " << a.to_string();
      }
      if (w) {
        EXPECT_EQ(s->attrs(), w->attrs()) << c.name << " " << a.to_string();
        EXPECT_EQ(s->parents(), w->parents()) << c.name << " " << a.to_string();
      }
      for (const auto& b : probes) {
        EXPECT_EQ(shared->is_ancestor(a, b), whole->is_ancestor(a, b)) << c.name << " " << a.to_string() << " "
                                                                       << b.to_string();
      }
    }
  }
  // The shared collection itself is left as it was.
  EXPECT_EQ(actions_.size(), 5u);
  EXPECT_EQ(actions_.find(uid("User", "u")), nullptr);
  EXPECT_TRUE(actions_.is_ancestor(uid("Action", "edit"), uid("Action", "all")));
}

// The request's action bound from the shared entries keeps its groups, in the scope and in
// conditions alike.
TEST_F(SharedActionsTest, RequestActionKeepsItsGroups) {
  auto set = parse_policies(
      "permit(principal, action in Action::\"all\", resource);\n"
      "permit(principal, action, resource) when { action in Action::\"writes\" };\n"
      "permit(principal, action in [Action::\"reads\"], resource) when { action has x };");
  ASSERT_TRUE(set);
  PolicySet policies;
  for (const auto& p : *set) ASSERT_TRUE(policies.add(p));
  auto entities = Entities::create({user("u", 1)}, schema_, actions_);
  ASSERT_TRUE(entities) << entities.error();
  Request req;
  req.principal = uid("User", "u");
  req.action = uid("Action", "edit");
  req.resource = uid("Group", "g");
  AuthorizationResult r = is_authorized(req, policies, *entities);
  EXPECT_EQ(r.decision, Decision::Allow);
  EXPECT_EQ(r.determining, (std::vector<std::string>{"policy0", "policy1"}));
  EXPECT_TRUE(r.errors.empty());
}

// A collection that is not the schema's actions is not shared: the result is built whole.
TEST_F(SharedActionsTest, OtherCollectionsAreNotShared) {
  auto other = Entities::create({user("w", 3)});
  ASSERT_TRUE(other);
  for (const Entities* actions : std::vector<const Entities*>{&*other, nullptr}) {
    Entities empty;
    auto e = Entities::create({user("u", 1)}, schema_, actions ? *actions : empty);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->find(uid("User", "w")), nullptr);
    EXPECT_NE(e->find(uid("Action", "read")), nullptr);
    EXPECT_EQ(e->size(), 6u);
  }
}

}  // namespace
}  // namespace fh::cedar
