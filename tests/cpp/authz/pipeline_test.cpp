// The authorize pipeline around the Cedar stage: the governance readiness exit of the prelude,
// the final decision event, the value form of the answer, construction settings and release
// order, and the engine object behind the Python class.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apdp/authz/authz_service.h"
#include "apdp/authz/policy_engine.h"
#include "apdp/subagent_attenuation/run_handle.h"
#include "common/json_writer.h"
#include "common/scratch.h"
#include "lineage/publisher.h"
#include "runtime/runtime.h"

namespace fh::apdp {
namespace {

using common::json::Value;

// Keys come back in the object's stored order, so the tests that compare against a vector check
// order as well as membership. v must be an object.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& e : v.as_object()) keys.push_back(e.key);
  return keys;
}

class Pipeline : public ::testing::Test {
 protected:
  // Each test gets a fresh service over in-memory stores, with events as its publisher, so event
  // counts start at zero. A failed build aborts the test here.
  void SetUp() override {
    auto built = runtime.block_on(AuthzService::with_lineage(Stores::in_memory(), events));
    ASSERT_TRUE(built.has_value()) << built.error().message();
    service = std::move(*built);
  }

  void add(std::string id, std::string code) {
    Policy p;
    p.id = id;
    p.name = "name of " + id;
    p.code = std::move(code);
    auto r = runtime.block_on(service->add_policy(std::move(p)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // Static and value-returning, so it can only use EXPECT rather than ASSERT to report a parse
  // failure.
  static AuthorizationRequest parse(std::string_view text) {
    auto request = AuthorizationRequest::deserialize(text);
    EXPECT_TRUE(request.has_value()) << request.error().message();
    return std::move(*request);
  }

  Result<AuthorizationResponse> decide(AuthorizationRequest request) {
    return runtime.block_on(service->authorize(std::move(request)));
  }

  // Replaces any installed registry with one whose only set content is governance_ready.
  void registry(bool governance_ready) {
    RunHandleContents contents;
    contents.governance_ready = governance_ready;
    service->set_run_handles(std::make_shared<RunHandleRegistry>(std::move(contents)));
  }

  // Members are destroyed in reverse order, so service goes first while events and runtime still
  // exist.
  rt::Runtime runtime;
  std::shared_ptr<lineage::RecordingPublisher> events = std::make_shared<lineage::RecordingPublisher>();
  std::shared_ptr<AuthzService> service;
};

// Carries execution_id, session_id, and a context tenant_id and root_execution_id, which the
// governance denial test then finds on the recorded event.
constexpr std::string_view AGENT_READS =
    R"({"principal":"Agent::\"bot-1\"","action":"Action::\"read\"","resource":"Document::\"d1\"",)"
    R"("execution_id":"ex-given","session_id":"s-1","context":{"tenant_id":"t-1","root_execution_id":"root-1"}})";
constexpr std::string_view GOVERNANCE_MESSAGE =
    "Authorization denied: the agent's governance state could not be established";

// A source or registry that is not ready ends an agent's request before any stage, with the
// answer built first and its event under the request's own execution id.
TEST_F(Pipeline, GovernanceNotReadyDeniesAgentsBeforeAnyStage) {
  // A permit-all policy is installed so the denial cannot come from the Cedar stage.
  add("allow-all", "permit(principal, action, resource);");
  registry(false);
  auto r = decide(parse(AGENT_READS));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->decision, Decision::Deny);
  EXPECT_EQ(r->reason, GOVERNANCE_MESSAGE);
  // The early answer has no execution id even though the request supplied one; that id appears
  // only on the event.
  EXPECT_EQ(r->execution_id, std::nullopt);
  EXPECT_EQ(keys_of(r->details), (std::vector<std::string>{"principal", "action", "resource", "agent_trust_state",
                                                           "evaluation_time_ms", "denial_reason"}));
  const auto& d = r->details.as_object();
  EXPECT_EQ(d.find("agent_trust_state")->as_string(), "not_trusted");
  EXPECT_EQ(d.find("denial_reason")->as_string(), "agent_governance_state_unavailable");
  EXPECT_EQ(d.find("principal")->as_string(), "Agent::\"bot-1\"");
  const std::string text = r->to_json();
  EXPECT_NE(text.find(R"(,"error":null})"), std::string::npos) << text;  // no intent_validation, no execution_id

  auto recs = events->records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& ev = recs[0].event;
  EXPECT_EQ(ev.tenant_id, "ex-given");  // the envelope's first text: the execution id
  EXPECT_EQ(ev.agent_id, "bot-1");
  EXPECT_EQ(ev.session_id, std::optional<std::string>("s-1"));
  EXPECT_EQ(ev.tenant_ref, std::optional<std::string>("t-1"));
  EXPECT_EQ(ev.root_execution_id, std::optional<std::string>("root-1"));
  // Event ids carry the evt_ prefix, while generated execution ids, per the next test, carry
  // exec_.
  EXPECT_TRUE(ev.id.starts_with("evt_"));
  EXPECT_EQ(recs[0].payload_json,
            R"({"principal":"Agent::\"bot-1\"","action":"Action::\"read\"","resource":"Document::\"d1\"",)"
            R"("decision":"Deny","reason":")" + std::string(GOVERNANCE_MESSAGE) + R"("})");
}

// A request with no execution id gets a fresh exec_ id on each event and a distinct request_id on
// each answer. authorize_text produces the same denial as text and records a third event.
TEST_F(Pipeline, EarlyDenyWithoutIdsGetsFreshOnesAndTheTextFormAgrees) {
  registry(false);
  constexpr std::string_view BARE = R"({"principal":"bot-2","action":"read","resource":"doc"})";
  auto a = decide(parse(BARE));
  auto b = decide(parse(BARE));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->request_id, b->request_id);
  EXPECT_EQ(a->execution_id, std::nullopt);
  auto recs = events->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0].event.tenant_id.starts_with("exec_")) << recs[0].event.tenant_id;
  EXPECT_NE(recs[0].event.tenant_id, recs[1].event.tenant_id);

  auto text = runtime.block_on(service->authorize_text(parse(BARE)));
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with(R"({"decision":"Deny","reason":"Authorization denied: )")) << *text;
  EXPECT_NE(text->find(R"("denial_reason":"agent_governance_state_unavailable"},"error":null})"), std::string::npos)
      << *text;
  EXPECT_EQ(events->count(), 3u);
}

TEST_F(Pipeline, GovernanceReadinessIsReadOnlyForAgentsAndOnlyWhenHeld) {
  // A nullopt field means that piece is not installed. The cases show that Agent::a and agent-7
  // count as agents while User::"alice" does not. A not-ready source denies even when the registry
  // is ready, and with neither piece installed agents pass. The backslash escapes put Agent::"a"
  // into the JSON text.
  struct Case {
    std::optional<bool> source_ready, registry_ready;
    std::string principal;
    bool denied;
  } cases[] = {
      {std::nullopt, std::nullopt, "Agent::\\\"a\\\"", false},
      {std::nullopt, true, "Agent::\\\"a\\\"", false},
      {std::nullopt, false, "User::\\\"alice\\\"", false},
      {std::nullopt, false, "Agent::a", true},
      {false, true, "Agent::\\\"a\\\"", true},
      {true, false, "Agent::\\\"a\\\"", true},  // a ready source still lets the registry check run
      {true, std::nullopt, "agent-7", false},
      {false, std::nullopt, "agent-7", true},
  };
  for (const auto& c : cases) {
    // Both pieces are cleared at the start of each case so one case's setup cannot leak into the
    // next.
    service->set_governance_source(nullptr);
    service->set_run_handles(nullptr);
    if (c.source_ready) {
      service->set_governance_source(std::make_shared<GovernanceSource>(GovernanceSource{*c.source_ready}));
    }
    if (c.registry_ready) registry(*c.registry_ready);
    auto r = decide(parse(R"({"principal":")" + c.principal + R"(","action":"a","resource":"r"})"));
    ASSERT_TRUE(r.has_value()) << c.principal;
    EXPECT_EQ(r->reason == GOVERNANCE_MESSAGE, c.denied) << c.principal << " " << r->reason;
    // An execution id is present exactly when the request was not stopped by the readiness exit.
    EXPECT_EQ(r->execution_id.has_value(), !c.denied);
  }
  // Every case, denied or not, records one event.
  EXPECT_EQ(events->count(), std::size(cases));
}

TEST_F(Pipeline, PreludeRefusalsComeBeforeTheReadinessExit) {
  registry(false);
  // A caller-supplied enforcement_point, even null, is refused as an error. This happens before
  // the not-ready registry could deny, and no event is recorded.
  auto r = decide(parse(R"({"principal":"bot","action":"a","resource":"r","enforcement_point":null})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Forbidden: enforcement_point_not_caller_settable");
  EXPECT_EQ(events->count(), 0u);
}

// The final event carries the lists of the Cedar stage, the working state's execution id and the
// server's enforcement point.
TEST_F(Pipeline, FinalEventCarriesTheStageLists) {
  add("a-permit", R"(permit(principal, action == Action::"read", resource);)");
  // The forbid applies only when the context has "stop". This context lacks it, so both policies
  // are evaluated but only a-permit matches and decides.
  add("b-forbid", R"(forbid(principal, action == Action::"read", resource) when { context has stop };)");
  AuthorizationRequest request = parse(
      R"({"principal":"User::\"alice\"","action":"Action::\"read\"","resource":"Document::\"d1\"",)"
      R"("parent_execution_id":"pe","context":{"delegation_chain_id":"dc-1","tenant_id":"t-9"}})");
  // Set on the request object after parsing, since the caller may not set it through JSON. It
  // surfaces in the payload as "secrets_broker".
  request.server_enforcement_point = EnforcementPoint::SecretsBroker;
  auto r = decide(std::move(request));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->decision, Decision::Allow);
  auto recs = events->records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& ev = recs[0].event;
  ASSERT_TRUE(r->execution_id.has_value());
  EXPECT_EQ(ev.tenant_id, *r->execution_id);
  // The event's agent id is User::"alice" rewritten as "user:alice".
  EXPECT_EQ(ev.agent_id, "user:alice");
  EXPECT_EQ(ev.parent_execution_id, std::optional<std::string>("pe"));
  EXPECT_EQ(ev.tenant_ref, std::optional<std::string>("t-9"));
  EXPECT_EQ(common::json::to_string(Value(*ev.metadata)), R"({"source":"fh-apdp.authz"})");
  // Evaluation time varies between runs, so it is read from the answer and spliced into the
  // expected payload.
  const int64_t ms = r->details.as_object().find("evaluation_time_ms")->as_int();
  EXPECT_EQ(recs[0].payload_json,
            R"({"principal":"User::\"alice\"","action":"Action::\"read\"","resource":"Document::\"d1\"",)"
            R"("decision":"Allow","reason":"Policy evaluation completed",)"
            R"("policies_evaluated":["a-permit","b-forbid"],"policies_matched":["a-permit"],)"
            R"("determining_policy":"a-permit","delegation_chain_id":"dc-1","evaluation_ms":)" +
                std::to_string(ms) + R"(,"enforcement_point":"secrets_broker"})");
}

// The value form takes the context as the value it is: one deeper than the reader's nesting
// limit goes in whole.
TEST_F(Pipeline, ValueAnswerTakesAContextOfAnyDepth) {
  AuthorizationRequest request = parse(R"({"principal":"User::\"alice\"","action":"read","resource":"doc"})");
  Value deep = common::json::Object();
  // Each pass wraps the previous value in {"k": ...}, so after 300 passes there are 300 levels
  // above an empty object. The context is assigned directly, so no reader depth limit is applied
  // to it.
  for (int i = 0; i < 300; ++i) {
    common::json::Object o;
    o.push_back("k", std::move(deep));
    deep = std::move(o);
  }
  request.context = deep;
  auto r = decide(std::move(request));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The caller's nesting reaches the answer whole, beside the server's keys.
  const Value* k = r->details.as_object().find("context")->find("k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(*k, *deep.find("k"));
  // The caller's context sits among the server's keys, in this order, with no caller keys added at
  // the top level.
  EXPECT_EQ(keys_of(r->details), (std::vector<std::string>{"principal", "action", "resource", "context",
                                                           "evaluation_time_ms", "policies_evaluated",
                                                           "policy_results", "intent"}));
}

TEST_F(Pipeline, ValueAnswerOfMalformedUtf8IsAnErrorWithoutEvent) {
  AuthorizationRequest request = parse(R"({"principal":"User::\"alice\"","action":"read","resource":"doc"})");
  // The invalid byte is put in after parsing, so only the answer's own encoding meets it. The
  // answer is an "Invalid request" error and no event is recorded.
  request.resource = "doc\xff";
  auto r = decide(std::move(request));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Invalid request: ")) << r.error().message();
  EXPECT_EQ(events->count(), 0u);
}

// Both settings are read once, when the service is built.
TEST(Construction, ReadsBothSettingsOnce) {
  // The values " ENFORCE\n" and "+0" still read as Enforce and 0. The second service, built after
  // the variables change, sees the new values while the first keeps its own. Both variables are
  // unset before any assertion, so a failure cannot leave them set for other tests.
  rt::Runtime runtime;
  ::setenv("FH_APDP_UNATTRIBUTED_RUN_MODE", " ENFORCE\n", 1);
  ::setenv("FH_APDP_RUN_ENDS_READY_GRACE_SECS", "+0", 1);
  auto built = runtime.block_on(AuthzService::create());
  ::setenv("FH_APDP_UNATTRIBUTED_RUN_MODE", "observe", 1);
  ::setenv("FH_APDP_RUN_ENDS_READY_GRACE_SECS", "7", 1);
  auto later = runtime.block_on(AuthzService::create());
  ::unsetenv("FH_APDP_UNATTRIBUTED_RUN_MODE");
  ::unsetenv("FH_APDP_RUN_ENDS_READY_GRACE_SECS");
  ASSERT_TRUE(built && later);
  EXPECT_EQ((*built)->unattributed_run_mode(), UnattributedRunMode::Enforce);
  EXPECT_EQ((*built)->run_ends_ready_grace_secs(), 0u);
  EXPECT_EQ((*later)->unattributed_run_mode(), UnattributedRunMode::Observe);
  EXPECT_EQ((*later)->run_ends_ready_grace_secs(), 7u);
  // A service from create has no governance source and no run handles, and admits unresolved
  // agents.
  EXPECT_EQ((*built)->governance_source(), nullptr);
  EXPECT_EQ((*built)->run_handles(), nullptr);
  EXPECT_TRUE((*built)->admit_unresolved_agents());
}

// Records the order in which the service releases what it holds.
std::vector<std::string>* release_log = nullptr;

// Logs its release. Every other method returns an empty or echoed result, so the store holds
// nothing.
class LoggedPolicyStore final : public PolicyStore {
 public:
  // Writes through release_log, so this store must be destroyed only while the log is set.
  ~LoggedPolicyStore() override { release_log->push_back("stores"); }
  rt::Task<Result<std::optional<Policy>>> get(std::string) override { co_return std::optional<Policy>(); }
  rt::Task<Result<std::vector<Policy>>> list() override { co_return std::vector<Policy>(); }
  rt::Task<Result<std::vector<Policy>>> list_all() override { co_return std::vector<Policy>(); }
  rt::Task<Result<Policy>> create(Policy p) override { co_return p; }
  rt::Task<Result<Policy>> update(Policy p) override { co_return p; }
  rt::Task<Result<bool>> delete_(std::string) override { co_return false; }
};

class LoggedPublisher final : public lineage::LineagePublisher {
 public:
  ~LoggedPublisher() override { release_log->push_back("lineage"); }
  rt::Task<void> publish(const lineage::LineageEvent&) override { co_return; }
  std::string_view name() const override { return "logged"; }
};

// The service and runtime are destroyed at the end of the inner block, while release_log still
// points at log. Only then is the pointer cleared and the recorded order checked.
TEST(Construction, ReleasesStoresBeforeThePublisher) {
  std::vector<std::string> log;
  release_log = &log;
  {
    rt::Runtime runtime;
    Stores stores = Stores::in_memory();
    stores.policies = std::make_shared<LoggedPolicyStore>();
    auto built = runtime.block_on(AuthzService::with_lineage(std::move(stores), std::make_shared<LoggedPublisher>()));
    ASSERT_TRUE(built.has_value());
  }
  release_log = nullptr;
  EXPECT_EQ(log, (std::vector<std::string>{"stores", "lineage"}));
}

// The engine object fills the bookkeeping keys a caller may leave out, from one clock reading.
TEST(EngineObject, AddPolicyFillsDefaultsFromOneReading) {
  auto engine = PolicyEngine::create();
  ASSERT_TRUE(engine.has_value());
  PolicyEngine& e = **engine;
  // The two readings bracket both add_policy calls, so every filled timestamp must fall between
  // them.
  const auto before = common::UtcDateTime::now();
  ASSERT_TRUE(e.add_policy(R"({"id":"plain","name":"n","code":"permit(principal, action, resource);"})"));
  ASSERT_TRUE(e.add_policy(R"({"id":"dated","name":"n","created_at":"2020-01-01T00:00:00Z","active":false,)"
                           R"("code":"permit(principal, action, resource);"})"));
  const auto after = common::UtcDateTime::now();
  rt::Runtime runtime;
  // The engine was built outside any runtime, so its stores are read here through a separate
  // runtime.
  auto plain = runtime.block_on(e.service().stores().policies->get("plain"));
  auto dated = runtime.block_on(e.service().stores().policies->get("dated"));
  ASSERT_TRUE(plain && *plain && dated && *dated);
  EXPECT_TRUE((*plain)->active);
  // The equal timestamps show that created_at and updated_at come from one clock reading. For the
  // dated policy the given created_at and active=false are kept, and only updated_at is filled.
  EXPECT_EQ((*plain)->created_at, (*plain)->updated_at);
  EXPECT_LE(before, (*plain)->created_at);
  EXPECT_LE((*plain)->created_at, after);
  EXPECT_FALSE((*dated)->active);
  EXPECT_EQ((*dated)->created_at.to_rfc3339_z(), "2020-01-01T00:00:00Z");
  EXPECT_LE(before, (*dated)->updated_at);
  EXPECT_LE((*dated)->updated_at, after);
}

// Calls PolicyEngine::create from inside a coroutine that a runtime is driving, which the next
// test expects to fail as a Panic rather than block.
rt::Task<MethodResult<std::unique_ptr<PolicyEngine>>> construct_inside_a_runtime() {
  co_return PolicyEngine::create();
}

// Blocking from a thread that already drives a runtime is an unexpected failure (the Python
// surface raises it as its panic exception), never a hang.
TEST(EngineObject, ConstructionInsideARuntimeFails) {
  rt::Runtime runtime;
  auto created = runtime.block_on(construct_inside_a_runtime());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().type, MethodError::Type::Panic);
  EXPECT_TRUE(created.error().message.starts_with("Cannot start a runtime from within a runtime"));
}

// The heap's bytes in use, in all arenas; zero where the allocator does not say.
int64_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  // Sums the bytes in chunks the allocator has handed out with the bytes in separately mapped
  // blocks.
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

std::string request_text(std::string_view extra) {
  // The resource key ends with a comma, so extra must start with a key and not a comma, and must
  // supply the rest of the object.
  return std::string(R"({"principal":"Agent::\"agent-5\"","action":"Action::\"read\"",)"
                     R"("resource":"Tool::\"web_search\"",)") +
         std::string(extra) + "}";
}

// After a large call, the engine and the thread keep no more than a modest amount of what it
// took: its answer, its request's entities, texts and rows, and the reader's room.
TEST(EngineObject, KeepsLittleOfALargeCall) {
  {
    const int64_t base = heap_in_use();
    // The probe, eight times the scratch size, is freed at the end of the block. If the counter
    // did not grow by at least its size, the measurement below would mean nothing, so the test is
    // skipped.
    std::vector<char> probe(8 * common::KEEP_SCRATCH_BYTES, 'x');
    if (heap_in_use() - base < static_cast<int64_t>(probe.size())) GTEST_SKIP() << "the allocator does not report";
  }
  auto engine = PolicyEngine::create();
  ASSERT_TRUE(engine.has_value());
  PolicyEngine& e = **engine;
  ASSERT_TRUE(e.add_policy(R"({"id":"p","name":"n","code":"permit(principal, action, resource);"})"));
  const std::string small = request_text(R"("context":{"tool_name":"web_search"})");
  const std::string large_text(4 * common::KEEP_SCRATCH_BYTES, 'x');
  std::string documents;
  // Objects are appended, comma-separated, until the array text is at least 4×KEEP_SCRATCH_BYTES.
  for (size_t i = 0; documents.size() < 4 * common::KEEP_SCRATCH_BYTES; ++i) {
    documents += (i == 0 ? "" : ",") + std::string(R"({"id":"doc","pages":12,"tags":["a","b"]})");
  }
  // Three strings of 4×KEEP_SCRATCH_BYTES plus the documents make the large request at least
  // 16×KEEP_SCRATCH_BYTES of text.
  const std::string large = request_text(R"("request_id":")" + large_text + R"(","session_id":")" + large_text +
                                         R"(","context":{"tool_name":"web_search","tool_description":")" + large_text +
                                         R"(","documents":[)" + documents + "]}");
  // Three small calls first bring the engine and the thread to their steady state, so the baseline
  // already includes their ordinary scratch.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(e.authorize(small));
  const int64_t before = heap_in_use();
  ASSERT_TRUE(e.authorize(large));
  ASSERT_TRUE(e.authorize(small));
  // The small call after the large one must leave growth under 2×KEEP_SCRATCH_BYTES, against a
  // request at least eight times that size.
  EXPECT_LT(heap_in_use() - before, static_cast<int64_t>(2 * common::KEEP_SCRATCH_BYTES));
}

}  // namespace
}  // namespace fh::apdp
