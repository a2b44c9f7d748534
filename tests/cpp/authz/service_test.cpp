#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apdp/authz/authz_service.h"
#include "apdp/authz/metrics.h"
#include "common/json_writer.h"
#include "lineage/publisher.h"
#include "runtime/runtime.h"

namespace fh::apdp {
namespace {

using common::json::Value;

// A service with a recording publisher, driven on its own runtime.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = runtime.block_on(AuthzService::with_lineage(Stores::in_memory(), events));
    ASSERT_TRUE(built.has_value()) << built.error().message();
    service = std::move(*built);
  }

  Result<void> add(std::string id, std::string code, std::string name = "p") {
    Policy p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.code = std::move(code);
    return runtime.block_on(service->add_policy(std::move(p)));
  }

  Result<AuthorizationResponse> decide(std::string_view text) {
    auto request = AuthorizationRequest::deserialize(text);
    EXPECT_TRUE(request.has_value()) << request.error().message();
    return runtime.block_on(service->authorize(std::move(*request)));
  }

  rt::Runtime runtime;
  std::shared_ptr<lineage::RecordingPublisher> events = std::make_shared<lineage::RecordingPublisher>();
  std::shared_ptr<AuthzService> service;
};

constexpr std::string_view ALICE_READS =
    R"({"principal":"User::\"alice\"","action":"Action::\"read\"","resource":"Document::\"d1\""})";

TEST_F(ServiceFixture, PreludeRefusalsInOrderEmitNoEvent) {
  struct Case {
    std::string request, message;
  } cases[] = {
      {R"({"principal":"","action":"","resource":""})", "Invalid request: Principal cannot be empty"},
      {R"({"principal":" ","action":"","resource":"r"})", "Invalid request: Action cannot be empty"},
      {R"({"principal":"p","action":"a","resource":""})", "Invalid request: Resource cannot be empty"},
      {R"({"principal":"p","action":"a","resource":"r","context":{"delegation_chain":[]},"enforcement_point":null})",
       "Invalid request: context.delegation_chain is not accepted: delegation is derived by the server"},
      {R"({"principal":"p","action":"a","resource":"r","enforcement_point":null})",
       "Forbidden: enforcement_point_not_caller_settable"},
      {R"({"principal":"p","action":"a","resource":"r","context":{"enforcement_point":"gateway"}})",
       "Forbidden: enforcement_point_not_caller_settable"},
  };
  for (const auto& c : cases) {
    auto r = decide(c.request);
    ASSERT_FALSE(r.has_value()) << c.request;
    EXPECT_EQ(r.error().message(), c.message) << c.request;
  }
  EXPECT_EQ(events->count(), 0u);
}

TEST_F(ServiceFixture, PreludePassesNullChainAndNonObjectContext) {
  for (auto text : {R"({"principal":"p","action":"a","resource":"r","context":{"delegation_chain":null}})",
                    R"({"principal":"p","action":"a","resource":"r","context":"just text"})"}) {
    EXPECT_TRUE(decide(text).has_value()) << text;
  }
}

TEST_F(ServiceFixture, EnforcementPointCounterCountsOnceWithItsLabel) {
  std::vector<std::string> labels;
  metrics::set_recorder([&](std::string_view, std::string_view name, std::string_view key, std::string_view value,
                            uint64_t) {
    if (name == "fh_apdp_enforcement_point_refused_total" && key == "field") labels.emplace_back(value);
  });
  (void)decide(R"({"principal":"p","action":"a","resource":"r","enforcement_point":"gateway","context":{"enforcement_point":1}})");
  (void)decide(R"({"principal":"p","action":"a","resource":"r","context":{"enforcement_point":null}})");
  metrics::set_recorder(nullptr);
  EXPECT_EQ(labels, (std::vector<std::string>{"body", "context"}));
}

TEST_F(ServiceFixture, NoPolicyDeniesWithEmptyListsAndOneEvent) {
  auto r = decide(R"({"principal":"User::\"alice\"","action":"Action::\"read\"","resource":"Document::\"d1\"","request_id":"rq-1","execution_id":"ex-1"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->decision, Decision::Deny);
  EXPECT_EQ(r->reason, "Policy evaluation completed");
  EXPECT_EQ(r->request_id, "rq-1");
  EXPECT_EQ(r->execution_id, std::optional<std::string>("ex-1"));
  const auto& d = r->details.as_object();
  std::vector<std::string> keys;
  for (const auto& e : d) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"principal", "action", "resource", "context", "evaluation_time_ms",
                                            "policies_evaluated", "policy_results", "intent"}));
  EXPECT_EQ(common::json::to_string(*d.find("policies_evaluated")), "[]");
  EXPECT_TRUE(d.find("intent")->is_null());

  auto recs = events->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].event.kind, lineage::LineageEventKind::PolicyDecisionMade);
  EXPECT_EQ(recs[0].event.tenant_id, "ex-1");  // the envelope's first text carries the execution id
  EXPECT_EQ(recs[0].event.agent_id, "user:alice");
  EXPECT_TRUE(recs[0].event.id.starts_with("evt_"));
  EXPECT_EQ(recs[0].payload_json,
            R"({"principal":"User::\"alice\"","action":"Action::\"read\"","resource":"Document::\"d1\"",)"
            R"("decision":"Deny","reason":"Policy evaluation completed","evaluation_ms":)" +
                std::to_string(r->details.as_object().find("evaluation_time_ms")->as_int()) + "}");
}

TEST_F(ServiceFixture, GeneratedIdsDifferPerAnswer) {
  auto a = decide(ALICE_READS);
  auto b = decide(ALICE_READS);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->request_id, b->request_id);
  ASSERT_TRUE(a->execution_id && b->execution_id);
  EXPECT_TRUE(a->execution_id->starts_with("exec_"));
  EXPECT_NE(*a->execution_id, *b->execution_id);
}

TEST_F(ServiceFixture, EventEnvelopeTakesStringContextKeysOnly) {
  (void)decide(R"({"principal":"p","action":"a","resource":"r","session_id":"s1","parent_execution_id":"pe",
                  "context":{"tenant_id":7,"root_execution_id":"root-1","delegation_chain_id":"dc"}})");
  auto recs = events->records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& ev = recs[0].event;
  EXPECT_EQ(ev.tenant_ref, std::nullopt);
  EXPECT_EQ(ev.root_execution_id, std::optional<std::string>("root-1"));
  EXPECT_EQ(ev.session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(ev.parent_execution_id, std::optional<std::string>("pe"));
  EXPECT_EQ(ev.agent_id, "principal:p");
  ASSERT_TRUE(ev.metadata.has_value());
  EXPECT_EQ(common::json::to_string(Value(*ev.metadata)), R"({"source":"fh-apdp.authz"})");
  EXPECT_NE(recs[0].payload_json.find(R"("delegation_chain_id":"dc")"), std::string::npos);
}

TEST_F(ServiceFixture, AllowCarriesMergedObligationsAndDenyNone) {
  ASSERT_TRUE(add("p1", R"(@obligate_redact("ssn, email") @obligate_max_items("50") @obligate_log_values("true")
                          permit(principal, action == Action::"read", resource);)"));
  ASSERT_TRUE(add("p2", R"(@obligate_redact("email, phone") @obligate_max_items("10") @obligate_log_values("false")
                          permit(principal, action == Action::"read", resource);)"));
  auto allow = decide(ALICE_READS);
  ASSERT_TRUE(allow.has_value()) << allow.error().message();
  EXPECT_EQ(allow->decision, Decision::Allow);
  const Value* merged = allow->details.as_object().find("obligations");
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(common::json::to_string(*merged), R"({"redact":["ssn","email","phone"],"max_items":10,"log_values":false})");

  ASSERT_TRUE(add("f1", R"(forbid(principal, action, resource) when { context.blocked == true };)"));
  auto deny = decide(R"({"principal":"User::\"alice\"","action":"Action::\"read\"","resource":"Document::\"d1\"","context":{"blocked":true}})");
  ASSERT_TRUE(deny.has_value()) << deny.error().message();
  EXPECT_EQ(deny->decision, Decision::Deny);
  std::string text = deny->to_json();
  EXPECT_EQ(text.find("obligations"), std::string::npos) << text;
}

TEST_F(ServiceFixture, RefusedDuplicateLeavesTheFirstPolicyInForce) {
  ASSERT_TRUE(add("dup", R"(permit(principal, action, resource);)", "first"));
  auto second = add("dup", R"(@enforcement_effect("terminate") forbid(principal, action, resource);)", "second");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().message().starts_with("Policy syntax error: Failed to add policy to set: "))
      << second.error().message();
  auto r = decide(ALICE_READS);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->decision, Decision::Allow);
  std::string text = r->to_json();
  EXPECT_NE(text.find(R"("policy_name":"first")"), std::string::npos) << text;
  EXPECT_EQ(text.find("terminate"), std::string::npos) << text;
}

// The text path writes the details itself; it must give the bytes of the value path. Only the
// clock readings (timestamp, evaluation times) may differ between two answers.
TEST_F(ServiceFixture, TextAnswerMatchesTheValueAnswer) {
  ASSERT_TRUE(add("p-obl", R"(@obligate_redact("ssn, email") @obligate_max_items("5") @obligate_extra_k("v\"1")
                             permit(principal, action == Action::"read", resource);)",
                  "with \"quotes\" and \u00e9"));
  ASSERT_TRUE(add("p-observe", R"(@enforcement_effect("observe") forbid(principal, action == Action::"delete", resource);)"));
  ASSERT_TRUE(add("p-ctx", R"(permit(principal, action, resource) when { context.department == "research" };)"));
  // Matched outside the selection: its entry comes last, with its own reason.
  ASSERT_TRUE(add("p-outside", R"(permit(principal, action == Action::"read", resource); // resource::"elsewhere")"));
  ASSERT_TRUE(add("f-block", R"(@enforcement_effect("terminate") forbid(principal, action, resource) when { context has blocked && context.blocked == true };)"));
  const std::string requests[] = {
      std::string(ALICE_READS),
      R"({"principal":"User::\"alice\"","action":"Action::\"read\"","resource":"Document::\"d1\"","request_id":"r\n1",)"
      R"("execution_id":"ex","context":{"department":"research","neg":-3,)"
      R"("nested":{"a":[true,"x\u0001\u00e9/\t"]},"empty":{},"list":[]}})",
      // refused by the policy language (null in the context): both paths fail alike
      R"({"principal":"User::\"alice\"","action":"Action::\"read\"","resource":"Document::\"d1\"","context":{"n":null}})",
      R"({"principal":"User::\"alice\"","action":"Action::\"read\"","resource":"Document::\"d1\"","context":{"blocked":true}})",
      R"({"principal":"agent-7","action":"delete","resource":"file.txt","context":{"department":"research"},)"
      R"("intent":{"objective":"clean \"up\"","category":{"custom":"ops"},"risk_level":"high"}})",
      R"({"principal":"p","action":"a","resource":"r","context":"just text"})",
  };
  auto mask = [](std::string text) {
    for (std::string key : {"\"timestamp\":\"", "\"evaluation_time_ms\":", "\"request_id\":\"", "\"execution_id\":\""}) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t from = at + key.size();
        size_t to = key.back() == '"' ? text.find('"', from) : text.find_first_of(",}", from);
        text.replace(from, to - from, "#");
      }
    }
    return text;
  };
  size_t answered = 0;
  // The parts of the details the two forms must agree on, each seen in some answer.
  std::map<std::string, bool> seen = {{R"("policy_results":[{)", false},
                                      {R"("enforcement_effect":)", false},
                                      {R"("obligations":)", false},
                                      {R"("enforcement":{)", false}};
  for (const auto& text : requests) {
    auto a = AuthorizationRequest::deserialize(text);
    ASSERT_TRUE(a.has_value()) << text;
    AuthorizationRequest b = *a;
    auto value = runtime.block_on(service->authorize(std::move(*a)));
    auto direct = runtime.block_on(service->authorize_text(std::move(b)));
    ASSERT_EQ(value.has_value(), direct.has_value()) << text;
    if (!value) {
      EXPECT_EQ(direct.error().message(), value.error().message());
      continue;
    }
    ++answered;
    EXPECT_EQ(mask(*direct), mask(value->to_json())) << text;
    for (auto& [part, found] : seen) found = found || direct->find(part) != std::string::npos;
    if (text == ALICE_READS) {
      EXPECT_NE(direct->find(std::string(REASON_OUTSIDE_SELECTION)), std::string::npos) << *direct;
    }
    if (text.find("r\\n1") != std::string::npos) {
      EXPECT_NE(direct->find(R"("request_id":"r\n1")"), std::string::npos) << *direct;
    }
  }
  EXPECT_EQ(answered, 4u);
  EXPECT_EQ(events->count(), 2 * answered);
  for (const auto& [part, found] : seen) EXPECT_TRUE(found) << part;
}

TEST_F(ServiceFixture, SyntaxErrorNestsTheParserMessage) {
  auto r = add("bad", "permit(principal, action resource);");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Policy syntax error: Policy syntax error: ")) << r.error().message();
}

// A policy store that refuses every write, to show the engine insertion is undone.
class RefusingPolicyStore final : public PolicyStore {
 public:
  rt::Task<Result<std::optional<Policy>>> get(std::string) override { co_return std::optional<Policy>(); }
  rt::Task<Result<std::vector<Policy>>> list() override { co_return std::vector<Policy>(); }
  rt::Task<Result<std::vector<Policy>>> list_all() override { co_return std::vector<Policy>(); }
  rt::Task<Result<Policy>> create(Policy p) override {
    co_return unexpected(ApdpError::entity_already_exists("Policy '" + p.id + "' already exists"));
  }
  rt::Task<Result<Policy>> update(Policy p) override { co_return p; }
  rt::Task<Result<bool>> delete_(std::string) override { co_return false; }
};

TEST(ServiceStoreRefusal, UndoesTheEngineInsertion) {
  rt::Runtime runtime;
  Stores stores = Stores::in_memory();
  stores.policies = std::make_shared<RefusingPolicyStore>();
  auto service = runtime.block_on(AuthzService::create_with_stores(stores));
  ASSERT_TRUE(service.has_value());
  Policy p;
  p.id = "p1";
  p.name = "n";
  p.code = "permit(principal, action, resource);";
  auto r = runtime.block_on((*service)->add_policy(p));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Entity already exists: Policy 'p1' already exists");
  auto held = runtime.block_on((*service)->cedar().get_policy("p1"));
  EXPECT_FALSE(held.has_value());
}

}  // namespace
}  // namespace fh::apdp
