#include <gtest/gtest.h>

#include <string>

#include "apdp/models/request.h"
#include "common/json_reader.h"

namespace fh::apdp {
namespace {

namespace json = common::json;
using common::UtcDateTime;

const UtcDateTime NOW = *UtcDateTime::from_unix(1'700'000'000, 0);

std::string read_error(std::string_view text) {
  auto r = AuthorizationRequest::deserialize(text, NOW);
  return r ? std::string("OK") : r.error().message();
}

json::Value parse(std::string_view text) { return *json::parse(text); }

struct ErrCase {
  const char* text;
  const char* message;
};

TEST(AuthorizationRequestRead, RefusesBadRecordsWithPlacedMessages) {
  const ErrCase cases[] = {
      // required fields, first missing in declaration order, reported at the closing brace
      {R"({"action":"a","resource":"r"})", "missing field `principal` at line 1 column 29"},
      {R"({"principal":"p","resource":"r"})", "missing field `action` at line 1 column 32"},
      {R"({"principal":"p","action":"a"})", "missing field `resource` at line 1 column 30"},
      {R"({})", "missing field `principal` at line 1 column 2"},
      // a field given twice fails at its second key, even with equal values
      {R"({"principal":"a","principal":"a"})", "duplicate field `principal` at line 1 column 28"},
      {R"({"principal":"p","action":"a","resource":"r","context":null,"context":{}})",
       "duplicate field `context` at line 1 column 69"},
      // wrong kinds
      {R"({"principal":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"principal":"p","action":true})", "invalid type: boolean `true`, expected a string at line 1 column 30"},
      {R"({"principal":"p","action":"a","resource":["r"]})",
       "invalid type: sequence, expected a string at line 1 column 41"},
      {R"({"principal":"p","action":"a","resource":"r","request_id":{}})",
       "invalid type: map, expected a string at line 1 column 58"},
      {R"({"principal":"p","action":"a","resource":"r","session_id":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 61"},
      {R"({"principal":"p","action":"a","resource":"r","timestamp":null})",
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 61"},
      {R"({"principal":"p","action":"a","resource":"r","timestamp":"2024-13-01T00:00:00Z"})",
       "input is out of range at line 1 column 79"},
      {R"({"principal":"p","action":"a","resource":"r","timestamp":"2024-05-01"})",
       "premature end of input at line 1 column 69"},
      {"5", "invalid type: integer `5`, expected struct AuthorizationRequest at line 1 column 1"},
      {R"("p")", "invalid type: string \"p\", expected struct AuthorizationRequest at line 1 column 3"},
      {"null", "invalid type: null, expected struct AuthorizationRequest at line 1 column 4"},
      // array form
      {R"([])", "invalid length 0, expected struct AuthorizationRequest with 11 elements at line 1 column 2"},
      {R"(["p"])", "invalid length 1, expected struct AuthorizationRequest with 11 elements at line 1 column 5"},
      {R"(["p","a"])", "invalid length 2, expected struct AuthorizationRequest with 11 elements at line 1 column 9"},
      {R"(["p","a","r",null,null,"2024-05-01T00:00:00Z",null,null,null,null,null,1])",
       "trailing characters at line 1 column 72"},
      {R"(["p","a","r",null,null,"2024-05-01T00:00:00Z",null,null,null,null,null,])",
       "trailing comma at line 1 column 72"},
      // errors inside the intent come from its own reader
      {R"({"principal":"p","action":"a","resource":"r","intent":5})",
       "invalid type: integer `5`, expected struct IntentDeclaration at line 1 column 55"},
      {R"({"principal":"p","action":"a","resource":"r","intent":{"objective":"o"}})",
       "missing field `category` at line 1 column 71"},
      // the text around the record
      {R"({"principal":"p","action":"a","resource":"r"} x)", "trailing characters at line 1 column 47"},
      {R"({"principal":"p","action":"a","resource":"r"}{})", "trailing characters at line 1 column 46"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // positions count lines
      {"{\n  \"principal\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(AuthorizationRequestRead, MinimalObjectTakesDefaults) {
  auto r = AuthorizationRequest::deserialize(R"({"principal":"User::\"a\"","action":"Action::\"read\"","resource":"r"})", NOW);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->principal, "User::\"a\"");
  EXPECT_EQ(r->action, "Action::\"read\"");
  EXPECT_TRUE(r->context.is_null());
  EXPECT_EQ(r->timestamp, NOW);
  EXPECT_FALSE(r->intent);
  EXPECT_FALSE(r->request_id || r->execution_id || r->parent_execution_id || r->session_id);
  EXPECT_FALSE(r->enforcement_point);
  EXPECT_FALSE(r->server_enforcement_point || r->verified_claims || r->tenant);
}

TEST(AuthorizationRequestRead, WithoutInjectedTimeUsesTheReadingTime) {
  UtcDateTime before = UtcDateTime::now();
  auto r = AuthorizationRequest::deserialize(R"({"principal":"p","action":"a","resource":"r"})");
  ASSERT_TRUE(r);
  EXPECT_LE(before, r->timestamp);
  EXPECT_LE(r->timestamp, UtcDateTime::now());
}

TEST(AuthorizationRequestRead, FullObject) {
  auto r = AuthorizationRequest::deserialize(R"({
    "principal": "p", "action": "a", "resource": "r",
    "context": {"k": 1, "x": [true], "k": 2},
    "request_id": "req-1",
    "timestamp": "2024-05-01T14:00:00.5+02:00",
    "intent": {"objective": "o", "category": "research"},
    "execution_id": "e", "parent_execution_id": null, "session_id": "s",
    "unknown": {"deep": [1, {"a": 1, "a": 2}]},
    "Principal": 5
  })", NOW);
  ASSERT_TRUE(r) << r.error();
  // a key repeated inside the context keeps its first place and its last value
  EXPECT_EQ(r->context, parse(R"({"k":2,"x":[true]})"));
  EXPECT_EQ(r->context.as_object().at(0).key, "k");
  EXPECT_EQ(r->request_id, "req-1");
  EXPECT_EQ(r->timestamp, *UtcDateTime::from_unix(1714564800, 500'000'000));  // 12:00:00.5Z
  ASSERT_TRUE(r->intent);
  EXPECT_EQ(r->intent->objective, "o");
  EXPECT_EQ(r->intent->category, IntentCategory(IntentCategory::Kind::Research));
  EXPECT_EQ(r->execution_id, "e");
  EXPECT_FALSE(r->parent_execution_id);
  EXPECT_EQ(r->session_id, "s");
  EXPECT_FALSE(r->enforcement_point);
}

TEST(AuthorizationRequestRead, NullsMeanNoneExceptEnforcementPoint) {
  auto r = AuthorizationRequest::deserialize(
      R"({"principal":"p","action":"a","resource":"r","context":null,"intent":null,"request_id":null,"enforcement_point":null})",
      NOW);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->context.is_null());
  EXPECT_FALSE(r->intent);
  EXPECT_FALSE(r->request_id);
  // a present null counts as set, so the service can refuse it
  ASSERT_TRUE(r->enforcement_point);
  EXPECT_TRUE(r->enforcement_point->is_null());
  EXPECT_FALSE(r->server_enforcement_point);

  auto e = AuthorizationRequest::deserialize(
      R"({"principal":"p","action":"a","resource":"r","enforcement_point":"gateway"})", NOW);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->enforcement_point, json::Value("gateway"));
  // never taken as the server-side point
  EXPECT_FALSE(e->server_enforcement_point);
}

TEST(AuthorizationRequestRead, ArrayForm) {
  auto three = AuthorizationRequest::deserialize(R"(["p","a","r"])", NOW);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->resource, "r");
  EXPECT_EQ(three->timestamp, NOW);

  auto full = AuthorizationRequest::deserialize(
      R"(["p","a","r",{"c":1},"id","2024-05-01T12:00:00Z",null,"e","pe","s",null])", NOW);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->context, parse(R"({"c":1})"));
  EXPECT_EQ(full->request_id, "id");
  EXPECT_FALSE(full->intent);                 // null at position 7: no intent
  ASSERT_TRUE(full->enforcement_point);       // null at position 11: present
  EXPECT_EQ(full->parent_execution_id, "pe");
}

TEST(AuthorizationRequestRead, NestingLimitCountsTheRecordItself) {
  const std::string head = R"({"principal":"p","action":"a","resource":"r","context":)";
  auto nested = [&](size_t n) { return head + std::string(n, '[') + std::string(n, ']') + "}"; };
  auto ok = AuthorizationRequest::deserialize(nested(126), NOW);  // 127 levels with the record's own
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_error(nested(127)), "recursion limit exceeded at line 1 column 182");
  EXPECT_EQ(read_error(head + std::string(100000, '[')), "recursion limit exceeded at line 1 column 182");
}

// ---- response ---------------------------------------------------------------------------------

AuthorizationResponse base_response() {
  AuthorizationResponse r;
  r.decision = Decision::Allow;
  r.reason = "ok";
  r.request_id = "req";
  r.timestamp = *UtcDateTime::from_unix(1714564800, 0);
  return r;
}

TEST(AuthorizationResponseWrite, MinimalKeysInOrder) {
  AuthorizationResponse r = base_response();
  r.details = json::Value(json::Object());
  EXPECT_EQ(r.to_json(),
            R"({"decision":"Allow","reason":"ok","request_id":"req","timestamp":"2024-05-01T12:00:00Z","details":{},"error":null})");
}

TEST(AuthorizationResponseWrite, AllFields) {
  AuthorizationResponse r = base_response();
  r.decision = Decision::Deny;
  r.timestamp = *UtcDateTime::from_unix(1714564800, 1000);
  r.details = parse(R"({"z":1,"a":[1.5,null,"x"],"m":{"k":false}})");
  r.error = "boom";
  r.intent_validation = IntentValidation{true, false, true, false, true, false, {"e1", "e\"2"}, {}};
  r.execution_id = "exec_1";
  EXPECT_EQ(r.to_json(),
            R"({"decision":"Deny","reason":"ok","request_id":"req","timestamp":"2024-05-01T12:00:00.000001Z",)"
            R"("details":{"z":1,"a":[1.5,null,"x"],"m":{"k":false}},"error":"boom",)"
            R"("intent_validation":{"valid":true,"action_aligned":false,"resource_aligned":true,)"
            R"("capability_matched":false,"expired":true,"requires_approval":false,"errors":["e1","e\"2"],"warnings":[]},)"
            R"("execution_id":"exec_1"})");
}

TEST(AuthorizationResponseWrite, EscapesStrings) {
  AuthorizationResponse r = base_response();
  r.reason = "q\" b\\ \b\f\n\r\t \x01 \x1f / \xc3\xa9";
  r.execution_id = "x";
  std::string out = r.to_json();
  EXPECT_NE(out.find(R"("reason":"q\" b\\ \b\f\n\r\t \u0001 \u001f / )" "\xc3\xa9" R"(")"), std::string::npos) << out;
  // the written text is valid JSON that reads back to the same strings
  auto back = json::parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("reason")->as_string(), r.reason);
  EXPECT_EQ(back->as_object().at(back->as_object().size() - 1).key, "execution_id");
}

}  // namespace
}  // namespace fh::apdp
