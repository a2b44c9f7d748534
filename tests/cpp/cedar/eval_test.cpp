// Operator semantics, evaluated through the language: results, errors and short-circuiting.
#include <gtest/gtest.h>

#include "test_util.h"

namespace fh::cedar {
namespace {

using testing::eval_expr;
using testing::json;
using testing::uid;

// Sentinels for Row::expected. check compares them by content through std::string, so an expected
// text equal to either one means "must fail" rather than an expression to evaluate.
constexpr const char* ERR = "<error>";
constexpr const char* PARSE = "<parse error>";

// expected is itself an expression, evaluated by the same evaluator, so "0 - 5" can stand for a
// negative number and "[2, 1]" for a set without writing values by hand.
struct Row {
  const char* expr;
  const char* expected;  // an expression giving the expected value, or ERR / PARSE
};

// Every test shares one entity store and one request built in SetUp. Several references in the
// store point to entities that are absent on purpose.
class EvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Alice's boss names User bob and g2's parent names Group missing, but neither has an entry.
    // Tests use these to check how ancestry, has and attribute access treat absent entities. c1
    // and c2 form a chain separate from g1 and g2.
    auto ents = entities_from_json(json(R"([
      {"uid": {"type": "User", "id": "alice"},
       "attrs": {"age": 30, "name": "Alice", "roles": ["a", "b"], "addr": {"city": "X", "zip": {"code": 1}},
                 "boss": {"__entity": {"type": "User", "id": "bob"}}},
       "parents": [{"type": "Group", "id": "g1"}], "tags": {"k": "v"}},
      {"uid": {"type": "Group", "id": "g1"}, "attrs": {}, "parents": [{"type": "Group", "id": "g2"}]},
      {"uid": {"type": "Group", "id": "g2"}, "attrs": {}, "parents": [{"type": "Group", "id": "missing"}]},
      {"uid": {"type": "Group", "id": "c1"}, "attrs": {}, "parents": [{"type": "Group", "id": "c2"}]},
      {"uid": {"type": "Group", "id": "c2"}, "attrs": {}, "parents": []},
      {"uid": {"type": "Doc", "id": "d"}, "attrs": {"owner": {"__entity": {"type": "User", "id": "alice"}}}, "parents": []}
    ])"));
    // A fatal failure in SetUp skips the test body, so no table runs against a half-built fixture.
    ASSERT_TRUE(ents) << ents.error();
    entities_ = *ents;
    // ip uses the extension-value form, so context.ip holds an ip value rather than a string; set
    // and the nested record r back the set-method and has-path tests.
    auto ctx = context_from_json(json(R"({"n": 5, "s": "str", "ip": {"__extn": {"fn": "ip", "arg": "10.0.0.1"}},
                                          "r": {"a": {"b": 1}}, "set": [1, 2, 3]})"));
    ASSERT_TRUE(ctx) << ctx.error();
    // Tests treat principal as alice and resource as Doc d, whose owner attribute points back to
    // alice.
    request_ = Request{uid("User", "alice"), uid("Action", "view"), uid("Doc", "d"), *ctx};
  }

  // Each row is handled in one of three ways. A PARSE row only needs parsing to fail. An ERR row
  // must parse and then give no value. Any other row evaluates both expressions and compares the
  // values.
  void check(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      auto got = eval_expr(row.expr, request_, entities_);
      if (row.expected == std::string(PARSE)) {
        EXPECT_TRUE(got.parse_error) << row.expr << " should not parse";
        continue;
      }
      // A fatal assertion returns from check, so one unexpectedly unparseable row skips the rest
      // of its table.
      ASSERT_FALSE(got.parse_error) << row.expr << ": " << got.error;
      if (row.expected == std::string(ERR)) {
        // gtest streams the message only when the expectation fails, which is only when a value
        // exists, so the dereference is reached only then.
        EXPECT_FALSE(got.value) << row.expr << " gave " << got.value->to_string();
        continue;
      }
      auto want = eval_expr(row.expected, request_, entities_);
      // If the expected expression itself fails, the table row is wrong; this is reported apart
      // from a wrong result.
      ASSERT_TRUE(want.value) << "expected expression " << row.expected << ": " << want.error;
      ASSERT_TRUE(got.value) << row.expr << ": " << got.error;
      EXPECT_EQ(*got.value, *want.value)
          << row.expr << " gave " << got.value->to_string() << ", want " << want.value->to_string();
    }
  }

  Entities entities_;
  Request request_;
};

// The right operand is evaluated only when the left does not decide the result. So "false && 3" is
// false, but "true && 3" is an error because the non-boolean operand is reached. The untaken
// branch of an if is never evaluated. A fifth repeated "!" is refused by the parser, while four
// are accepted.
TEST_F(EvalTest, BooleanOperatorsShortCircuit) {
  check({
      {"false && 3", "false"},
      {"true && 3", ERR},
      {"true || 3", "true"},
      {"false || 3", ERR},
      {"false || \"x\"", ERR},
      {"true && true && false", "false"},
      {"false || false || true", "true"},
      {"if false then (1 && \"x\") else \"ok\"", "\"ok\""},
      {"if true then 1 else principal.nope", "1"},
      {"if 1 then 2 else 3", ERR},
      {"!true", "false"},
      {"!!true", "true"},
      {"!1", ERR},
      {"!!!!true", "true"},
      {"!!!!!true", PARSE},
      {"1 && if true then true else false", PARSE},
      {"true && (if true then true else false)", "true"},
  });
}

// Every step is checked at 64 bits. "-9223372036854775807 - 2 + 3" fails at the intermediate
// -9223372036854775809, even though the final sum would fit. The minimum literal is accepted only
// when the minus is attached to it directly, and negating that minimum again overflows. There is
// no division operator.
TEST_F(EvalTest, ArithmeticIsCheckedAt64Bits) {
  check({
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"10 - 3 - 2", "5"},
      {"-5", "0 - 5"},
      {"- 5 + 1", "0 - 4"},
      {"--5", "5"},
      {"9223372036854775807 + 1", ERR},
      {"-9223372036854775807 - 2 + 3", ERR},
      {"9223372036854775807 * 2", ERR},
      {"-9223372036854775808", "-9223372036854775807 - 1"},
      {"-(-9223372036854775808)", ERR},
      {"--9223372036854775808", ERR},
      {"-9223372036854775808 * -1", ERR},
      {"9223372036854775807 * 1", "9223372036854775807"},
      {"9223372036854775808", PARSE},
      {"-9223372036854775809", PARSE},
      {"1 + \"a\"", ERR},
      {"\"a\" + \"b\"", ERR},
      {"1 + true", ERR},
      {"1 / 2", PARSE},
  });
}

// Values of different kinds compare unequal instead of failing. Sets ignore order and duplicates.
// Records need the same keys. Decimal, duration and datetime values compare by value, so offsets
// and unit spellings are normalized. An ip with a prefix length also compares its host bits.
// Chained comparisons are refused by the parser.
TEST_F(EvalTest, EqualityNeverFailsAcrossKinds) {
  check({
      {"5 == \"5\"", "false"},
      {"\"alice\" == User::\"alice\"", "false"},
      {"User::\"a\" == Admin::\"a\"", "false"},
      {"NS::User::\"a\" == User::\"a\"", "false"},
      {"User::\"a\" == User::\"a\"", "true"},
      {"[1, 1, 2] == [2, 1]", "true"},
      {"[1, [2]] == [[2], 1]", "true"},
      {"{a: 1, b: [1]} == {b: [1], a: 1}", "true"},
      {"{a: 1} == {a: 1, b: 2}", "false"},
      {"1 == decimal(\"1.0\")", "false"},
      {"decimal(\"1.0\") == decimal(\"1.0000\")", "true"},
      {"ip(\"192.168.0.1/24\") != ip(\"192.168.0.8/24\")", "true"},
      {"ip(\"127.0.0.1\") == ip(\"127.0.0.1/32\")", "true"},
      {"duration(\"1d\") == duration(\"24h\")", "true"},
      {"datetime(\"2024-10-16T00:00:00-0500\") == datetime(\"2024-10-16T05:00:00Z\")", "true"},
      {"datetime(\"1970-01-01\") == duration(\"0ms\")", "false"},
      {"1 != 1", "false"},
      {"1 == 1 == true", PARSE},
      {"1 < 2 < 3", PARSE},
  });
}

// Ordering works only on longs, durations and datetimes of the same kind. Strings, booleans,
// decimals (which have methods instead) and mixed kinds give errors.
TEST_F(EvalTest, Comparisons) {
  check({
      {"1 < 2", "true"},
      {"2 <= 2", "true"},
      {"3 > 4", "false"},
      {"-1 >= -1", "true"},
      {"\"a\" < \"b\"", ERR},
      {"true < false", ERR},
      {"decimal(\"1.0\") < decimal(\"2.0\")", ERR},
      {"duration(\"-1d\") < duration(\"1s\")", "true"},
      {"datetime(\"2024-01-01\") < datetime(\"2024-01-02\")", "true"},
      {"datetime(\"2024-01-01\") < duration(\"1s\")", ERR},
      {"1 < duration(\"1s\")", ERR},
  });
}

// Ancestry is read from the parent lists alone, so principal is in Group missing through g1 and g2
// even though missing has no entry. An absent entity is in itself only. With a set on the right,
// every element must be an entity: [Group::"g1", 1] is an error even though g1 already matches.
TEST_F(EvalTest, InFollowsParentChains) {
  check({
      {"principal in Group::\"g1\"", "true"},
      {"principal in Group::\"g2\"", "true"},
      {"principal in Group::\"missing\"", "true"},
      {"principal in Group::\"other\"", "false"},
      {"principal in principal", "true"},
      {"Stranger::\"x\" in Stranger::\"x\"", "true"},
      {"Stranger::\"x\" in Group::\"g1\"", "false"},
      {"Group::\"g1\" in principal", "false"},
      {"Group::\"c1\" in Group::\"c2\"", "true"},
      {"Group::\"c2\" in Group::\"c1\"", "false"},
      {"Group::\"c1\" in Group::\"c1\"", "true"},
      {"principal in [Group::\"x\", Group::\"g2\"]", "true"},
      {"principal in []", "false"},
      {"principal in [Group::\"g1\", 1]", ERR},
      {"principal in [1, Group::\"g1\"]", ERR},
      {"1 in Group::\"g1\"", ERR},
      {"principal in \"g1\"", ERR},
  });
}

// An absent entity has no attributes rather than being an error. A path is checked one step at a
// time, so "context has x.y" is false once x is absent, but "context has n.m" is an error because
// n is a long. Reserved words can only be tested in quoted form, and a path may not contain quoted
// segments.
TEST_F(EvalTest, HasOnRecordsAndEntities) {
  check({
      {"principal has age", "true"},
      {"principal has nope", "false"},
      {"principal has \"age\"", "true"},
      {"User::\"ghost\" has age", "false"},
      {"context has r", "true"},
      {"context has r.a.b", "true"},
      {"context has r.a.c", "false"},
      {"context has x.y", "false"},
      {"context.r has a", "true"},
      {"context.x has a", ERR},
      {"context has n.m", ERR},
      {"principal has addr.zip.code", "true"},
      {"principal has boss.name", "false"},
      {"1 has a", ERR},
      {"context has if", PARSE},
      {"context has \"if\"", "false"},
      {"context has r.\"a\"", PARSE},
  });
}

// Reading a missing attribute, or any attribute of an absent entity (ghost, or boss, which points
// to bob), gives an error. Record keys that are reserved words must be quoted. A duplicate key is
// refused whether it is quoted or not. An index must be a string literal.
TEST_F(EvalTest, AttributeAccess) {
  check({
      {"principal.age", "30"},
      {"principal[\"name\"]", "\"Alice\""},
      {"principal.addr.zip.code", "1"},
      {"resource.owner.age", "30"},
      {"principal.nope", ERR},
      {"User::\"ghost\".age", ERR},
      {"principal.boss.age", ERR},
      {"context.r.a.b", "1"},
      {"context.nope", ERR},
      {"{a: 1}.a", "1"},
      {"{a: 1}.b", ERR},
      {"{\"if\": 1}[\"if\"]", "1"},
      {"{if: 1}", PARSE},
      {"{a: 1, a: 2}", PARSE},
      {"{a: 1, \"a\": 2}", PARSE},
      {"principal.if", PARSE},
      {"\"s\".a", ERR},
      {"context[context.s]", PARSE},
  });
}

// Names and values from a policy text that is not valid UTF-8 reach messages escaped.
TEST_F(EvalTest, MessagesEscapeInvalidUtf8) {
  // This is a local Row with a message column; it hides the file-level Row within this test.
  struct Row {
    const char* expr;
    const char* message;
  };
  const Row rows[] = {
      {"{a: 1}[\"\xff\"]", "record does not have the attribute `\\xff`"},
      {"principal[\"b\xc3\"]", "`User::\"alice\"` does not have the attribute `b\\xc3`"},
      {"User::\"\xe2\x82\".age", "entity `User::\"\\xe2\\x82\"` does not exist"},
      {"principal.getTag(\"\xfe\")", "`User::\"alice\"` does not have the tag `\\xfe`"},
  };
  for (const auto& row : rows) {
    auto got = eval_expr(row.expr, request_, entities_);
    ASSERT_FALSE(got.parse_error) << got.error;
    // The whole message is compared exactly, so the wording and the \x escaping of each invalid
    // byte are fixed.
    EXPECT_EQ(got.error, row.message);
  }
}

// * matches any run of characters, including none, and \* matches a literal star. Matching is
// case-sensitive and works on whole characters. The pattern must be a string literal, and the \*
// escape is refused in ordinary strings. "hamham" like "ham*ham" is true but "ham" is not, because
// the two literals cannot share characters.
TEST_F(EvalTest, LikePatterns) {
  check({
      {"\"eggs\" like \"ham*\"", "false"},
      {"\"eggs\" like \"*\"", "true"},
      {"\"\" like \"*\"", "true"},
      {"\"\" like \"\"", "true"},
      {"\"ham and eggs\" like \"ham*\"", "true"},
      {"\"ham and eggs\" like \"*ham\"", "false"},
      {"\"ham and eggs\" like \"*eggs\"", "true"},
      {"\"ham and eggs\" like \"ham*eggs\"", "true"},
      {"\"ham and eggs\" like \"*and*\"", "true"},
      {"\"ham\" like \"ham*ham\"", "false"},
      {"\"hamham\" like \"ham*ham\"", "true"},
      {"\"abcbc\" like \"a*bc\"", "true"},
      {"\"a*b\" like \"a\\*b\"", "true"},
      {"\"axb\" like \"a\\*b\"", "false"},
      {"\"\\\\afterslash\" like \"\\\\*\"", "true"},
      {"\"Ham\" like \"ham\"", "false"},
      {"\"h\\u{e9}llo\" like \"h*llo\"", "true"},
      // Literals long enough for the linear search, which must fall back within self-overlaps.
      {"\"abababababababababababac\" like \"*abababababababababac*\"", "true"},
      {"\"ababababababababababab\" like \"*abababababababababac*\"", "false"},
      {"\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaabc\" like \"*aaaaaaaaaaaaaaaaaab*\"", "true"},
      {"\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaac\" like \"*aaaaaaaaaaaaaaaaaab*\"", "false"},
      {"\"xabcabcabcabcabcabdyabcabcabcabcabcabd\" like \"x*abcabcabcabcabcabd*abcabcabcabcabcabd\"", "true"},
      {"\"abcabcabcabcabcabcabd\" like \"*abcabcabcabcabcabd*abd\"", "false"},
      {"\"abcabcabcabcabcabcabdabd\" like \"*abcabcabcabcabcabd*abd\"", "true"},
      {"1 like \"*\"", ERR},
      {"\"a\" like context.s", PARSE},
      {"\"a*\" == \"a\\*\"", PARSE},
  });
}

// The type check uses the full name with its namespace. In the "is ... in" form, the right operand
// of in is checked only when the type matches: "principal is Group in 1" is false, but "principal
// is User in 1" is an error.
TEST_F(EvalTest, IsAndIsIn) {
  check({
      {"principal is User", "true"},
      {"principal is Group", "false"},
      {"principal is NS::User", "false"},
      {"principal is User in Group::\"g2\"", "true"},
      {"principal is Group in Group::\"g2\"", "false"},
      {"principal is Group in 1", "false"},
      {"principal is User in 1", ERR},
      {"1 is User", ERR},
      {"principal is if", PARSE},
  });
}

// contains uses language equality, so "1" does not match 1 and [1] matches [1]. containsAll of an
// empty set is true, and containsAny of an empty set is false. Method names and argument counts
// are checked by the parser, and methods cannot be called as free functions.
TEST_F(EvalTest, SetMethods) {
  check({
      {"[1, 2].contains(1)", "true"},
      {"[1, 2].contains(\"1\")", "false"},
      {"[[1]].contains([1])", "true"},
      {"context.set.containsAll([1, 3])", "true"},
      {"context.set.containsAll([])", "true"},
      {"context.set.containsAll([4])", "false"},
      {"context.set.containsAny([4, 3])", "true"},
      {"context.set.containsAny([])", "false"},
      {"[].containsAny([1])", "false"},
      {"[].isEmpty()", "true"},
      {"[1].isEmpty()", "false"},
      {"\"\".isEmpty()", ERR},
      {"1.contains(1)", ERR},
      {"[1].containsAll(1)", ERR},
      {"[1].contains()", PARSE},
      {"[1].contains(1, 2)", PARSE},
      {"[1].isEmpty(1)", PARSE},
      {"[1].nope()", PARSE},
      {"contains([1], 1)", PARSE},
      {"principal.roles.contains(\"a\")", "true"},
  });
}

// hasTag on an absent entity is false, while getTag there is an error. A tag key must be a string,
// the receiver must be an entity, and an error in the argument passes through.
TEST_F(EvalTest, Tags) {
  check({
      {"principal.hasTag(\"k\")", "true"},
      {"principal.hasTag(\"x\")", "false"},
      {"User::\"ghost\".hasTag(\"k\")", "false"},
      {"principal.getTag(\"k\")", "\"v\""},
      {"principal.getTag(\"x\")", ERR},
      {"User::\"ghost\".getTag(\"k\")", ERR},
      {"principal.hasTag(1)", ERR},
      {"context.hasTag(\"k\")", ERR},
      {"principal.getTag(context.s + 1)", ERR},
  });
}

// decimal needs one to four fractional digits and a value that fits in 64 bits, and ip refuses a
// prefix with a leading zero. Worked: 00:00-0500 on the 16th is 05:00Z, which is 1d5h after
// midnight on the 15th, and 22:00-0500 falls on the next UTC day. Duration conversions truncate,
// so 100ms is 0 seconds, and units must appear from largest to smallest.
TEST_F(EvalTest, ExtensionFunctionsAndMethods) {
  check({
      {"decimal(\"1.23\").lessThan(decimal(\"1.24\"))", "true"},
      {"decimal(\"-1.5\").greaterThanOrEqual(decimal(\"-1.5000\"))", "true"},
      {"decimal(\"1.0\").lessThan(1)", ERR},
      {"decimal(\"1.0\").lessThanOrEqual(decimal(\"1.0\"))", "true"},
      {"decimal(\"1.0\").greaterThan(decimal(\"0.9999\"))", "true"},
      {"decimal(\"922337203685477.5807\") == decimal(\"922337203685477.5807\")", "true"},
      {"decimal(\"922337203685477.5808\")", ERR},
      {"decimal(\"1\")", ERR},
      {"decimal(\"1.12345\")", ERR},
      {"decimal(1)", ERR},
      {"decimal(\"1.0\", \"2.0\")", ERR},
      {"decimal(context.s)", ERR},
      {"ip(\"192.168.0.75\").isInRange(ip(\"192.168.0.1/24\"))", "true"},
      {"ip(\"192.168.0.75\").isInRange(ip(\"192.168.0.1/28\"))", "false"},
      {"ip(\"1:2:3:4::\").isInRange(ip(\"1:2:3:4::/48\"))", "true"},
      {"ip(\"::1\").isInRange(ip(\"10.0.0.0/8\"))", "false"},
      {"context.ip.isInRange(ip(\"10.0.0.0/8\"))", "true"},
      {"ip(\"127.0.0.2\").isLoopback()", "true"},
      {"ip(\"::1\").isLoopback()", "true"},
      {"ip(\"::2\").isLoopback()", "false"},
      {"ip(\"224.0.0.1\").isMulticast()", "true"},
      {"ip(\"1.2.3.4\").isIpv4() && ip(\"::\").isIpv6()", "true"},
      {"ip(\"256.0.0.1\")", ERR},
      {"ip(\"::/01\")", ERR},
      {"ip(\"1.2.3.4\").isIpv4(1)", ERR},
      {"\"1.2.3.4\".ip()", PARSE},
      {"isIpv4(ip(\"1.2.3.4\"))", PARSE},
      {"nope(\"x\")", PARSE},
      {"datetime(\"2024-10-16T00:00:00-0500\").durationSince(datetime(\"2024-10-15\")) == duration(\"1d5h\")",
       "true"},
      {"datetime(\"2025-02-20T22:00:00-0500\").toDate() == datetime(\"2025-02-21\")", "true"},
      {"datetime(\"2025-02-20T10:35:00-0500\").toTime() == duration(\"15h35m\")", "true"},
      {"datetime(\"2024-01-01\").offset(duration(\"1d\")) == datetime(\"2024-01-02\")", "true"},
      {"datetime(\"2024-01-01\").offset(1)", ERR},
      {"datetime(\"2025-02-31\")", ERR},
      {"datetime(\"2024-01-01Z\")", ERR},
      {"duration(\"4m30s\").toMinutes()", "4"},
      {"duration(\"100ms\").toSeconds()", "0"},
      {"duration(\"1d\").toHours()", "24"},
      {"duration(\"2d\").toDays()", "2"},
      {"duration(\"1s\").toMilliseconds()", "1000"},
      {"duration(\"1s1d\")", ERR},
      {"duration(\"1d9223372036854775807ms\")", ERR},
      {"duration(\"1d\").toDays(1)", ERR},
      {"1.toDays()", ERR},
  });
}

// An error in any element fails the whole literal. A single trailing comma is accepted, but a
// comma alone is not.
TEST_F(EvalTest, SetAndRecordLiteralsPropagateErrors) {
  check({
      {"[1, principal.nope]", ERR},
      {"{a: principal.nope}", ERR},
      {"[1, 2, 2] == [2, 1]", "true"},
      {"[1, 2,] == [1, 2]", "true"},
      {"{a: 1,} == {a: 1}", "true"},
      {"[,]", PARSE},
  });
}

}  // namespace
}  // namespace fh::cedar
