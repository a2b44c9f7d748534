// Which conformance failure an entity reports when it has several: the declared attributes are
// checked in name order first (missing or mistyped), undeclared ones after, the first by name.
#include <gtest/gtest.h>

#include "test_util.h"

namespace fh::cedar {
namespace {

using testing::json;

TEST(ConformOrderTest, FirstFailureByDeclaredNameThenUndeclared) {
  const Schema schema = *Schema::from_json(json(R"({"": {
    "entityTypes": {"User": {"shape": {"type": "Record", "attributes": {
      "b": {"type": "Long"}, "d": {"type": "String"}, "f": {"type": "Long", "required": false},
      "rec": {"type": "Record", "required": false, "attributes": {"x": {"type": "Long"}}}}}}},
    "actions": {}
  }})"));
  struct Case {
    const char* attrs;
    const char* message;  // empty: accepted
  } cases[] = {
      {R"({"b": 1, "d": "x"})", ""},
      {R"({"b": 1, "d": "x", "f": 2, "rec": {"x": 3}})", ""},
      {R"({"a": 0, "d": "x"})", "entity `User::\"u\"`: missing required attribute `b`"},
      {R"({"a": 0, "b": "no", "d": "x"})",
       "entity `User::\"u\"`, attribute `b`: type mismatch: value \"no\" does not have the expected type Long"},
      {R"({"z": 0, "c": 0, "b": 1, "d": "x"})", "entity `User::\"u\"`: unexpected attribute `c`"},
      {R"({"b": 1, "d": "x", "g": 0, "e": 0})", "entity `User::\"u\"`: unexpected attribute `e`"},
      {R"({"b": 1, "d": "x", "zz": 0})", "entity `User::\"u\"`: unexpected attribute `zz`"},
      {R"({"0": 1, "b": 1})", "entity `User::\"u\"`: missing required attribute `d`"},
      {R"({"b": 1, "d": "x", "rec": {"y": 1, "x": 2}})",
       "entity `User::\"u\"`, attribute `rec`: unexpected attribute `y`"},
      {R"({"b": 1, "d": "x", "rec": {}})", "entity `User::\"u\"`, attribute `rec`: missing required attribute `x`"},
  };
  for (const auto& c : cases) {
    auto e = entities_from_json(
        json(std::string(R"([{"uid": {"type": "User", "id": "u"}, "attrs": )") + c.attrs + R"(, "parents": []}])"), &schema);
    if (*c.message == '\0') {
      EXPECT_TRUE(e) << c.attrs << ": " << e.error();
      continue;
    }
    ASSERT_FALSE(e) << c.attrs;
    EXPECT_EQ(e.error().text(), c.message) << c.attrs;
  }
}

}  // namespace
}  // namespace fh::cedar
