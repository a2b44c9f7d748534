// Constant folding after the parse: which nodes become literals, and the heights left behind.
#include <gtest/gtest.h>

#include "test_util.h"

namespace fh::cedar {
namespace {

using detail::ExprKind;

TEST(FoldTest, LiteralOperandsFoldAndTheRestStays) {
  struct Case {
    const char* body;
    ExprKind kind;  // of the condition body after parsing
    int height;
  };
  const Case cases[] = {
      {"[1, 2, 2]", ExprKind::Lit, 1},
      {"{a: [1], b: {c: \"x\"}}", ExprKind::Lit, 1},
      {"decimal(\"1.5\")", ExprKind::Lit, 1},
      {"ip(\"10.0.0.1\").isLoopback()", ExprKind::Lit, 1},
      {"[1].contains(1)", ExprKind::Lit, 1},
      // Fails when evaluated, so it stays for the evaluator to report.
      {"decimal(\"bad\")", ExprKind::Call, 2},
      {"decimal(\"1.0\").lessThan(1)", ExprKind::Call, 2},
      // Not folded: operators, and anything reading the request.
      {"1 + 2", ExprKind::Add, 2},
      {"if true then [1] else [2]", ExprKind::If, 2},
      {"[1, context.a]", ExprKind::SetLit, 3},
      {"[[1], [context.a]]", ExprKind::SetLit, 4},
      {"[[1], [2]].contains([context.a])", ExprKind::Call, 4},
  };
  for (const auto& c : cases) {
    auto p = parse_policy("t", std::string("permit(principal, action, resource) when { ") + c.body + " };");
    ASSERT_TRUE(p) << c.body << ": " << p.error().to_string();
    const auto& body = *(*p)->ast().conditions[0].body;
    EXPECT_EQ(body.kind, c.kind) << c.body;
    EXPECT_EQ(body.height, c.height) << c.body;
  }
  // A folded literal holds the value evaluation would have built.
  auto folded = testing::eval_expr("{a: [1, 1], b: decimal(\"1.50\")}", Request{}, Entities{});
  ASSERT_TRUE(folded.value) << folded.error;
  EXPECT_EQ(folded.value->to_string(), R"({"a": [1], "b": decimal("1.5")})");
}

// The nesting limit holds for the tree as evaluated: a long chain of calls that folds away is
// accepted, the same chain on a malformed literal is not.
TEST(FoldTest, NestingLimitCountsTheFoldedTree) {
  auto chain = [](const char* start) {
    std::string s = std::string("permit(principal, action, resource) when { ") + start;
    for (int i = 0; i < 3 * detail::MAX_NESTING; ++i) s += ".offset(duration(\"1h\"))";
    return s + " > datetime(\"2020-01-01\") };";
  };
  auto folds = parse_policy("t", chain("datetime(\"2024-01-01\")"));
  ASSERT_TRUE(folds) << folds.error().to_string();
  EXPECT_EQ((*folds)->ast().conditions[0].body->height, 2);
  auto stays = parse_policy("t", chain("datetime(\"bad\")"));
  ASSERT_FALSE(stays);
  EXPECT_NE(stays.error().message.find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace fh::cedar
