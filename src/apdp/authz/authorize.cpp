// The authorize pipeline: the prelude checks, the stages in their fixed order, the Cedar stage,
// the details of the answer and its decision event.
#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"
#include "apdp/authz/metrics.h"
#include "apdp/authz/principal.h"
#include "apdp/subagent_attenuation/run_handle.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/uuid.h"

namespace fh::apdp {

namespace {

using common::json::Object;
using common::json::Value;

// The details entries of this thread's last finished request, whose storage the next one reuses.
thread_local std::vector<PolicyEvaluation> spare_entries;

// Per-request state; the stages read and write it in pipeline order.
struct AuthorizeWorkingState {
  AuthorizeWorkingState() { evaluation.policy_results.swap(spare_entries); }
  ~AuthorizeWorkingState() {
    if (evaluation.policy_results.capacity() > spare_entries.capacity()) {
      evaluation.policy_results.clear();
      spare_entries.swap(evaluation.policy_results);
    }
  }
  AuthorizeWorkingState(const AuthorizeWorkingState&) = delete;
  AuthorizeWorkingState& operator=(const AuthorizeWorkingState&) = delete;

  common::MonotonicInstant start;
  std::optional<IntentValidation> intent_validation;
  std::string execution_id;
  Value enriched_context;
  Value principal_attributes;
  EvaluationResult evaluation;
  uint64_t evaluation_time_ms = 0;
  Decision decision = Decision::Deny;
  std::string reason;
  std::optional<Obligations> merged_obligations;
  // Set when a stage ended the request early with a Deny: the whole answer.
  std::optional<AuthorizationResponse> early_answer;
};

// The enforcement point is the server's to set: a caller that sets it, in the body (even to
// null) or in the context, is refused.
std::optional<ApdpError> refuse_caller_enforcement_point(const AuthorizationRequest& request) {
  std::string_view label;
  if (request.enforcement_point.has_value()) {
    label = "body";
  } else if (request.context.is_object() && request.context.as_object().contains("enforcement_point")) {
    label = "context";
  } else {
    return std::nullopt;
  }
  metrics::increment_counter("fh_apdp_enforcement_point_refused_total", "field", label);
  return ApdpError::forbidden("enforcement_point_not_caller_settable");
}

std::optional<ApdpError> prelude_refusal(const AuthorizationRequest& request) {
  if (request.principal.empty()) return ApdpError::invalid_request("Principal cannot be empty");
  if (request.action.empty()) return ApdpError::invalid_request("Action cannot be empty");
  if (request.resource.empty()) return ApdpError::invalid_request("Resource cannot be empty");
  if (request.context.is_object()) {
    const Value* chain = request.context.as_object().find("delegation_chain");
    if (chain != nullptr && !chain->is_null()) {
      return ApdpError::invalid_request(
          "context.delegation_chain is not accepted: delegation is derived by the server");
    }
  }
  return refuse_caller_enforcement_point(request);
}

// Folds the obligations of the granting permits: redact as a union in order of first
// appearance, the smaller max_items, log_values only when all agree on true.
std::optional<Obligations> merge_obligations(const std::vector<PolicyEvaluation>& entries) {
  Obligations merged;
  for (const PolicyEvaluation& e : entries) {
    if (e.obligations == nullptr) continue;
    const Obligations& o = *e.obligations;
    for (const std::string& r : o.redact) {
      if (std::find(merged.redact.begin(), merged.redact.end(), r) == merged.redact.end()) merged.redact.push_back(r);
    }
    if (o.max_items) merged.max_items = merged.max_items ? std::min(*merged.max_items, *o.max_items) : *o.max_items;
    if (o.log_values) merged.log_values = merged.log_values ? (*merged.log_values && *o.log_values) : *o.log_values;
  }
  if (merged.empty()) return std::nullopt;
  return merged;
}

Value intent_json(const std::optional<IntentDeclaration>& intent) {
  if (!intent) return Value();
  Object o;
  o.push_back("objective", intent->objective);
  o.push_back("category", intent->category.display());
  o.push_back("risk_level", std::string(display_text(intent->risk_level)));
  o.push_back("has_justification", intent->justification.has_value());
  o.push_back("human_approved", intent->human_approved);
  return o;
}

void write_uint(std::string& out, uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// The written form of the applicable flag, decision and reason of a details entry, kept while
// the following entries repeat them (they usually all do, and their reasons are the same static
// texts, so the check mostly compares pointers).
struct EntryMiddle {
  std::optional<Decision> decision;
  std::string_view reason;
  std::string text[2];  // ,"applicable":false|true,"decision":...,"reason":...,"evaluation_time_ms":

  std::string_view for_entry(const PolicyEvaluation& e) {
    const bool same_reason = reason.data() == e.reason.data() ? reason.size() == e.reason.size() : reason == e.reason;
    if (decision != e.decision || !same_reason) {
      for (int applicable = 0; applicable < 2; ++applicable) {
        std::string& t = text[applicable];
        t.assign(applicable ? ",\"applicable\":true" : ",\"applicable\":false");
        t.append(",\"decision\":");
        common::json::write_escaped_string(t, as_str(e.decision));
        t.append(",\"reason\":");
        common::json::write_escaped_string(t, e.reason);
        t.append(",\"evaluation_time_ms\":");
      }
      decision = e.decision;
      reason = e.reason;
    }
    return text[e.applicable];
  }
};

// One details entry, copied from the loaded policy's prepared text where the entry carries what
// the policy declares (always, unless a stage changed it).
void write_policy_result(std::string& out, const PolicyEvaluation& e, EntryMiddle& middle) {
  const CompiledPolicy* p = e.policy;
  if (p != nullptr) {
    out.append(p->head());
  } else {
    out.append("{\"policy_id\":");
    common::json::write_escaped_string(out, e.policy_id);
  }
  out.append(middle.for_entry(e));
  write_uint(out, e.evaluation_time_ms);
  if (e.enforcement_effect) {
    if (p != nullptr && p->effect_declared == e.enforcement_effect) {
      out.append(p->effect());
    } else {
      out.append(",\"enforcement_effect\":");
      common::json::write_escaped_string(out, as_str(*e.enforcement_effect));
    }
  }
  if (e.obligations != nullptr) {
    if (p != nullptr && e.obligations == p->obligations_declared) {
      out.append(p->obligations());
    } else {
      out.append(",\"obligations\":");
      common::json::write(out, e.obligations->to_json());
    }
  }
  out.push_back('}');
}

// The details written straight to text, the one writer of both answer forms (details_value
// reads its text back). The per-policy entries are the bulk of an answer, so they are written
// here field by field; the rare nested parts go through their JSON values. Without
// `with_context` the context is written as null, for the caller to put in as a value.
void write_details(std::string& out, const AuthorizationRequest& request, const AuthorizeWorkingState& st,
                   bool with_context = true) {
  out.append("{\"principal\":");
  common::json::write_escaped_string(out, request.principal);
  out.append(",\"action\":");
  common::json::write_escaped_string(out, request.action);
  out.append(",\"resource\":");
  common::json::write_escaped_string(out, request.resource);
  out.append(",\"context\":");
  if (with_context) {
    common::json::write(out, st.enriched_context);
  } else {
    out.append("null");
  }
  out.append(",\"evaluation_time_ms\":");
  write_uint(out, st.evaluation_time_ms);
  out.append(",\"policies_evaluated\":[");
  bool first = true;
  for (const PolicyEvaluation& e : st.evaluation.policy_results) {
    if (!first) out.push_back(',');
    first = false;
    if (e.policy != nullptr) {
      out.append(e.policy->id_json());
    } else {
      common::json::write_escaped_string(out, e.policy_id);
    }
  }
  out.append("],\"policy_results\":[");
  first = true;
  EntryMiddle middle;
  for (const PolicyEvaluation& e : st.evaluation.policy_results) {
    if (!first) out.push_back(',');
    first = false;
    write_policy_result(out, e, middle);
  }
  out.append("],\"intent\":");
  if (request.intent) {
    common::json::write(out, intent_json(request.intent));
  } else {
    out.append("null");
  }
  if (st.merged_obligations) {
    out.append(",\"obligations\":");
    common::json::write(out, st.merged_obligations->to_json());
  }
  out.push_back('}');
}

// A generous guess of the text size, so that the answer is written without regrowing.
size_t estimated_text_size(const AuthorizationRequest& request, const AuthorizeWorkingState& st) {
  size_t n = 512 + request.principal.size() + request.action.size() + request.resource.size();
  for (const PolicyEvaluation& e : st.evaluation.policy_results) {
    n += 160 + 2 * e.policy_id.size() + e.reason.size();
    if (e.policy != nullptr) n += e.policy->text.size();
  }
  return n;
}

// The details as a JSON value (for C++ callers), read back from the text that write_details
// gives, so that the value and the text cannot drift apart. The context goes in as the value it
// is, which may nest deeper than the reader admits. Texts read from JSON are well-formed UTF-8
// and always read back; only a C++ caller's malformed UTF-8 text can fail here.
Result<Value> details_value(const AuthorizationRequest& request, const AuthorizeWorkingState& st) {
  std::string text;
  text.reserve(estimated_text_size(request, st));
  write_details(text, request, st, /*with_context=*/false);
  auto parsed = common::json::parse(text);
  if (!parsed) {
    return unexpected(ApdpError::invalid_request("the answer's texts are not well-formed UTF-8: " +
                                                 parsed.error().display()));
  }
  *parsed->as_object().find("context") = st.enriched_context;
  return std::move(*parsed);
}

// Whether the governance state of an agent principal is known not to be loaded: a governance
// source that is not ready, or else a run-handle registry that is not.
bool governance_unavailable(const AuthzService& service, const AuthorizationRequest& request) {
  if (!parse_principal(request.principal)) return false;
  if (service.governance_source && !service.governance_source->ready) return true;
  return service.run_handles && !service.run_handles->governance_ready();
}

// Ends the request early with a Deny built first: the answer, then its decision event under the
// request's execution id (or a fresh one, for the event only) with the answer's reason.
rt::Task<AuthorizationResponse> deny_response_first(AuthzService& service, const AuthorizationRequest& request,
                                                    common::MonotonicInstant start, std::string message,
                                                    std::string trust_state, std::string_view reason_code) {
  AuthorizationResponse response =
      build_deny_response(request, start, std::move(message), std::move(trust_state), reason_code);
  std::string execution_id =
      request.execution_id ? *request.execution_id : "exec_" + common::Uuid::new_v4().to_string();
  co_await service.emit_early_decision_event(request, std::move(execution_id), response.reason);
  co_return response;
}

// Steps 1 to 13 of the pipeline: everything up to the answer. Fills `st`, or sets
// `st.early_answer` when a stage ends the request early; fails only on the prelude refusals and
// a failed Cedar evaluation. `request` and `st` outlive the task.
rt::Task<Result<void>> run_pipeline(AuthzService& service, AuthorizationRequest& request,
                                    AuthorizeWorkingState& st) {
  st.start = common::MonotonicInstant::now();

  // Prelude.
  if (auto refusal = prelude_refusal(request)) co_return unexpected(std::move(*refusal));
  if (governance_unavailable(service, request)) {
    st.early_answer = co_await deny_response_first(
        service, request, st.start, "Authorization denied: the agent's governance state could not be established",
        "not_trusted", "agent_governance_state_unavailable");
    co_return Result<void>{};
  }

  // The stages, in their fixed order. Those marked "not built yet" do not run: they decide
  // nothing and change nothing.
  // 1. Run-handle check: skipped at once without a run-handle registry (the module's service
  //    holds none); the check with a registry is not built yet.
  // 2. Agent resolution and trust: not built yet.
  // 3. Delegation trust: not built yet.
  // 4. Intent stage (context run handle, governance state, intent validation): not built yet;
  //    no intent validation is made.
  // 5. Approval lookup and request for an intent that requires approval: not built yet.

  // The execution id is fixed once the intent and approval stages have passed.
  st.execution_id = request.execution_id ? *request.execution_id : "exec_" + common::Uuid::new_v4().to_string();

  // 6. Delegation chain and goal: not built yet; contributes no goal facts.
  // 7. Context enrichment: not built yet; the Cedar context is the caller's context unchanged
  //    (moved: nothing after the prelude reads the request's own).
  st.enriched_context = std::move(request.context);
  request.context = Value();
  // 8. User resolution: not built yet; the principal carries no resolved attributes.
  st.principal_attributes = Object();

  // 9. Cedar evaluation, then the intent adjustment of decision and reason.
  auto evaluated = co_await service.cedar->evaluate_request_into(request.principal, request.action, request.resource,
                                                                 st.enriched_context, st.principal_attributes,
                                                                 st.evaluation);
  if (!evaluated) co_return unexpected(std::move(evaluated).error());
  st.evaluation_time_ms = elapsed_ms_since(st.start);
  st.decision = st.evaluation.decision;
  st.reason = "Policy evaluation completed";
  if (st.intent_validation) {
    const IntentValidation& iv = *st.intent_validation;
    if (!iv.valid && !iv.errors.empty()) {
      st.decision = Decision::Deny;
      std::string joined;
      for (size_t i = 0; i < iv.errors.size(); ++i) joined += (i ? ", " : "") + iv.errors[i];
      st.reason = "Intent validation failed: " + joined;
    } else if (st.decision == Decision::Allow && !iv.action_aligned) {
      st.reason = "Policy evaluation completed (intent alignment warning)";
    }
  }

  // 10. Enforcement effects, only after a Deny: not built yet; the decision stands.
  // 11. Approval request for a require_approval effect: not built yet.
  // 12. Permit bookkeeping of a monitor-mode downgrade: none without the effects.

  // 13. Obligations travel only with an Allow.
  if (st.decision != Decision::Allow) {
    for (PolicyEvaluation& e : st.evaluation.policy_results) e.obligations = nullptr;
  } else {
    st.merged_obligations = merge_obligations(st.evaluation.policy_results);
  }
  co_return Result<void>{};
}

// The answer without its details.
AuthorizationResponse response_head(const AuthorizationRequest& request, const AuthorizeWorkingState& st) {
  AuthorizationResponse response;
  response.timestamp = common::UtcDateTime::now();
  response.decision = as_str(st.decision);
  response.reason = st.reason;
  response.request_id = request.request_id ? *request.request_id : common::Uuid::new_v4().to_string();
  response.intent_validation = st.intent_validation;
  response.execution_id = st.execution_id;
  return response;
}

// 14. The final decision event. Takes the lists it needs out of `st`, which is not read afterwards.
lineage::LineageEvent decision_event(const AuthorizationRequest& request, AuthorizeWorkingState& st) {
  auto event = lineage::LineageEvent::policy_decision(st.execution_id, principal_label(request.principal),
                                                      request.principal, request.action, request.resource,
                                                      std::string(as_str(st.decision)));
  fill_decision_envelope(event, request, st.enriched_context);
  auto& payload = std::get<lineage::PolicyDecisionMade>(event.payload.value);
  payload.reason = st.reason;
  for (const PolicyEvaluation& e : st.evaluation.policy_results) {
    if (e.applicable) payload.policies_matched.emplace_back(e.policy_id);
  }
  for (const PolicyEvaluation& e : st.evaluation.policy_results) {
    if (e.applicable) {
      payload.determining_policy = std::string(e.policy_id);
      break;
    }
  }
  payload.policies_evaluated = st.evaluation.policies_evaluated();
  if (const Value* chain = st.enriched_context.find("delegation_chain_id"); chain && chain->is_string()) {
    payload.delegation_chain_id = chain->as_string();
  }
  if (st.intent_validation) payload.intent_aligned = st.intent_validation->action_aligned;
  payload.evaluation_ms = st.evaluation_time_ms;
  return event;
}

// Builds and publishes the decision event, or only tells a publisher that reads no event of it.
rt::Task<void> publish_decision_event(AuthzService& service, const AuthorizationRequest& request,
                                      AuthorizeWorkingState& st) {
  if (!service.lineage->reads_events()) {
    service.lineage->note_unread();
    co_return;
  }
  co_await service.publish_lineage_event(decision_event(request, st));
}

}  // namespace

rt::Task<Result<AuthorizationResponse>> AuthzService::authorize(AuthorizationRequest request) {
  AuthorizeWorkingState st;
  auto done = co_await run_pipeline(*this, request, st);
  if (!done) co_return unexpected(std::move(done).error());
  if (st.early_answer) co_return std::move(*st.early_answer);
  AuthorizationResponse response = response_head(request, st);
  auto details = details_value(request, st);
  if (!details) co_return unexpected(std::move(details).error());
  response.details = std::move(*details);
  co_await publish_decision_event(*this, request, st);
  co_return response;
}

rt::Task<Result<std::string>> AuthzService::authorize_text(AuthorizationRequest request) {
  std::string out;
  auto done = co_await authorize_into(std::move(request), out);
  if (!done) co_return unexpected(std::move(done).error());
  co_return out;
}

rt::Task<Result<void>> AuthzService::authorize_into(AuthorizationRequest request, std::string& out) {
  out.clear();
  AuthorizeWorkingState st;
  auto done = co_await run_pipeline(*this, request, st);
  if (!done) co_return unexpected(std::move(done).error());
  if (st.early_answer) {
    out = st.early_answer->to_json();
    co_return Result<void>{};
  }
  const AuthorizationResponse response = response_head(request, st);
  response.write_json_head(out);
  write_details(out, request, st);
  response.write_json_tail(out);
  co_await publish_decision_event(*this, request, st);
  co_return Result<void>{};
}

}  // namespace fh::apdp
