// The authorize pipeline: the prelude checks, the stages in their fixed order, the Cedar stage,
// the details of the answer and its decision event.
#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"
#include "apdp/authz/metrics.h"
#include "apdp/authz/principal.h"
#include "apdp/subagent_attenuation/run_handle.h"
#include "common/first_appearance.h"
#include "common/json_object_writer.h"
#include "common/per_thread.h"
#include "common/scratch.h"
#include "common/text.h"
#include "common/uuid.h"

namespace fh::apdp {

namespace {

namespace json = common::json;
using json::Object;
using json::Value;

// The storage of this thread's last finished request that the next one reuses: its details
// entries and its longer texts. A request takes it whole and gives it back at its end, so two
// requests interleaved on one thread never share it. The entries are as many as the selected
// policies, bounded by the loaded set; the texts can be the caller's, and a large one is not kept.
struct SpareStorage {
  std::vector<PolicyEvaluation> entries;
  std::string execution_id;
  std::string reason;
};

// Gives `mine` (emptied) back to `pool` when it holds more room than what is there.
template <class T>
void give_back(T& mine, T& pool) {
  if (mine.capacity() > pool.capacity()) {
    mine.clear();
    pool.swap(mine);
  }
}

// Per-request state; the stages read and write it in pipeline order.
struct AuthorizeWorkingState {
  AuthorizeWorkingState() {
    SpareStorage& spare = common::PerThread<SpareStorage>::get();
    evaluation.policy_results.swap(spare.entries);
    execution_id.swap(spare.execution_id);
    reason.swap(spare.reason);
  }
  // Only moves storage around, so that it cannot fail.
  ~AuthorizeWorkingState() {
    SpareStorage* kept = common::PerThread<SpareStorage>::existing();
    if (kept == nullptr) return;
    SpareStorage& spare = *kept;
    give_back(evaluation.policy_results, spare.entries);
    common::trim_scratch(execution_id);
    common::trim_scratch(reason);
    give_back(execution_id, spare.execution_id);
    give_back(reason, spare.reason);
    recycle_context_rows(enriched_context, enriched_rows);
  }
  AuthorizeWorkingState(const AuthorizeWorkingState&) = delete;
  AuthorizeWorkingState& operator=(const AuthorizeWorkingState&) = delete;

  common::MonotonicInstant start;
  AgentResolution agent;
  GovernanceState governance;
  std::optional<IntentValidation> intent_validation;
  std::string execution_id;
  Object goal_facts;
  Value enriched_context;
  EnrichedRows enriched_rows;
  Value principal_attributes;
  EvaluationResult evaluation;
  // How many of the entries the Cedar stage made: the details' "policies_evaluated". A downgrade
  // appends the granting permits it found outside them.
  size_t evaluated_count = 0;
  uint64_t evaluation_time_ms = 0;
  Decision decision = Decision::Deny;
  // The label of the containment that decided ("Terminate", …), stated in place of `decision`.
  std::string_view containment_label;
  std::string reason;
  EnforcementOutcome effects;  // empty unless the Cedar stage ended in a Deny
  std::optional<std::string> approval_request_id;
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
  common::FirstAppearance redact;
  for (const PolicyEvaluation& e : entries) {
    if (e.obligations == nullptr) continue;
    const Obligations& o = *e.obligations;
    for (const std::string& r : o.redact) redact.add(r);
    if (o.max_items) merged.max_items = merged.max_items ? std::min(*merged.max_items, *o.max_items) : *o.max_items;
    if (o.log_values) merged.log_values = merged.log_values ? (*merged.log_values && *o.log_values) : *o.log_values;
  }
  merged.redact = redact.strings();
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

// How far ahead the details' loops fetch the entries' prepared texts. The texts of the selected
// policies lie one after another in selection order, as the entries do, but the hardware
// prefetcher does not see far enough ahead through copies of a few hundred bytes each.
constexpr size_t PREFETCH_AHEAD = 8;

// Forced inline: GCC drops the prefetches of this function when it inlines it by its own choice.
[[gnu::always_inline]] inline void prefetch_for(const PolicyEvaluation* entries, size_t count, size_t i) {
  if (i + PREFETCH_AHEAD < count) {
    const char* t = entries[i + PREFETCH_AHEAD].text.data;
    if (t != nullptr) {
      __builtin_prefetch(t);
      __builtin_prefetch(t + 64);
    }
  }
}

// The written forms of the applicable flag, decision and reason of details entries, for the few
// (decision, reason) pairs that entries carry: their reasons are a handful of static texts. Kept
// per thread from one answer to the next; within one answer the entries' reasons stay where they
// are, so an entry like the one before is known by its reason's address.
class EntryMiddles {
 public:
  // Call before each answer: the addresses seen in the last one may now hold other texts.
  void start_answer() { last_ = nullptr; }

  std::string_view for_entry(const PolicyEvaluation& e) {
    if (last_ == nullptr || last_->decision != e.decision || last_reason_.data() != e.reason.data() ||
        last_reason_.size() != e.reason.size()) {
      last_ = &find_or_make(e.decision, e.reason);
      last_reason_ = e.reason;
    }
    return last_->text[e.applicable];
  }

 private:
  struct Middle {
    Decision decision = Decision::Deny;
    std::string reason;
    std::string text[2];  // ,"applicable":false|true,"decision":...,"reason":...,"evaluation_time_ms":
  };

  Middle& find_or_make(Decision decision, std::string_view reason) {
    for (size_t i = 0; i < used_; ++i) {
      if (slots_[i].decision == decision && slots_[i].reason == reason) return slots_[i];
    }
    Middle& m = used_ < slots_.size() ? slots_[used_++] : slots_[next_++ % slots_.size()];
    m.decision = decision;
    m.reason.assign(reason);
    for (int applicable = 0; applicable < 2; ++applicable) {
      std::string& t = m.text[applicable];
      t.assign(applicable ? ",\"applicable\":true" : ",\"applicable\":false");
      t.append(",\"decision\":");
      common::json::write_escaped_string(t, as_str(decision));
      t.append(",\"reason\":");
      common::json::write_escaped_string(t, reason);
      t.append(",\"evaluation_time_ms\":");
    }
    return m;
  }

  std::array<Middle, 8> slots_;
  size_t used_ = 0;
  size_t next_ = 0;
  const Middle* last_ = nullptr;
  std::string_view last_reason_;
};

// ---- the details: one description of their members, written as text or built as a value ----

// The members of a details entry, in their order.
template <class Obj>
void policy_result_members(Obj& o, const PolicyEvaluation& e) {
  o.string("policy_id", e.policy_id);
  if (e.text.data != nullptr && e.policy != nullptr) o.string("policy_name", e.policy->record.name);
  o.boolean("applicable", e.applicable);
  o.string("decision", as_str(e.decision));
  o.string("reason", e.reason);
  o.u64("evaluation_time_ms", e.evaluation_time_ms);
  if (e.enforcement_effect) o.string("enforcement_effect", as_str(*e.enforcement_effect));
  if (e.obligations != nullptr) o.value("obligations", e.obligations->to_json());
}

// One details entry as text, copied from the loaded policy's prepared text where the entry
// carries what the policy declares (always, unless a stage changed it).
// Flattened: called once per entry, it is left a call to every text append otherwise.
[[gnu::flatten]] void add_policy_result(json::ArrayWriter& list, const PolicyEvaluation& e, EntryMiddles& middles) {
  const PreparedText& t = e.text;
  if (t.data == nullptr) {
    json::ObjectWriter o = list.object();
    policy_result_members(o, e);
    return;
  }
  std::string& out = list.element();
  out.append(t.head());
  out.append(middles.for_entry(e));
  json::detail::append_integer(out, e.evaluation_time_ms);
  json::ObjectWriter o(out, json::ObjectWriter::Continued{});
  if (e.enforcement_effect) {
    if (t.effect == e.enforcement_effect) {
      o.raw_members(t.effect_text());
    } else {
      o.string("enforcement_effect", as_str(*e.enforcement_effect));
    }
  }
  if (e.obligations != nullptr) {
    if (e.obligations == t.obligations) {
      o.raw_members(t.obligations_text());
    } else {
      o.value("obligations", e.obligations->to_json());
    }
  }
}

void add_policy_result(json::ArrayBuilder& list, const PolicyEvaluation& e, EntryMiddles&) {
  json::ObjectBuilder o = list.object();
  policy_result_members(o, e);
}

[[gnu::flatten]] void add_policy_id(json::ArrayWriter& ids, const PolicyEvaluation& e) {
  if (e.text.data != nullptr) {
    ids.raw(e.text.id_json());
  } else {
    ids.string(e.policy_id);
  }
}

void add_policy_id(json::ArrayBuilder& ids, const PolicyEvaluation& e) { ids.string(e.policy_id); }

// The enriched context. On the usual path the server's rows after "execution_id" are the same
// from one request to the next and come from their prepared text.
void add_context(json::ObjectWriter& w, const AuthorizeWorkingState& st) {
  const Value& context = st.enriched_context;
  const EnrichedRows& rows = st.enriched_rows;
  if (!rows.tail_text || !context.is_object() || context.as_object().size() != rows.size ||
      rows.server_from >= rows.size) {
    w.value("context", context);
    return;
  }
  json::ObjectWriter c = w.object("context");
  const Object::Entry* row = context.as_object().begin();
  const Object::Entry* execution_id = row + rows.server_from;
  for (; row <= execution_id; ++row) c.value(row->key, row->value);
  c.raw_members(*rows.tail_text);
}

void add_context(json::ObjectBuilder& w, const AuthorizeWorkingState& st) { w.value("context", st.enriched_context); }

// The details, the one description of both answer forms: `Obj` is json::ObjectWriter for the
// text, with the prepared-text paths above, or json::ObjectBuilder for the value. The
// per-policy entries are the bulk of an answer.
template <class Obj>
void describe_details(Obj& w, const AuthorizationRequest& request, const AuthorizeWorkingState& st) {
  w.string("principal", request.principal);
  w.string("action", request.action);
  w.string("resource", request.resource);
  add_context(w, st);
  w.u64("evaluation_time_ms", st.evaluation_time_ms);
  const PolicyEvaluation* entries = st.evaluation.policy_results.data();
  {
    auto ids = w.array("policies_evaluated");
    const size_t evaluated = st.evaluated_count;
    for (size_t i = 0; i < evaluated; ++i) {
      prefetch_for(entries, evaluated, i);
      add_policy_id(ids, entries[i]);
    }
  }
  {
    auto results = w.array("policy_results");
    EntryMiddles& middles = common::PerThread<EntryMiddles>::get();
    middles.start_answer();
    const size_t count = st.evaluation.policy_results.size();
    for (size_t i = 0; i < count; ++i) {
      prefetch_for(entries, count, i);
      add_policy_result(results, entries[i], middles);
    }
  }
  if (request.intent) {
    w.value("intent", intent_json(request.intent));
  } else {
    w.null("intent");
  }
  if (st.merged_obligations) w.value("obligations", st.merged_obligations->to_json());
  write_effect_details(w, st.effects, st.approval_request_id);
}

// Kept out of line: inlined into the coroutine that calls it, its writes are no longer inlined.
[[gnu::noinline]] void write_details(std::string& out, const AuthorizationRequest& request,
                                     const AuthorizeWorkingState& st) {
  json::ObjectWriter w(out);
  describe_details(w, request, st);
}

// Whether every text in `v`, keys included, is well-formed UTF-8.
bool texts_well_formed(const Value& v) {
  if (v.is_string()) return common::is_valid_utf8(v.as_string());
  if (v.is_array()) {
    for (const Value& x : v.as_array()) {
      if (!texts_well_formed(x)) return false;
    }
  } else if (v.is_object()) {
    for (const Object::Entry& e : v.as_object()) {
      if (!common::is_valid_utf8(e.key) || !texts_well_formed(e.value)) return false;
    }
  }
  return true;
}

// The details as a JSON value (for C++ callers), from the description the text is written from.
// The answer's own texts must be well-formed UTF-8, as in a JSON value read from text; only a
// C++ caller's text can fail here. The context is the caller's value and is not checked.
Result<Value> details_value(const AuthorizationRequest& request, const AuthorizeWorkingState& st) {
  Object details;
  {
    json::ObjectBuilder b(details);
    describe_details(b, request, st);
  }
  for (const Object::Entry& e : details) {
    if (e.key != "context" && !texts_well_formed(e.value)) {
      return unexpected(
          ApdpError::invalid_request("the answer's texts are not well-formed UTF-8: under \"" + e.key + "\""));
    }
  }
  return Value(std::move(details));
}

// Whether the governance state of an agent principal is known not to be loaded: a governance
// source that is not ready, or else a run-handle registry that is not.
bool governance_unavailable(const AuthzService& service, const AuthorizationRequest& request) {
  return parse_principal(request.principal) && !service.governance_ready();
}

// Ends the request early with a Deny built first: the answer, then its decision event under the
// request's execution id (or a fresh one, for the event only) with the answer's reason.
rt::Task<AuthorizationResponse> deny_response_first(AuthzService& service, const AuthorizationRequest& request,
                                                    common::MonotonicInstant start, std::string message,
                                                    std::string trust_state, std::string_view reason_code) {
  AuthorizationResponse response =
      build_deny_response(request, start, std::move(message), std::move(trust_state), reason_code);
  std::string execution_id;
  assign_execution_id(execution_id, request);
  co_await service.emit_early_decision_event(request, std::move(execution_id), response.reason);
  co_return response;
}

constexpr std::string_view DOWNGRADE_PERMIT_REASON =
    "Permit satisfied; Cedar Deny downgraded to Allow by a monitor-mode forbid";

// A Deny that intent validation made (Cedar may have allowed): never lifted to an Allow.
bool intent_denied(const AuthorizeWorkingState& st) {
  return st.intent_validation && !st.intent_validation->valid && !st.intent_validation->errors.empty();
}

// Step 11: the approval request of a require_approval gate, bound to the request the way an
// intent's is. The request's own context has gone into the enriched one by now.
rt::Task<std::string> request_effect_approval(AuthzService& service, const AuthorizationRequest& request,
                                              const Value& context, const std::string& reason) {
  // Built before the await: a conditional expression among a co_await's arguments is miscompiled
  // by some compilers.
  Value intent;
  if (request.intent) intent = request.intent->to_json();
  co_return co_await service.approvals().create_request(request.principal, request.action, request.resource, reason,
                                                        fingerprint_of(request, context), request.execution_id,
                                                        request.session_id, std::move(intent));
}

// Steps 10 to 12: the effects of the forbids behind a Deny, the outcome applied to decision and
// reason, the approval request of a gate, and the granting permits of a downgrade.
rt::Task<void> apply_effects(AuthzService& service, const AuthorizationRequest& request, AuthorizeWorkingState& st) {
  const bool by_intent = intent_denied(st);
  // The request's own context has moved into the enriched one, which keeps "run_handle_id" as
  // the caller gave it.
  const EffectInputs in{st.execution_id,
                        st.evaluation.policy_results,
                        st.evaluation.determining_policies,
                        st.evaluation.errored_forbids,
                        st.enriched_context,
                        st.principal_attributes,
                        request,
                        context_run_handle_id(st.enriched_context),
                        !by_intent};
  st.effects = co_await service.apply_enforcement_effects(in);
  const EnforcementOutcome& out = st.effects;
  if (out.containment) {
    st.containment_label = out.containment->label;
    st.reason = out.containment->message;
  } else if (out.approval_gate) {
    st.approval_request_id =
        co_await request_effect_approval(service, request, st.enriched_context, out.approval_gate->reason);
    st.decision = Decision::Deny;
    // A Deny of intent validation keeps the intent's reason: approving would not lift it.
    if (!by_intent) st.reason = out.approval_gate->reason;
  } else if (out.downgrade) {
    st.decision = Decision::Allow;
    st.reason = out.downgrade->reason;
  } else if (out.refusal && !by_intent) {
    // No downgrade was on offer for an intent Deny, so no refusal speaks for it.
    st.decision = Decision::Deny;
    st.reason = fmt::format("Downgrade to Allow refused ({}): {}", out.refusal->code, out.refusal->reason);
  }
  if (!out.downgrade || st.decision != Decision::Allow) co_return;

  // The granting permits stand for the Allow, with their obligations. Entries borrow from the
  // loaded policies, which no load changes while this request runs.
  auto loaded = co_await service.loaded_policies();
  std::vector<PolicyEvaluation>& entries = st.evaluation.policy_results;
  std::unordered_map<std::string_view, size_t> entry_at;
  entry_at.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) entry_at.emplace(entries[i].policy_id, i);
  for (const std::string& id : out.granting_permits) {
    const CompiledPolicy* policy = loaded->find(id);
    const Obligations* obligations = policy ? policy->obligations_declared : nullptr;
    if (auto at = entry_at.find(id); at != entry_at.end()) {
      entries[at->second].obligations = obligations;
      continue;
    }
    PolicyEvaluation& added = entries.emplace_back();
    added.policy = policy;
    added.policy_id = policy ? policy->id_text : std::string_view(id);
    if (policy != nullptr) added.text = policy->prepared();
    added.decision = Decision::Allow;
    added.reason = DOWNGRADE_PERMIT_REASON;
    added.obligations = obligations;
  }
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

  // The stages, in their fixed order.
  // A stage that is inactive for this request is not started: each started stage is a task of
  // its own, allocated and freed.
  // 1. Run-handle check (inactive without a run-handle registry).
  if (service.run_handles()) {
    if (auto denial = co_await service.check_run_handle(request)) {
      st.early_answer = co_await service.run_handle_deny_response(request, st.start, std::move(*denial));
      co_return Result<void>{};
    }
  }
  // 2. Agent resolution and trust.
  st.agent = co_await service.resolve_agent(request.principal, request.tenant);
  if (auto denial = agent_trust_denial(request.principal, st.agent)) {
    st.early_answer = co_await deny_response_first(service, request, st.start, std::move(denial->message),
                                                   std::move(denial->trust_state), denial->reason_code);
    co_return Result<void>{};
  }
  // 3. Delegation trust (inactive without a run-handle registry).
  if (service.run_handles()) {
    if (!co_await service.check_delegation_trust(request)) {
      st.early_answer = co_await deny_response_first(
          service, request, st.start,
          "Delegated authority withdrawn: an agent in this run's delegation chain is not trusted", "not_trusted",
          "delegation_chain_not_trusted");
      co_return Result<void>{};
    }
  }
  // 4. Intent stage: the governance state (not applicable without a governance source or a found
  //    agent), then the intent's validation.
  if (service.governance_source() && st.agent.kind == AgentResolution::Kind::Found) {
    st.governance = co_await service.load_context_run_handle(request, st.agent);
  }
  if (st.governance.kind == GovernanceState::Kind::Unavailable) {
    st.early_answer = co_await deny_response_first(
        service, request, st.start, "Authorization denied: the agent's governance state could not be established",
        "not_trusted", "agent_governance_state_unavailable");
    co_return Result<void>{};
  }
  if (request.intent) {
    const common::UtcDateTime now =
        request.intent->expires_at ? service.clock().now() : common::UtcDateTime();
    IntentValidation validation = validate_intent(service.intent_validator(), *request.intent, request, now);
    // 5. Approval lookup, or the escalation Deny for an intent that requires approval.
    auto approved =
        co_await service.intent_approval_step(request, std::move(validation), fingerprint_of(request, request.context),
                                              st.start);
    if (auto* answer = std::get_if<AuthorizationResponse>(&approved)) {
      st.early_answer = std::move(*answer);
      co_return Result<void>{};
    }
    st.intent_validation = std::move(std::get<IntentValidation>(approved));
  }

  // The execution id is fixed once the intent and approval stages have passed.
  assign_execution_id(st.execution_id, request);

  // 6. Delegation chain and goal: no facts without a session or a goal to start from.
  std::optional<std::string> goal_id = context_goal_id(request.context);
  if (request.session_id || (request.intent && request.intent->goal_id) || goal_id) {
    st.goal_facts = co_await service.derive_delegation_chain(request, std::move(goal_id));
  }
  // 7. Context enrichment, on the caller's context moved out of the request: nothing after this
  //    stage reads the request's own.
  st.enriched_context = service.enrich_context(request, std::move(request.context),
                                               {st.execution_id, st.agent, st.governance, st.intent_validation,
                                                st.goal_facts},
                                               &st.enriched_rows);
  request.context = Value();
  // 8. User resolution.
  if (user_lookup_applies(request, st.agent)) {
    st.principal_attributes = co_await service.resolve_user(request, st.agent, st.governance, st.enriched_context);
  } else {
    st.principal_attributes = principal_attributes(request, st.agent, st.governance, st.enriched_context, std::nullopt);
  }

  // 9. Cedar evaluation, then the intent adjustment of decision and reason.
  auto evaluated =
      co_await service.evaluate_policies(request, st.enriched_context, st.principal_attributes, st.evaluation);
  if (!evaluated) co_return unexpected(std::move(evaluated).error());
  st.evaluated_count = st.evaluation.policy_results.size();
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

  // 10-12. Enforcement effects, only after a Deny.
  if (st.decision == Decision::Deny) co_await apply_effects(service, request, st);

  // 13. Obligations travel only with an Allow.
  if (st.decision != Decision::Allow) {
    for (PolicyEvaluation& e : st.evaluation.policy_results) e.obligations = nullptr;
  } else {
    st.merged_obligations = merge_obligations(st.evaluation.policy_results);
  }
  co_return Result<void>{};
}

// The answer without its details, written over `response` (its texts keep their storage; its
// details and error are left as they are). trim_response_head gives back what a large one took.
void fill_response_head(AuthorizationResponse& response, const AuthorizationRequest& request,
                        const AuthorizeWorkingState& st) {
  response.timestamp = common::UtcDateTime::now();
  response.decision = st.decision;
  response.containment_label = st.containment_label;
  response.reason.assign(st.reason);
  if (request.request_id) {
    response.request_id.assign(*request.request_id);
  } else {
    response.request_id.clear();
    common::Uuid::new_v4().append_to(response.request_id);
  }
  response.intent_validation = st.intent_validation;
  if (!response.execution_id) response.execution_id.emplace();
  response.execution_id->assign(st.execution_id);
}

void trim_response_head(AuthorizationResponse& response) {
  common::trim_scratch(response.reason);
  common::trim_scratch(response.request_id);
  if (response.execution_id) common::trim_scratch(*response.execution_id);
  if (response.intent_validation) {
    for (std::string& t : response.intent_validation->errors) common::trim_scratch(t);
    for (std::string& t : response.intent_validation->warnings) common::trim_scratch(t);
  }
}

// 14. The final decision event. Takes the lists it needs out of `st`, which is not read afterwards.
lineage::LineageEvent decision_event(const AuthorizationRequest& request, AuthorizeWorkingState& st) {
  auto event = lineage::LineageEvent::policy_decision(st.execution_id, principal_label(request.principal),
                                                      request.principal, request.action, request.resource,
                                                      st.decision, st.containment_label);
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
  payload.policies_evaluated.reserve(st.evaluated_count);
  for (size_t i = 0; i < st.evaluated_count; ++i) {
    payload.policies_evaluated.emplace_back(st.evaluation.policy_results[i].policy_id);
  }
  if (const Value* chain = st.enriched_context.find("delegation_chain_id"); chain && chain->is_string()) {
    payload.delegation_chain_id = chain->as_string();
  }
  if (st.intent_validation) payload.intent_aligned = st.intent_validation->action_aligned;
  payload.evaluation_ms = st.evaluation_time_ms;
  return event;
}

}  // namespace

rt::Task<Result<AuthorizationResponse>> AuthzService::authorize(AuthorizationRequest request) {
  AuthorizeWorkingState st;
  auto done = co_await run_pipeline(*this, request, st);
  if (!done) co_return unexpected(std::move(done).error());
  if (st.early_answer) co_return std::move(*st.early_answer);
  AuthorizationResponse response;
  fill_response_head(response, request, st);
  auto details = details_value(request, st);
  if (!details) co_return unexpected(std::move(details).error());
  response.details = std::move(*details);
  if (wants_decision_event()) co_await publish_lineage_event(decision_event(request, st));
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
  {
    // The head is written from this thread's scratch answer, which no await separates from its
    // use; the answer's size is the next one's first guess, so that it is written without
    // regrowing (a large answer's is not: it would have the next one take as much).
    struct AnswerScratch {
      AuthorizationResponse head;
      size_t size_hint = 0;
    };
    AnswerScratch& scratch = common::PerThread<AnswerScratch>::get();
    out.reserve(scratch.size_hint);
    fill_response_head(scratch.head, request, st);
    scratch.head.write_json(out, [&](std::string& o) { write_details(o, request, st); });
    scratch.size_hint = out.size() > common::KEEP_SCRATCH_BYTES ? 0 : out.size();
    trim_response_head(scratch.head);
  }
  if (wants_decision_event()) co_await publish_lineage_event(decision_event(request, st));
  co_return Result<void>{};
}

}  // namespace fh::apdp
