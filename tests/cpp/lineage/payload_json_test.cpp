#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lineage/event.h"
#include "lineage/payloads.h"

namespace fh::lineage {
namespace {

using apdp::AttenuationViolationKind;
using apdp::GrantedScope;
using apdp::RequestedScope;
namespace json = common::json;

Uuid uuid(std::string_view text) { return *Uuid::parse(text); }
const Uuid U1 = uuid("123e4567-e89b-42d3-a456-426614174000");
const Uuid U2 = uuid("00000000-0000-4000-8000-0000000000ff");

UtcDateTime ts(std::string_view text) { return common::parse_rfc3339(text).value(); }

LineagePrincipal principal() { return {"agent", "a-1", std::nullopt, "worker", std::nullopt, "Ann"}; }

GrantedScope bare_scope() {
  GrantedScope s;
  s.allowed_tools = {"read"};
  s.allowed_resources = {{"Doc::\"1\""}};
  s.allowed_intents = {};
  s.max_depth = 2;
  s.time_budget_seconds = 60;
  s.depth = 1;
  return s;
}

json::Object ocsf() {
  json::Object o;
  o.insert_or_replace("class_uid", json::Value(4001));
  o.insert_or_replace("activity", json::Value("open"));
  o.insert_or_replace("nested", json::Value(json::Array{json::Value(true), json::Value(nullptr)}));
  return o;
}

struct Case {
  const char* name;
  LineageEventKind kind;
  LineagePayload payload;
  std::string json;
};

class PayloadJson : public ::testing::TestWithParam<Case> {};

TEST_P(PayloadJson, ExactText) {
  const Case& c = GetParam();
  ASSERT_EQ(c.payload.value.index(), static_cast<size_t>(c.kind)) << "case builds the wrong variant";
  std::string out = "prefix:";
  ASSERT_TRUE(c.payload.to_json_into(out).has_value());
  EXPECT_EQ(out, "prefix:" + c.json);  // appends, never replaces
}

ExecutionQuarantined quarantined(double score, std::vector<ContributingFeature> features) {
  ExecutionQuarantined q;
  q.policy_id = "p-1";
  q.anomaly_score = score;
  q.threshold = 0.25;
  q.contributing_features = std::move(features);
  q.reason = "anomalous";
  return q;
}

using K = LineageEventKind;

INSTANTIATE_TEST_SUITE_P(
    AllKinds, PayloadJson,
    ::testing::Values(
        Case{"execution_started_minimal", K::ExecutionStarted,
             {ExecutionStarted{{"user", "u", {}, {}, {}, {}}, {}, {}, {}, {}, {}, 0}},
             R"({"principal":{"principal_type":"user","id":"u"},"depth":0})"},
        Case{"execution_started_full", K::ExecutionStarted,
             {ExecutionStarted{principal(), "customer_support", "help", IntentProvenance::PluginDerived,
                               "g-1", "dc-1", 4294967295u}},
             R"({"principal":{"principal_type":"agent","id":"a-1","role":"worker","name":"Ann"},)"
             R"("intent_category":"customer_support","intent_objective":"help",)"
             R"("intent_provenance":"plugin_derived","goal_id":"g-1","delegation_chain_id":"dc-1",)"
             R"("depth":4294967295})"},
        Case{"tool_call", K::ToolCallObserved,
             {ToolCallObserved{{"tool", "search", "srv", std::nullopt}, {"call", "POST"}, "Allow",
                               std::nullopt, std::nullopt, "q", 0}},
             R"({"tool":{"resource_type":"tool","identifier":"search","server_id":"srv"},)"
             R"("action":{"action":"call","http_method":"POST"},"decision":"Allow",)"
             R"("arg_key_summary":"q","duration_ms":0})"},
        Case{"api_request_without_credential", K::ApiRequestObserved,
             {ApiRequestObserved{{"api", "x", {}, {}}, "GET", "/v1", std::nullopt, std::nullopt, 1, 2, {}}},
             R"({"resource":{"resource_type":"api","identifier":"x"},"method":"GET","path":"/v1",)"
             R"("fields_scrubbed":1,"pii_redacted":2})"},
        Case{"api_request_with_credential", K::ApiRequestObserved,
             {ApiRequestObserved{{"api", "x", {}, {}}, "GET", "/v1", 65535,
                                 LineageCredential{std::nullopt, "vault:k", "vault", std::nullopt, "d-1"},
                                 0, 0, 18446744073709551615ull}},
             R"({"resource":{"resource_type":"api","identifier":"x"},"method":"GET","path":"/v1",)"
             R"("response_status":65535,"credential":{"secret_ref":"vault:k","backend":"vault",)"
             R"("apdp_decision_id":"d-1"},"fields_scrubbed":0,"pii_redacted":0,)"
             R"("duration_ms":18446744073709551615})"},
        Case{"policy_decision_minimal", K::PolicyDecisionMade,
             {PolicyDecisionMade{"User::\"a\"", "Action::\"read\"", "Doc::\"1\"", apdp::Decision::Deny, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
             R"({"principal":"User::\"a\"","action":"Action::\"read\"","resource":"Doc::\"1\"",)"
             R"("decision":"Deny"})"},
        Case{"policy_decision_full", K::PolicyDecisionMade,
             {PolicyDecisionMade{"p", "a", "r", apdp::Decision::Allow, "ok", {"p1", "p2"}, {"p1"}, "p1", "trusted",
                                 "dc", false, 0, "gateway"}},
             R"({"principal":"p","action":"a","resource":"r","decision":"Allow","reason":"ok",)"
             R"("policies_evaluated":["p1","p2"],"policies_matched":["p1"],)"
             R"("determining_policy":"p1","trust_state":"trusted","delegation_chain_id":"dc",)"
             R"("intent_aligned":false,"evaluation_ms":0,"enforcement_point":"gateway"})"},
        Case{"agent_spawn", K::AgentSpawnObserved,
             {AgentSpawnObserved{principal(), {"agent", "p", {}, {}, {}, {}}, "exec_1",
                                 json::Value(json::Object{}), bare_scope(), std::nullopt}},
             R"({"spawned_agent":{"principal_type":"agent","id":"a-1","role":"worker","name":"Ann"},)"
             R"("spawner":{"principal_type":"agent","id":"p"},"child_execution_id":"exec_1",)"
             R"("delegation_scope":{},"granted_scope":{"allowed_tools":["read"],)"
             R"("allowed_resources":[{"matcher":"Doc::\"1\""}],"allowed_intents":[],"max_depth":2,)"
             R"("time_budget_seconds":60,"depth":1}})"},
        Case{"execution_completed_minimal", K::ExecutionCompleted,
             {ExecutionCompleted{5, 1, 0, {}, {}, {}, {}}},
             R"({"duration_ms":5,"actions_taken":1,"actions_denied":0})"},
        Case{"execution_completed_full", K::ExecutionCompleted,
             {ExecutionCompleted{5, 1, 0, {"t"}, "done", {"ssn"}, {"email"}}},
             R"({"duration_ms":5,"actions_taken":1,"actions_denied":0,"tools_used":["t"],)"
             R"("outcome":"done","scrubbing_fields_removed":["ssn"],"pii_patterns_redacted":["email"]})"},
        Case{"execution_failed", K::ExecutionFailed,
             {ExecutionFailed{std::nullopt, "boom", "io", true, "p9", {}, {"x"}}},
             R"({"error":"boom","error_type":"io","policy_denied":true,"determining_policy":"p9",)"
             R"("pii_patterns_redacted":["x"]})"},
        Case{"plan_without_tools", K::PlanObserved, {PlanObserved{{}, PlanKind::Inferred, {}}},
             R"({"intended_tools":[],"plan_kind":"inferred"})"},
        Case{"plan_incremental", K::PlanObserved,
             {PlanObserved{{"a", "b"}, PlanKind::Incremental, "why"}},
             R"({"intended_tools":["a","b"],"plan_kind":"incremental","rationale":"why"})"},
        Case{"tls_terminate_without_latency", K::TlsTerminateObserved,
             {TlsTerminateObserved{"h", 0, "b", "ok", {}, {}, true, {}, 1, 2, 3, {}}},
             R"({"sni":"h","port":0,"backend_label":"b","outcome":"ok","cache_hit":true,)"
             R"("client_to_upstream_bytes":1,"upstream_to_client_bytes":2,"duration_ms":3})"},
        Case{"tls_terminate_full", K::TlsTerminateObserved,
             {TlsTerminateObserved{"h", 443, "b", "ok", "v", "fp", false, 7, 1, 2, 3, "pin"}},
             R"({"sni":"h","port":443,"backend_label":"b","outcome":"ok","vault_request_id":"v",)"
             R"("chain_fingerprint":"fp","cache_hit":false,"vault_sign_latency_ms":7,)"
             R"("client_to_upstream_bytes":1,"upstream_to_client_bytes":2,"duration_ms":3,)"
             R"("passthrough_reason":"pin"})"},
        Case{"tls_unavailable_outcome_only", K::TlsHandlingUnavailable,
             {TlsHandlingUnavailable{{}, {}, {}, "no_ca", {}, {}}}, R"({"outcome":"no_ca"})"},
        Case{"tls_unavailable_full", K::TlsHandlingUnavailable,
             {TlsHandlingUnavailable{"h", 8443, "b", "x", "r", "v"}},
             R"({"sni":"h","port":8443,"backend_label":"b","outcome":"x","reason":"r",)"
             R"("vault_request_id":"v"})"},
        Case{"ca_rotated", K::CaChainRotated, {CaChainRotated{"b", {}, "new", 12}},
             R"({"backend_label":"b","new_chain_fingerprint":"new","leaf_cache_entries_purged":12})"},
        Case{"quarantined_nan_without_features", K::ExecutionQuarantined,
             {quarantined(std::nan(""), {})},
             R"({"policy_id":"p-1","anomaly_score":null,"threshold":0.25,"reason":"anomalous"})"},
        Case{"quarantined_with_features", K::ExecutionQuarantined,
             {[] {
               auto q = quarantined(1.0, {{"f", 1e16, 1e-7, std::numeric_limits<double>::infinity(),
                                           -0.5}});
               q.model_version = U1;
               return q;
             }()},
             R"({"policy_id":"p-1","anomaly_score":1.0,"threshold":0.25,)"
             R"("model_version":"123e4567-e89b-42d3-a456-426614174000","contributing_features":)"
             R"([{"name":"f","value":1e16,"baseline_median":1e-7,"baseline_p95":null,)"
             R"("contribution":-0.5}],"reason":"anomalous"})"},
        Case{"resumed", K::ExecutionResumed, {ExecutionResumed{U1, U2, "cleared", "p-2"}},
             R"({"quarantined_event_id":"123e4567-e89b-42d3-a456-426614174000",)"
             R"("lifted_by":"00000000-0000-4000-8000-0000000000ff","lift_reason":"cleared",)"
             R"("override_policy_id":"p-2"})"},
        Case{"llm_interrupted", K::LlmCallInterrupted,
             {LlmCallInterrupted{"POST", "api", "/v1", 1, 2, 3, "kill", InterruptDisposition::ProxyHardKill}},
             R"({"method":"POST","host":"api","path":"/v1","bytes_sent":1,"bytes_received":2,)"
             R"("duration_ms":3,"reason":"kill","disposition":"proxy_hard_kill"})"},
        Case{"llm_interrupted_graceful", K::LlmCallInterrupted,
             {LlmCallInterrupted{"GET", "h", "/", 0, 0, 0, "", InterruptDisposition::Graceful}},
             R"({"method":"GET","host":"h","path":"/","bytes_sent":0,"bytes_received":0,)"
             R"("duration_ms":0,"reason":"","disposition":"graceful"})"},
        Case{"tunnel_killed", K::ConnectTunnelKilled,
             {ConnectTunnelKilled{"s", "r", TunnelKiller::Operator, true}},
             R"({"session_id":"s","reason":"r","killed_by":"operator","was_active":true})"},
        Case{"tunnel_killed_by_signal", K::ConnectTunnelKilled,
             {ConnectTunnelKilled{"s", "r", TunnelKiller::KillSignal, false}},
             R"({"session_id":"s","reason":"r","killed_by":"kill_signal","was_active":false})"},
        Case{"intent_inferred", K::IntentInferredObserved,
             {IntentInferredObserved{"obj", IntentProvenance::Absent, LlmProvider::OpenAi, "$.m", 10,
                                     false}},
             R"({"intent_objective":"obj","intent_provenance":"absent","provider":"openai",)"
             R"("extraction_path":"$.m","body_bytes_inspected":10,"pii_scrubbed":false})"},
        Case{"scope_violation_minimal", K::ScopeViolationObserved,
             {ScopeViolationObserved{U1, {}, RequestedScope{}, GrantedScope{}, {}, "r", {}, {}, {}}},
             R"({"parent_agent_id":"123e4567-e89b-42d3-a456-426614174000",)"
             R"("attempted_scope":{"allowed_tools":[],"allowed_resources":[],"allowed_intents":[],)"
             R"("max_depth":0,"time_budget_seconds":0},"parent_effective_scope":{"allowed_tools":[],)"
             R"("allowed_resources":[],"allowed_intents":[],"max_depth":0,"time_budget_seconds":0,)"
             R"("depth":0},"violations":[],"reason":"r"})"},
        Case{"scope_violation_full", K::ScopeViolationObserved,
             {[] {
               GrantedScope g = bare_scope();
               g.deadline = ts("2025-01-01T00:00:00.0015Z");
               g.parent_run_handle_id = "h";
               return ScopeViolationObserved{
                   U1, U2, RequestedScope{{"x"}, {{"m"}}, {"i"}, 1, 2}, g,
                   {AttenuationViolationKind::AllowedTools, AttenuationViolationKind::TimeBudget},
                   "bad", apdp::ScopeReasonCode::UnsatisfiableScope, 3, 4};
             }()},
             R"({"parent_agent_id":"123e4567-e89b-42d3-a456-426614174000",)"
             R"("child_agent_id":"00000000-0000-4000-8000-0000000000ff",)"
             R"("attempted_scope":{"allowed_tools":["x"],"allowed_resources":[{"matcher":"m"}],)"
             R"("allowed_intents":["i"],"max_depth":1,"time_budget_seconds":2},)"
             R"("parent_effective_scope":{"allowed_tools":["read"],)"
             R"("allowed_resources":[{"matcher":"Doc::\"1\""}],"allowed_intents":[],"max_depth":2,)"
             R"("time_budget_seconds":60,"deadline":"2025-01-01T00:00:00.001500Z",)"
             R"("parent_run_handle_id":"h","depth":1},"violations":["allowed_tools","time_budget"],)"
             R"("reason":"bad","reason_code":"UNSATISFIABLE_SCOPE","observed_depth":3,)"
             R"("max_delegation_depth":4})"},
        Case{"ungoverned", K::UngovernedRequestObserved,
             {UngovernedRequestObserved{"proxy", "10.0.0.1", {}, json::Value(nullptr), "bypass", {}}},
             R"({"source":"proxy","source_ip":"10.0.0.1","scrubbed_headers":null,"reason":"bypass"})"},
        Case{"audit_record", K::AuditRecordObserved,
             {AuditRecordObserved{"login", "t", "user", {}, "Ann", "s1", "users", U2, "short",
                                  ts("2024-02-29T23:59:59.001Z"), json::Value(json::Array{json::Value(1.5)})}},
             R"({"event_type":"login","tenant_id":"t","actor_kind":"user","actor_label":"Ann",)"
             R"("source_schema":"s1","source_table":"users",)"
             R"("source_row_id":"00000000-0000-4000-8000-0000000000ff","retention_class":"short",)"
             R"("occurred_at":"2024-02-29T23:59:59.001Z","payload":[1.5]})"},
        Case{"trust_revoke", K::AgentTrustRevokeRequested,
             {AgentTrustRevokeRequested{{"t", "a", "p", "r"}}},
             R"({"tenant_id":"t","agent_id":"a","policy_id":"p","reason":"r"})"},
        Case{"escalation", K::GovernanceEscalationRaised,
             {GovernanceEscalationRaised{{"t", "a", "p", "line\nctl\x01"}}},
             R"({"tenant_id":"t","agent_id":"a","policy_id":"p","reason":"line\nctl\u0001"})"},
        Case{"observed", K::GovernancePolicyObserved,
             {GovernancePolicyObserved{{"t", "a", "p", "slash/\"q\"\\"}}},
             R"({"tenant_id":"t","agent_id":"a","policy_id":"p","reason":"slash/\"q\"\\"})"},
        Case{"scope_attenuated_no_tools", K::GovernanceScopeAttenuated,
             {GovernanceScopeAttenuated{"t", "a", "p", "h", {}, "r"}},
             R"({"tenant_id":"t","agent_id":"a","policy_id":"p","run_handle_id":"h",)"
             R"("narrowed_tools":[],"reason":"r"})"},
        Case{"subtree_severed_minimal", K::GovernanceSubtreeSevered,
             {GovernanceSubtreeSevered{"t", "a", "p", {}, false, 0, {}, "r"}},
             R"({"tenant_id":"t","agent_id":"a","policy_id":"p","severed":false,)"
             R"("descendants_severed":0,"reason":"r"})"},
        Case{"subtree_severed_full", K::GovernanceSubtreeSevered,
             {GovernanceSubtreeSevered{"t", "a", "p", "root", true, 4294967295u, "f", "r"}},
             R"({"tenant_id":"t","agent_id":"a","policy_id":"p","root_run_handle_id":"root",)"
             R"("severed":true,"descendants_severed":4294967295,"failure":"f","reason":"r"})"},
        Case{"run_unattributed", K::RunUnattributedObserved,
             {RunUnattributedObserved{"t", "a", {}, {}, true, UnattributedRunOutcome::Refused, "r"}},
             R"({"tenant_id":"t","agent_id":"a","application_ids":[],"subject_bound":true,)"
             R"("mode":"refused","reason":"r"})"},
        Case{"external_enforcement_minimal", K::ExternalEnforcementObserved,
             {ExternalEnforcement{{"src", EnforcementSourceKind::Openshell, "Shell", "pod"},
                                  {CorrelationMode::Workload, {}, {}, {}},
                                  {},
                                  {EnforcementCategory::Network, EnforcementVerdict::Allowed, {}, {}, {}},
                                  {EvidenceFormat::OcsfJson, "abc", {}, {}, "e1",
                                   ts("2025-01-01T00:00:00Z"), ts("2025-01-01T00:00:01.000000001Z")},
                                  {3, QuotaState::Within}}},
             R"({"source":{"source_id":"src","kind":"openshell","display_name_at_ingest":"Shell",)"
             R"("workload_kind":"pod"},"correlation":{"mode":"workload"},"ocsf":{},)"
             R"("normalized":{"category":"network","verdict":"allowed"},)"
             R"("evidence":{"format":"ocsf-json","raw_sha256":"abc","source_event_id":"e1",)"
             R"("observed_at":"2025-01-01T00:00:00Z","received_at":"2025-01-01T00:00:01.000000001Z"},)"
             R"("ingest":{"ingest_version":3,"quota_state":"within"}})"},
        Case{"external_enforcement_full", K::ExternalEnforcementObserved,
             {ExternalEnforcement{
                 {"src", EnforcementSourceKind::Openshell, "Shell", "pod"},
                 {CorrelationMode::Direct, "w", "exec_1", LabelsSeen{}},
                 ocsf(),
                 {EnforcementCategory::L7Http, EnforcementVerdict::FailedClosed, "eng", "pol",
                  EnforcementTarget{{}, 443, {}, {}, {}}},
                 {EvidenceFormat::OpenshellShorthand, "abc", "raw", SourceSignature{"ed25519", "k", "s"},
                  "e1", ts("2025-01-01T00:00:00Z"), ts("2025-01-01T00:00:00Z")},
                 {0, QuotaState::Sampled}}},
             R"({"source":{"source_id":"src","kind":"openshell","display_name_at_ingest":"Shell",)"
             R"("workload_kind":"pod"},"correlation":{"mode":"direct","workload_id":"w",)"
             R"("asserted_execution_id":"exec_1","labels_seen":{}},)"
             R"("ocsf":{"class_uid":4001,"activity":"open","nested":[true,null]},)"
             R"("normalized":{"category":"l7_http","verdict":"failed_closed","engine":"eng",)"
             R"("policy_name":"pol","target":{"port":443}},"evidence":{"format":"openshell-shorthand-0.1",)"
             R"("raw_sha256":"abc","raw":"raw","source_signature":{"alg":"ed25519","kid":"k","sig":"s"},)"
             R"("source_event_id":"e1","observed_at":"2025-01-01T00:00:00Z",)"
             R"("received_at":"2025-01-01T00:00:00Z"},"ingest":{"ingest_version":0,"quota_state":"sampled"}})"},
        Case{"external_enforcement_empty_target_and_labels", K::ExternalEnforcementObserved,
             {ExternalEnforcement{
                 {"s", EnforcementSourceKind::Openshell, "", ""},
                 {CorrelationMode::Workload, {}, {}, LabelsSeen{"t", {}, "app", {}}},
                 {},
                 {EnforcementCategory::Finding, EnforcementVerdict::Observed, {}, {},
                  EnforcementTarget{}},
                 {EvidenceFormat::OcsfJson, "", {}, {}, "", {}, {}},
                 {1, QuotaState::Within}}},
             R"({"source":{"source_id":"s","kind":"openshell","display_name_at_ingest":"",)"
             R"("workload_kind":""},"correlation":{"mode":"workload","labels_seen":{"tenant":"t",)"
             R"("application":"app"}},"ocsf":{},"normalized":{"category":"finding",)"
             R"("verdict":"observed","target":{}},"evidence":{"format":"ocsf-json","raw_sha256":"",)"
             R"("source_event_id":"","observed_at":"1970-01-01T00:00:00Z",)"
             R"("received_at":"1970-01-01T00:00:00Z"},"ingest":{"ingest_version":1,"quota_state":"within"}})"},
        Case{"ingest_gap_zero_counts", K::ExternalIngestGapObserved,
             {ExternalIngestGap{"src", {ts("2025-01-01T00:00:00Z"), ts("2025-01-01T01:00:00.5Z")},
                                {}, {}, {}, 2}},
             R"({"source_id":"src","window":{"start":"2025-01-01T00:00:00Z",)"
             R"("end":"2025-01-01T01:00:00.500Z"},"dropped_by_reason":{"quota":0,"queue_full":0,)"
             R"("validation":0,"source_reported_loss":0,"stream_out_of_range":0},"ingest_version":2})"},
        Case{"ingest_gap_full", K::ExternalIngestGapObserved,
             {ExternalIngestGap{"src", {ts("2025-01-01T00:00:00Z"), ts("2025-01-01T00:00:00Z")},
                                {1, 2, 3, 4, 5, 1, 0}, "e1", "e9", 2}},
             R"({"source_id":"src","window":{"start":"2025-01-01T00:00:00Z",)"
             R"("end":"2025-01-01T00:00:00Z"},"dropped_by_reason":{"quota":1,"queue_full":2,)"
             R"("validation":3,"source_reported_loss":4,"stream_out_of_range":5,"dead_letter":1},)"
             R"("first_source_event_id":"e1","last_source_event_id":"e9","ingest_version":2})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PayloadJson, DefaultPayloadMatchesKind) {
  for (size_t i = 0; i < LINEAGE_EVENT_KIND_COUNT; ++i) {
    auto p = default_payload(static_cast<LineageEventKind>(i));
    EXPECT_EQ(p.value.index(), i);
    EXPECT_FALSE(p.to_json().empty());
  }
}

TEST(PayloadJson, TimestampFractionRule) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"2025-01-01T00:00:00.001Z", "\"2025-01-01T00:00:00.001Z\""},
      {"2025-01-01T00:00:00.0015Z", "\"2025-01-01T00:00:00.001500Z\""},
      {"2025-01-01T00:00:00.000000001Z", "\"2025-01-01T00:00:00.000000001Z\""},
      {"2025-01-01T02:00:00+02:00", "\"2025-01-01T00:00:00Z\""},
  };
  for (const auto& r : rows) {
    IngestWindow w{ts(r.in), ts(r.in)};
    std::string out = LineagePayload{ExternalIngestGap{"s", w, {}, {}, {}, 0}}.to_json();
    EXPECT_NE(out.find(std::string(R"("start":)") + r.out), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace fh::lineage
