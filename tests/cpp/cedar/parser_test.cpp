// Policy syntax: accepted and refused texts, error positions, annotations, limits.
#include <functional>

#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"
#include "small_stack.h"
#include "test_util.h"

namespace fh::cedar {
namespace {

TEST(ParserTest, AcceptsTheWholeScopeGrammar) {
  const char* ok[] = {
      "permit(principal, action, resource);",
      "forbid(principal, action, resource,);",
      "permit(principal == User::\"a\", action == Action::\"view\", resource == Doc::\"d\");",
      "permit(principal in Group::\"g\", action in Action::\"all\", resource in Folder::\"f\");",
      "permit(principal is User, action in [Action::\"a\", NS::Action::\"b\",], resource is NS::Doc in NS::F::\"x\");",
      "permit(principal is User in Group::\"g\", action, resource);",
      "permit(principal, action, resource) when { true } unless { false } when { 1 < 2 };",
      "permit(principal, action, resource) // comment\n when { context.a // trailing\n == 1 };",
      "@id(\"x\") @if(\"reserved names are fine\") @noValue permit(principal, action, resource);",
      "permit(principal == NS :: User :: \"a\", action, resource);",
      "permit(principal, action, resource) when { \"\\u{1F600}\\x41\\n\\t\\0\\'\\\"\" != \"\" };",
      // Any Unicode whitespace separates tokens: form feed, vertical tab, U+00A0, U+2028, U+3000.
      "permit(principal,\faction,\vresource)\u00A0when\u2028{\u3000true\u0085};",
      "permit(principal, action, resource) when { context.f(1) };",  // unknown method: refused below
  };
  for (size_t i = 0; i + 1 < std::size(ok); ++i) {
    auto p = parse_policy("id", ok[i]);
    EXPECT_TRUE(p) << ok[i] << ": " << p.error().to_string();
  }
}

TEST(ParserTest, RefusesMalformedPolicies) {
  const char* bad[] = {
      "",
      "permit(principal, action, resource)",
      "permit(principal, action);",
      "permit(action, principal, resource);",
      "allow(principal, action, resource);",
      "permit(principal is User == User::\"a\", action, resource);",
      "permit(principal == User::\"a\" is User, action, resource);",
      "permit(principal, action is Action, resource);",
      "permit(principal in [User::\"a\"], action, resource);",
      "permit(principal == \"a\", action, resource);",
      "permit(principal == User, action, resource);",
      "permit(principal == ?principal, action, resource);",
      "permit(principal, action, resource in ?resource);",
      "permit(principal, action, resource) when { ?principal == 1 };",
      "permit(principal, action, resource) when { };",
      "permit(principal, action, resource) when { true } otherwise { false };",
      "@a(\"1\") @a(\"2\") permit(principal, action, resource);",
      "@a(1) permit(principal, action, resource);",
      "permit(principal == if::\"a\", action, resource);",
      "permit(principal == __cedar::\"a\", action, resource);",
      "permit(principal, action, resource) when { \"\\q\" == \"\" };",
      "permit(principal, action, resource) when { \"\\x80\" == \"\" };",
      "permit(principal, action, resource) when { \"\\u{D800}\" == \"\" };",
      "permit(principal, action, resource) when { \"\\u{110000}\" == \"\" };",
      "permit(principal, action, resource) when { \"abc };",
      "permit(principal, action, resource) when { 1 = 1 };",
      "/* block */ permit(principal, action, resource);",
      "permit(principal,\u200Baction, resource);",  // zero width space is not whitespace
      "permit(principal, action, resource) when { foo };",
      "permit(principal, action, resource) when { context.f(1) };",
      "permit(principal, action, resource); permit(principal, action, resource);",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parse_policy("id", text)) << text;
  }
}

TEST(ParserTest, ErrorsNameLineAndColumn) {
  struct Row {
    const char* text;
    uint32_t line, column;
  };
  const Row rows[] = {
      {"permit(principal, action, resource) when { 1 + };", 1, 48},
      {"permit(principal, action, resource)\n  when { context.x < }\n;", 2, 22},
      {"permit(\n  principal,\n  action,\n  resourc\n);", 4, 3},
      {"permit(principal, action, resource) when { \"a\\qb\" };", 1, 46},
      {"permit(principal, action, resource) when { 99999999999999999999 };", 1, 44},
      // The repeated key is reported where it stands, before the malformed entry after it.
      {"permit(principal, action, resource) when { {b: 1, a: 2, \"b\": 3, c: } };", 1, 57},
  };
  for (const auto& row : rows) {
    auto p = parse_policy("id", row.text);
    ASSERT_FALSE(p) << row.text;
    EXPECT_EQ(p.error().line, row.line) << row.text << ": " << p.error().to_string();
    EXPECT_EQ(p.error().column, row.column) << row.text << ": " << p.error().to_string();
    EXPECT_NE(p.error().to_string().find(" at line "), std::string::npos);
  }
}

// Messages that show part of the text show whole characters; bytes that are not UTF-8 are
// escaped, so that every message is valid UTF-8 whatever the text.
TEST(ParserTest, MessagesShowWholeCharacters) {
  struct Row {
    std::string condition;
    const char* message;
  };
  const Row rows[] = {
      {"\"\\\u00e9\" == \"\"", "invalid escape `\\\u00e9`"},
      {"\"\\\u30a2\" == \"\"", "invalid escape `\\\u30a2`"},
      {"\"\\\U0001F600\" == \"\"", "invalid escape `\\\U0001F600`"},
      {"context.s like \"\\\u00fc*\"", "invalid escape `\\\u00fc`"},
      {"\"\\\xff\" == \"\"", "invalid escape `\\\\xff`"},
      {"\"\\\xe3\x82\" == \"\"", "invalid escape `\\\\xe3\\x82`"},
      {"{\"\u00e9\": 1, \"\u00e9\": 2} == {}", "duplicate key `\u00e9` in record literal"},
      {"{\"a\xff\": 1, \"a\xff\": 2} == {}", "duplicate key `a\\xff` in record literal"},
  };
  for (const auto& row : rows) {
    auto p = parse_policy("id", "permit(principal, action, resource) when { " + row.condition + " };");
    ASSERT_FALSE(p) << row.condition;
    EXPECT_EQ(p.error().message, row.message);
    EXPECT_TRUE(common::is_valid_utf8(p.error().to_string())) << p.error().to_string();
  }
}

TEST(ParserTest, PolicyAccessors) {
  auto p = parse_policy("p1", "@zeta(\"z\") @alpha(\"a\") @empty forbid(principal, action, resource);");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ((*p)->id(), "p1");
  EXPECT_EQ((*p)->effect(), Effect::Forbid);
  EXPECT_EQ((*p)->annotation("alpha"), "a");
  EXPECT_EQ((*p)->annotation("empty"), "");
  EXPECT_EQ((*p)->annotation("Alpha"), std::nullopt);
  std::vector<std::pair<std::string, std::string>> want{{"alpha", "a"}, {"empty", ""}, {"zeta", "z"}};
  EXPECT_EQ((*p)->annotations(), want);
}

// Annotations in any order come out sorted by name with their values; a repeat is refused where
// it stands, however many names come before it, and before a malformed annotation after it.
TEST(ParserTest, ManyAnnotations) {
  std::string text;
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 40; ++i) {
    std::string k = std::to_string(i * 17 % 40);
    text += "@a" + k + "(\"v" + k + "\") ";
    want.emplace_back("a" + k, "v" + k);
  }
  std::sort(want.begin(), want.end());
  auto p = parse_policy("p", text + "permit(principal, action, resource);");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ((*p)->annotations(), want);
  EXPECT_EQ((*p)->annotation("a17"), "v17");

  auto repeat = parse_policy("p", text + "@a3(\"x\") @b(1) permit(principal, action, resource);");
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error().column, text.size() + 2);
  EXPECT_NE(repeat.error().to_string().find("duplicate annotation `@a3`"), std::string::npos);
}

TEST(ParserTest, ManyPoliciesGetSequentialIds) {
  auto ps = parse_policies("permit(principal, action, resource);\nforbid(principal, action, resource);");
  ASSERT_TRUE(ps) << ps.error().to_string();
  ASSERT_EQ(ps->size(), 2u);
  EXPECT_EQ((*ps)[0]->id(), "policy0");
  EXPECT_EQ((*ps)[1]->id(), "policy1");
  EXPECT_EQ((*ps)[1]->effect(), Effect::Forbid);
  auto none = parse_policies("  // nothing\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = parse_policies("permit(principal, action, resource);\npermit(principal, action, resource)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line, 2u);
}

// A policy whose condition is `body`.
std::string when(const std::string& body) { return "permit(principal, action, resource) when { " + body + " };"; }

// `depth` copies of `open` and of `close` around `inner`.
std::string nest(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Nesting at the limit parses; one level more is a parse error rather than a stack overflow.
// Both the bracket depth and the height of the tree are bounded: parentheses nest without adding
// nodes, an attribute chain adds nodes without brackets, a set literal does both.
void check_nesting_limit() {
  const std::string too_deep = "expression nested too deeply (limit " + std::to_string(detail::MAX_NESTING) + ")";
  auto nested = [](int depth, const char* open, const char* close) { return when(nest(depth, open, "1", close) + " == 1"); };
  auto chain = [](int depth) { return when(nest(depth, "", "context", ".a")); };
  // A condition `levels` deep: the condition body itself is the first level.
  struct Form {
    const char* name;
    std::function<std::string(int levels)> text;
  };
  const Form exact[] = {
      {"parentheses", [&](int levels) { return nested(levels - 1, "(", ")"); }},
      {"attribute chain", [&](int levels) { return chain(levels - 1); }},
      {"set literals", [&](int levels) { return nested(levels - 1, "[", "]"); }},
      {"record literals", [&](int levels) { return nested(levels - 1, "{a: ", "}"); }},
      {"&& chain", [&](int levels) { return when(nest(levels - 1, "(true && ", "true", ")")); }},
  };
  // Far past the limit first: a raised limit fails here, before the texts at it overflow the stack.
  for (int depth : {1000, 100000}) {
    for (const auto& text : {nested(depth, "(", ")"), nested(depth, "[", "]"), nested(depth, "{a: ", "}"),
                             nested(depth, "-(", ")"), nested(depth, "if true then ", " else 0"), chain(depth)}) {
      auto p = parse_policy("id", text);
      ASSERT_FALSE(p) << text.substr(0, 80);
      EXPECT_EQ(p.error().message, too_deep) << text.substr(0, 80);
    }
    EXPECT_FALSE(parse_policy("id", when(nest(depth, "", "1", " + 1") + " == 0")));
  }
  if (::testing::Test::HasFailure()) return;
  for (const auto& form : exact) {
    SCOPED_TRACE(form.name);
    auto at = parse_policy("id", form.text(detail::MAX_NESTING));
    EXPECT_TRUE(at) << at.error().to_string();
    auto past = parse_policy("id", form.text(detail::MAX_NESTING + 1));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, too_deep);
  }
  // Long flat chains of && and || are not nesting.
  EXPECT_TRUE(parse_policy("id", when(nest(5000, "", "false", " || false"))));
}

TEST(ParserTest, NestingLimit) { check_nesting_limit(); }

// The parser recurses with the nesting: a thread with a small stack reaches the limit all the same.
TEST(ParserTest, NestingLimitOnSmallStacks) {
  EXPECT_PASSES_ON_STACK(fh::stack_test::SMALL_STACK, check_nesting_limit);
  EXPECT_PASSES_WITHIN_BUDGET(check_nesting_limit);
}

TEST(PolicySetTest, AddRemoveVisitCopy) {
  PolicySet set;
  auto a = parse_policy("a", "permit(principal, action, resource);");
  auto b = parse_policy("b", "forbid(principal, action, resource);");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(set.add(*a));
  EXPECT_TRUE(set.add(*b));
  auto again = parse_policy("a", "forbid(principal, action, resource);");
  auto dup = set.add(*again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), Error::Kind::PolicySet);
  EXPECT_EQ(dup.error().text(), "duplicate template or policy id `a`");
  EXPECT_EQ(set.find("a")->effect(), Effect::Permit);  // the first one stays

  PolicySet permits;
  set.for_each([&](const Policy& p) {
    if (p.effect() == Effect::Permit) {
      EXPECT_TRUE(permits.add(set.find(p.id())));
    }
  });
  EXPECT_EQ(permits.size(), 1u);
  EXPECT_TRUE(permits.contains("a"));

  EXPECT_TRUE(set.remove("a"));
  EXPECT_FALSE(set.remove("a"));
  EXPECT_FALSE(set.contains("a"));
  EXPECT_TRUE(set.contains("b"));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.add(*a));
}

}  // namespace
}  // namespace fh::cedar
