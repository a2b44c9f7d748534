/*
 * Serialises each lineage payload variant to compact JSON by appending to a caller's string.
 * LineagePayload::to_json_into visits the active variant and calls the matching `write` overload.
 * That overload opens a PayloadWriter on the buffer and adds keys in a fixed order. Nested objects
 * are written by child writers opened on the buffer that the parent's `key(...)` returns, and
 * arrays go through json::ArrayWriter. PayloadWriter extends the common ObjectWriter with
 * overloads that drop absent optionals, quote UUIDs and RFC 3339 times, and write lists of texts.
 * Enumerations become their texts through local as_str functions, and the granted and requested
 * scope forms share one field writer.
 */
#include <string_view>

#include "common/json_object_writer.h"
#include "lineage/payloads.h"

namespace fh::lineage {

namespace json = common::json;

namespace {

// The common object writer with the members lineage payloads add: optional fields that leave no
// trace when absent, UUIDs, times and lists of texts.
class PayloadWriter : public json::ObjectWriter {
 public:
  using ObjectWriter::ObjectWriter;
  using ObjectWriter::boolean;
  using ObjectWriter::u64;

  // Plain and owned texts are always written, even when empty, so a required field holding ""
  // still appears as its key with an empty string.
  void text(json::Key k, std::string_view v) { string(k, v); }
  void text(json::Key k, const std::string& v) { string(k, v); }
  // This optional overload is what makes an absent OptText leave no key; a present empty string is
  // still written as "".
  void text(json::Key k, const OptText& v) {
    if (v) string(k, *v);
  }
  // Widens any optional integer to uint64_t before writing, so an optional<uint16_t>
  // response_status of 404 is written as 404 and an absent one writes no key. Non-optional
  // integers reach the inherited u64 directly.
  template <class N>
  void u64(json::Key k, const std::optional<N>& v) {
    if (v) u64(k, static_cast<uint64_t>(*v));
  }
  // Absent writes nothing; a present false is still written as false.
  void boolean(json::Key k, const std::optional<bool>& v) {
    if (v) boolean(k, *v);
  }
  // key(k) hands back the buffer where this member's value goes; the UUID's text is appended
  // between quotes so that it appears as a JSON string.
  void uuid(json::Key k, const Uuid& v) {
    std::string& o = key(k);
    o.push_back('"');
    v.append_to(o);
    o.push_back('"');
  }
  void uuid(json::Key k, const std::optional<Uuid>& v) {
    if (v) uuid(k, *v);
  }
  // Times become quoted RFC 3339 text in UTC with a Z suffix, produced by UtcDateTime itself.
  void time(json::Key k, const UtcDateTime& v) {
    std::string& o = key(k);
    o.push_back('"');
    v.append_rfc3339_z(o);
    o.push_back('"');
  }
  // Always writes the array, so an empty list becomes [] rather than a missing key; writers use
  // texts_unless_empty where the field must vanish instead.
  void texts(json::Key k, const Texts& v) { json::write_string_array(key(k), v); }
  void texts_unless_empty(json::Key k, const Texts& v) {
    if (!v.empty()) texts(k, v);
  }
};

// Each switch names every enumerator. The return after it is reached only for a value outside
// them, for example one made by a cast, and falls back to the last enumerator's text.
std::string_view as_str(IntentProvenance v) {
  switch (v) {
    case IntentProvenance::Declared: return "declared";
    case IntentProvenance::PluginDerived: return "plugin_derived";
    case IntentProvenance::ProxyInferred: return "proxy_inferred";
    case IntentProvenance::Absent: return "absent";
  }
  return "absent";
}
std::string_view as_str(PlanKind v) {
  switch (v) {
    case PlanKind::Upfront: return "upfront";
    case PlanKind::Incremental: return "incremental";
    case PlanKind::Inferred: return "inferred";
  }
  return "inferred";
}
std::string_view as_str(LlmProvider v) {
  switch (v) {
    case LlmProvider::OpenAi: return "openai";
    case LlmProvider::Anthropic: return "anthropic";
    case LlmProvider::Bedrock: return "bedrock";
    case LlmProvider::Gemini: return "gemini";
    case LlmProvider::Unknown: return "unknown";
  }
  return "unknown";
}
// Two-valued enumerations compare with the first enumerator, so every other value, an out-of-range
// one included, maps to the second text.
std::string_view as_str(InterruptDisposition v) {
  return v == InterruptDisposition::Graceful ? "graceful" : "proxy_hard_kill";
}
std::string_view as_str(TunnelKiller v) {
  return v == TunnelKiller::KillSignal ? "kill_signal" : "operator";
}
std::string_view as_str(UnattributedRunOutcome v) {
  return v == UnattributedRunOutcome::Observed ? "observed" : "refused";
}
// The enumeration has a single enumerator, so the argument is unnamed and the text never changes.
std::string_view as_str(EnforcementSourceKind) { return "openshell"; }
std::string_view as_str(CorrelationMode v) {
  return v == CorrelationMode::Workload ? "workload" : "direct";
}
std::string_view as_str(EnforcementCategory v) {
  switch (v) {
    case EnforcementCategory::Network: return "network";
    case EnforcementCategory::L7Http: return "l7_http";
    case EnforcementCategory::Tool: return "tool";
    case EnforcementCategory::Finding: return "finding";
  }
  return "finding";
}
std::string_view as_str(EnforcementVerdict v) {
  switch (v) {
    case EnforcementVerdict::Allowed: return "allowed";
    case EnforcementVerdict::Denied: return "denied";
    case EnforcementVerdict::FailedClosed: return "failed_closed";
    case EnforcementVerdict::Observed: return "observed";
  }
  return "observed";
}
std::string_view as_str(EvidenceFormat v) {
  // These two texts use hyphens and a version suffix, unlike the snake_case texts of the other
  // enumerations.
  return v == EvidenceFormat::OcsfJson ? "ocsf-json" : "openshell-shorthand-0.1";
}
std::string_view as_str(QuotaState v) { return v == QuotaState::Within ? "within" : "sampled"; }

// principal_type and id are always written; idp, role, slug and name follow only when present. A
// principal with only role set therefore gives three keys.
void write_principal(std::string& out, const LineagePrincipal& p) {
  PayloadWriter w(out);
  w.text("principal_type", p.principal_type);
  w.text("id", p.id);
  w.text("idp", p.idp);
  w.text("role", p.role);
  w.text("slug", p.slug);
  w.text("name", p.name);
}

// resource_type and identifier are always written; server_id and endpoint appear only when set.
void write_resource(std::string& out, const LineageResource& r) {
  PayloadWriter w(out);
  w.text("resource_type", r.resource_type);
  w.text("identifier", r.identifier);
  w.text("server_id", r.server_id);
  w.text("endpoint", r.endpoint);
}

// Writes one {"matcher": …} object per matcher in list order, and [] for an empty list. Each
// element writer is a temporary whose lifetime ends with its statement, before the next element is
// opened.
void write_matchers(std::string& out, const std::vector<apdp::ResourceMatcher>& list) {
  json::ArrayWriter a(out);
  for (const apdp::ResourceMatcher& m : list) PayloadWriter(a.element()).text("matcher", m.matcher);
}

// ---- one writer per variant ----

void write(std::string& out, const ExecutionStarted& p) {
  PayloadWriter w(out);
  // The principal's object is written into the buffer that key("principal") returns, so it becomes
  // that member's value.
  write_principal(w.key("principal"), p.principal);
  w.text("intent_category", p.intent_category);
  w.text("intent_objective", p.intent_objective);
  // intent_provenance is an optional enum, so it is converted to text only when present; a present
  // IntentProvenance::Absent still writes "absent".
  if (p.intent_provenance) w.text("intent_provenance", as_str(*p.intent_provenance));
  w.text("goal_id", p.goal_id);
  w.text("delegation_chain_id", p.delegation_chain_id);
  // depth is a plain uint32_t and is always written, 0 included.
  w.u64("depth", p.depth);
}

void write(std::string& out, const ToolCallObserved& p) {
  PayloadWriter w(out);
  write_resource(w.key("tool"), p.tool);
  {
    PayloadWriter a(w.key("action"));
    a.text("action", p.action.action);
    a.text("http_method", p.action.http_method);
  }
  w.text("decision", p.decision);
  w.text("determining_policy", p.determining_policy);
  w.text("input_summary", p.input_summary);
  w.text("arg_key_summary", p.arg_key_summary);
  w.u64("duration_ms", p.duration_ms);
}

void write(std::string& out, const ApiRequestObserved& p) {
  PayloadWriter w(out);
  write_resource(w.key("resource"), p.resource);
  w.text("method", p.method);
  w.text("path", p.path);
  w.u64("response_status", p.response_status);
  // The credential object appears only when present. Inside it, secret_ref is always written and
  // the four optional ids only when set.
  if (p.credential) {
    const LineageCredential& c = *p.credential;
    PayloadWriter cw(w.key("credential"));
    cw.text("sct_id", c.sct_id);
    cw.text("secret_ref", c.secret_ref);
    cw.text("backend", c.backend);
    cw.text("fsb_decision_id", c.fsb_decision_id);
    cw.text("apdp_decision_id", c.apdp_decision_id);
  }
  // Both counters are plain integers and are written even when 0; only duration_ms may vanish.
  w.u64("fields_scrubbed", p.fields_scrubbed);
  w.u64("pii_redacted", p.pii_redacted);
  w.u64("duration_ms", p.duration_ms);
}

void write(std::string& out, const PolicyDecisionMade& p) {
  PayloadWriter w(out);
  w.text("principal", p.principal);
  w.text("action", p.action);
  w.text("resource", p.resource);
  // The text under "decision" comes from apdp::stated_decision, which is given both the decision
  // and the containment label.
  w.text("decision", apdp::stated_decision(p.decision, p.containment_label));
  w.text("reason", p.reason);
  // Both policy lists vanish when empty, unlike PlanObserved's intended_tools, which is written as
  // [].
  w.texts_unless_empty("policies_evaluated", p.policies_evaluated);
  w.texts_unless_empty("policies_matched", p.policies_matched);
  w.text("determining_policy", p.determining_policy);
  w.text("trust_state", p.trust_state);
  w.text("delegation_chain_id", p.delegation_chain_id);
  w.boolean("intent_aligned", p.intent_aligned);
  w.u64("evaluation_ms", p.evaluation_ms);
  w.text("enforcement_point", p.enforcement_point);
}

void write(std::string& out, const AgentSpawnObserved& p) {
  PayloadWriter w(out);
  write_principal(w.key("spawned_agent"), p.spawned_agent);
  write_principal(w.key("spawner"), p.spawner);
  w.text("child_execution_id", p.child_execution_id);
  // delegation_scope is an arbitrary JSON value copied in through value(). granted_scope uses the
  // shared granted-scope writer defined at the end of this file.
  if (p.delegation_scope) w.value("delegation_scope", *p.delegation_scope);
  if (p.granted_scope) write_granted_scope(w.key("granted_scope"), *p.granted_scope);
  w.text("reason", p.reason);
}

void write(std::string& out, const ExecutionCompleted& p) {
  PayloadWriter w(out);
  // duration_ms and both counters are always written, while the three lists vanish when empty.
  w.u64("duration_ms", p.duration_ms);
  w.u64("actions_taken", p.actions_taken);
  w.u64("actions_denied", p.actions_denied);
  w.texts_unless_empty("tools_used", p.tools_used);
  w.text("outcome", p.outcome);
  w.texts_unless_empty("scrubbing_fields_removed", p.scrubbing_fields_removed);
  w.texts_unless_empty("pii_patterns_redacted", p.pii_patterns_redacted);
}

void write(std::string& out, const ExecutionFailed& p) {
  PayloadWriter w(out);
  w.u64("duration_ms", p.duration_ms);
  w.text("error", p.error);
  w.text("error_type", p.error_type);
  // policy_denied is a plain bool and always written, whereas duration_ms here is optional.
  w.boolean("policy_denied", p.policy_denied);
  w.text("determining_policy", p.determining_policy);
  w.texts_unless_empty("scrubbing_fields_removed", p.scrubbing_fields_removed);
  w.texts_unless_empty("pii_patterns_redacted", p.pii_patterns_redacted);
}

void write(std::string& out, const PlanObserved& p) {
  PayloadWriter w(out);
  // intended_tools is always written, so a plan with no tools still yields "intended_tools":[].
  w.texts("intended_tools", p.intended_tools);
  w.text("plan_kind", as_str(p.plan_kind));
  w.text("rationale", p.rationale);
}

void write(std::string& out, const TlsTerminateObserved& p) {
  PayloadWriter w(out);
  w.text("sni", p.sni);
  // port is a plain uint16_t and is written even when 0; vault_sign_latency_ms is the only number
  // dropped when absent.
  w.u64("port", p.port);
  w.text("backend_label", p.backend_label);
  w.text("outcome", p.outcome);
  w.text("vault_request_id", p.vault_request_id);
  w.text("chain_fingerprint", p.chain_fingerprint);
  w.boolean("cache_hit", p.cache_hit);
  w.u64("vault_sign_latency_ms", p.vault_sign_latency_ms);
  w.u64("client_to_upstream_bytes", p.client_to_upstream_bytes);
  w.u64("upstream_to_client_bytes", p.upstream_to_client_bytes);
  w.u64("duration_ms", p.duration_ms);
  w.text("passthrough_reason", p.passthrough_reason);
}

void write(std::string& out, const TlsHandlingUnavailable& p) {
  PayloadWriter w(out);
  w.text("sni", p.sni);
  w.u64("port", p.port);
  w.text("backend_label", p.backend_label);
  w.text("outcome", p.outcome);
  w.text("reason", p.reason);
  w.text("vault_request_id", p.vault_request_id);
}

void write(std::string& out, const CaChainRotated& p) {
  PayloadWriter w(out);
  w.text("backend_label", p.backend_label);
  w.text("old_chain_fingerprint", p.old_chain_fingerprint);
  w.text("new_chain_fingerprint", p.new_chain_fingerprint);
  w.u64("leaf_cache_entries_purged", p.leaf_cache_entries_purged);
}

void write(std::string& out, const ExecutionQuarantined& p) {
  PayloadWriter w(out);
  w.text("policy_id", p.policy_id);
  // Both scores are written as doubles through f64; model_version is an optional UUID and vanishes
  // when absent.
  w.f64("anomaly_score", p.anomaly_score);
  w.f64("threshold", p.threshold);
  w.uuid("model_version", p.model_version);
  // The array is skipped entirely when empty rather than written as []. Each feature becomes an
  // object of its name and four numbers.
  if (!p.contributing_features.empty()) {
    json::ArrayWriter a(w.key("contributing_features"));
    for (const ContributingFeature& f : p.contributing_features) {
      PayloadWriter fw(a.element());
      fw.text("name", f.name);
      fw.f64("value", f.value);
      fw.f64("baseline_median", f.baseline_median);
      fw.f64("baseline_p95", f.baseline_p95);
      fw.f64("contribution", f.contribution);
    }
  }
  w.text("reason", p.reason);
}

void write(std::string& out, const ExecutionResumed& p) {
  PayloadWriter w(out);
  // Both UUIDs are required and are always written as quoted strings.
  w.uuid("quarantined_event_id", p.quarantined_event_id);
  w.uuid("lifted_by", p.lifted_by);
  w.text("lift_reason", p.lift_reason);
  w.text("override_policy_id", p.override_policy_id);
}

void write(std::string& out, const LlmCallInterrupted& p) {
  PayloadWriter w(out);
  w.text("method", p.method);
  w.text("host", p.host);
  w.text("path", p.path);
  w.u64("bytes_sent", p.bytes_sent);
  w.u64("bytes_received", p.bytes_received);
  w.u64("duration_ms", p.duration_ms);
  w.text("reason", p.reason);
  // Any disposition other than Graceful is written as proxy_hard_kill.
  w.text("disposition", as_str(p.disposition));
}

void write(std::string& out, const ConnectTunnelKilled& p) {
  PayloadWriter w(out);
  w.text("session_id", p.session_id);
  w.text("reason", p.reason);
  w.text("killed_by", as_str(p.killed_by));
  w.boolean("was_active", p.was_active);
}

void write(std::string& out, const IntentInferredObserved& p) {
  PayloadWriter w(out);
  w.text("intent_objective", p.intent_objective);
  // Here intent_provenance is not optional, so it is always written; ExecutionStarted's may
  // vanish.
  w.text("intent_provenance", as_str(p.intent_provenance));
  w.text("provider", as_str(p.provider));
  w.text("extraction_path", p.extraction_path);
  w.u64("body_bytes_inspected", p.body_bytes_inspected);
  w.boolean("pii_scrubbed", p.pii_scrubbed);
}

void write(std::string& out, const ScopeViolationObserved& p) {
  PayloadWriter w(out);
  w.uuid("parent_agent_id", p.parent_agent_id);
  w.uuid("child_agent_id", p.child_agent_id);
  // The two scopes use different writers. The requested form has only the shared fields, while the
  // granted form adds deadline, parent_run_handle_id and depth.
  write_requested_scope(w.key("attempted_scope"), p.attempted_scope);
  write_granted_scope(w.key("parent_effective_scope"), p.parent_effective_scope);
  {
    // violations is always written, [] when empty, with each kind as the text that apdp::as_str
    // gives it.
    json::ArrayWriter a(w.key("violations"));
    for (apdp::AttenuationViolationKind kind : p.violations) a.string(apdp::as_str(kind));
  }
  w.text("reason", p.reason);
  // reason_code vanishes when absent; both depth counts likewise vanish on their own.
  if (p.reason_code) w.text("reason_code", apdp::as_str(*p.reason_code));
  w.u64("observed_depth", p.observed_depth);
  w.u64("max_delegation_depth", p.max_delegation_depth);
}

void write(std::string& out, const UngovernedRequestObserved& p) {
  PayloadWriter w(out);
  w.text("source", p.source);
  w.text("source_ip", p.source_ip);
  w.text("requested_action", p.requested_action);
  // scrubbed_headers is a JSON value written as given, so the key is always present.
  w.value("scrubbed_headers", p.scrubbed_headers);
  w.text("reason", p.reason);
  w.text("details", p.details);
}

void write(std::string& out, const AuditRecordObserved& p) {
  PayloadWriter w(out);
  w.text("event_type", p.event_type);
  w.text("tenant_id", p.tenant_id);
  w.text("actor_kind", p.actor_kind);
  w.uuid("actor_id", p.actor_id);
  w.text("actor_label", p.actor_label);
  w.text("source_schema", p.source_schema);
  w.text("source_table", p.source_table);
  w.uuid("source_row_id", p.source_row_id);
  w.text("retention_class", p.retention_class);
  w.time("occurred_at", p.occurred_at);
  // The audited payload is copied in unchanged and closes the object.
  w.value("payload", p.payload);
}

// The fields every governance event opens with.
template <class G>
void write_governance_head(PayloadWriter& w, const G& p) {
  // Taking the payload as a template parameter lets GovernanceNotice, GovernanceScopeAttenuated
  // and GovernanceSubtreeSevered share these three opening keys, although the types are unrelated
  // and only share field names.
  w.text("tenant_id", p.tenant_id);
  w.text("agent_id", p.agent_id);
  w.text("policy_id", p.policy_id);
}

// Kinds 19, 20 and 21 derive from GovernanceNotice and have no overload of their own. std::visit
// therefore reaches this one through the derived-to-base conversion, and all three produce the
// same four keys, so only the event kind tells them apart.
void write(std::string& out, const GovernanceNotice& p) {
  PayloadWriter w(out);
  write_governance_head(w, p);
  w.text("reason", p.reason);
}

void write(std::string& out, const GovernanceScopeAttenuated& p) {
  PayloadWriter w(out);
  write_governance_head(w, p);
  w.text("run_handle_id", p.run_handle_id);
  // narrowed_tools is always written, [] when nothing was narrowed.
  w.texts("narrowed_tools", p.narrowed_tools);
  w.text("reason", p.reason);
}

void write(std::string& out, const GovernanceSubtreeSevered& p) {
  PayloadWriter w(out);
  write_governance_head(w, p);
  w.text("root_run_handle_id", p.root_run_handle_id);
  // severed and descendants_severed are always written, while root_run_handle_id and failure
  // vanish when absent.
  w.boolean("severed", p.severed);
  w.u64("descendants_severed", p.descendants_severed);
  w.text("failure", p.failure);
  w.text("reason", p.reason);
}

void write(std::string& out, const RunUnattributedObserved& p) {
  PayloadWriter w(out);
  w.text("tenant_id", p.tenant_id);
  w.text("agent_id", p.agent_id);
  w.text("session_id", p.session_id);
  // application_ids is always written, so an empty list still gives [].
  w.texts("application_ids", p.application_ids);
  w.boolean("subject_bound", p.subject_bound);
  w.text("mode", as_str(p.mode));
  w.text("reason", p.reason);
}

// Writes six nested objects in this order: source, correlation, ocsf, normalized, evidence and
// ingest. Each scoped block ends its sub-writer before the next key is opened.
void write(std::string& out, const ExternalEnforcement& p) {
  PayloadWriter w(out);
  {
    PayloadWriter s(w.key("source"));
    s.text("source_id", p.source.source_id);
    s.text("kind", as_str(p.source.kind));
    s.text("display_name_at_ingest", p.source.display_name_at_ingest);
    s.text("workload_kind", p.source.workload_kind);
  }
  {
    const EnforcementCorrelation& c = p.correlation;
    PayloadWriter cw(w.key("correlation"));
    cw.text("mode", as_str(c.mode));
    cw.text("workload_id", c.workload_id);
    cw.text("asserted_execution_id", c.asserted_execution_id);
    // labels_seen appears only when present, and each of its four labels is dropped on its own
    // when absent.
    if (c.labels_seen) {
      PayloadWriter l(cw.key("labels_seen"));
      l.text("tenant", c.labels_seen->tenant);
      l.text("agent", c.labels_seen->agent);
      l.text("application", c.labels_seen->application);
      l.text("launch_id", c.labels_seen->launch_id);
    }
  }
  {
    // Entry by entry, in the record's own order.
    PayloadWriter o(w.key("ocsf"));
    for (const auto& e : p.ocsf) o.value(e.key, e.value);
  }
  {
    const NormalizedFinding& n = p.normalized;
    PayloadWriter nw(w.key("normalized"));
    nw.text("category", as_str(n.category));
    nw.text("verdict", as_str(n.verdict));
    nw.text("engine", n.engine);
    nw.text("policy_name", n.policy_name);
    // target is optional, and inside it every field, port included, is dropped when absent.
    if (n.target) {
      PayloadWriter t(nw.key("target"));
      t.text("host", n.target->host);
      t.u64("port", n.target->port);
      t.text("method", n.target->method);
      t.text("path", n.target->path);
      t.text("mcp_tool", n.target->mcp_tool);
    }
  }
  {
    const EnforcementEvidence& e = p.evidence;
    PayloadWriter ew(w.key("evidence"));
    ew.text("format", as_str(e.format));
    ew.text("raw_sha256", e.raw_sha256);
    // raw is optional while raw_sha256 is always written, so the digest appears even when the raw
    // record is not kept.
    ew.text("raw", e.raw);
    // The signature object appears only when present; its three texts are then all written.
    if (e.source_signature) {
      PayloadWriter sig(ew.key("source_signature"));
      sig.text("alg", e.source_signature->alg);
      sig.text("kid", e.source_signature->kid);
      sig.text("sig", e.source_signature->sig);
    }
    ew.text("source_event_id", e.source_event_id);
    // Both times are required and are written as quoted RFC 3339 UTC strings.
    ew.time("observed_at", e.observed_at);
    ew.time("received_at", e.received_at);
  }
  {
    PayloadWriter i(w.key("ingest"));
    i.u64("ingest_version", p.ingest.ingest_version);
    // ingest_version is always written as a number, and quota_state as within or sampled.
    i.text("quota_state", as_str(p.ingest.quota_state));
  }
}

void write(std::string& out, const ExternalIngestGap& p) {
  PayloadWriter w(out);
  w.text("source_id", p.source_id);
  {
    PayloadWriter win(w.key("window"));
    win.time("start", p.window.start);
    win.time("end", p.window.end);
  }
  {
    const DroppedByReason& d = p.dropped_by_reason;
    PayloadWriter dw(w.key("dropped_by_reason"));
    // These five counters are written even when zero. For example, a gap with only quota=3 gives
    // quota 3 and the other four as 0, while the two trailing counters vanish at 0.
    dw.u64("quota", d.quota);
    dw.u64("queue_full", d.queue_full);
    dw.u64("validation", d.validation);
    dw.u64("source_reported_loss", d.source_reported_loss);
    dw.u64("stream_out_of_range", d.stream_out_of_range);
    if (d.dead_letter != 0) dw.u64("dead_letter", d.dead_letter);
    if (d.workload_unwatched != 0) dw.u64("workload_unwatched", d.workload_unwatched);
  }
  w.text("first_source_event_id", p.first_source_event_id);
  w.text("last_source_event_id", p.last_source_event_id);
  w.u64("ingest_version", p.ingest_version);
}

// The fields a granted and a requested scope share, in their order.
template <class Scope>
void write_scope_fields(PayloadWriter& w, const Scope& s) {
  // Shared by write_granted_scope and write_requested_scope, so both forms open with the same five
  // keys in this order. Both lists are written as [] when empty, and allowed_resources is an array
  // of matcher objects.
  w.texts("allowed_tools", s.allowed_tools);
  write_matchers(w.key("allowed_resources"), s.allowed_resources);
  w.texts("allowed_intents", s.allowed_intents);
  w.u64("max_depth", s.max_depth);
  w.u64("time_budget_seconds", s.time_budget_seconds);
}

}  // namespace

void write_granted_scope(std::string& out, const apdp::GrantedScope& s) {
  PayloadWriter w(out);
  write_scope_fields(w, s);
  // deadline is written only when set, and the two remaining fields always follow the shared ones.
  if (s.deadline) w.time("deadline", *s.deadline);
  w.text("parent_run_handle_id", s.parent_run_handle_id);
  w.u64("depth", s.depth);
}

void write_requested_scope(std::string& out, const apdp::RequestedScope& s) {
  PayloadWriter w(out);
  write_scope_fields(w, s);
}

// std::visit calls the write overload of the active alternative, and the result is always success.
// The text is appended, so earlier content of out is kept and a caller reusing a buffer must clear
// it first.
common::Expected<void, SerializeError> LineagePayload::to_json_into(std::string& out) const {
  std::visit([&](const auto& p) { write(out, p); }, value);
  return {};
}

// The buffer starts with 128 bytes reserved for small payloads, and the result is discarded
// because to_json_into always succeeds.
std::string LineagePayload::to_json() const {
  std::string out;
  out.reserve(128);
  (void)to_json_into(out);
  return out;
}

}  // namespace fh::lineage
