// Context enrichment: the Cedar context is a copy of the caller's context with the keys that only
// the server may set removed, and the server's own facts written in their fixed order, so that no
// caller can set a key the server owns.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <variant>

#include "apdp/authz/agent_resolution.h"
#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"
#include "apdp/authz/metrics.h"
#include "apdp/authz/run_handle_stage.h"
#include "apdp/authz/window_gate.h"
#include "common/json_object_writer.h"
#include "common/per_thread.h"
#include "common/scratch.h"

namespace fh::apdp {

namespace {

using common::json::Array;
using common::json::Object;
using common::json::Value;

constexpr std::string_view DEFAULT_AUTHORITY_CLASS = "Constrained";

Value strings_to_json_array(const std::vector<std::string>& texts) {
  Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

std::optional<Object> run_handle_context(const AuthzService& service, const Value& context) {
  if (!service.run_handles()) return std::nullopt;
  auto handle_id = context_run_handle_id(context);
  if (!handle_id) return std::nullopt;
  HandleState state = service.run_handles()->handle_state(*handle_id);
  const auto* live = std::get_if<HandleLive>(&state);
  if (live == nullptr) return std::nullopt;
  const GrantedScope& scope = live->handle.scope;
  Object out;
  out.push_back("allowed_actions", strings_to_json_array(scope.allowed_tools));
  out.push_back("allowed_intents", strings_to_json_array(scope.allowed_intents));
  out.push_back("max_depth", scope.max_depth);
  out.push_back("depth", scope.depth);
  return out;
}

std::optional<Object> claims_context(const std::optional<VerifiedClaims>& claims) {
  if (!claims || !claims->issuer) return std::nullopt;
  Object out;
  out.push_back("iss", *claims->issuer);
  out.push_back("sub", claims->subject);
  out.push_back("entitlements", strings_to_json_array(claims->entitlements));
  return out;
}

// The score as a percent, rounded and held within 0..100: an infinite score is 100 or 0 by its
// sign, and only a score that is not a number gives 0.
int64_t anomaly_score(const AnomalyRecord& record) {
  if (std::isnan(record.anomaly_score)) return 0;
  return static_cast<int64_t>(std::clamp(std::round(record.anomaly_score * 100.0), 0.0, 100.0));
}

// The server's rows of a finished request on this thread (their keys and values), which the next
// request's rows reuse, writing into their strings and objects instead of allocating new ones.
using SpareRows = std::vector<std::pair<std::string, Value>>;
SpareRows& spare_rows() { return common::PerThread<SpareRows>::get(); }

constexpr size_t MAX_SPARE_ROWS = 32;

bool is_reserved_key(std::string_view key) {
  return std::find(std::begin(RESERVED_CONTEXT_KEYS), std::end(RESERVED_CONTEXT_KEYS), key) !=
         std::end(RESERVED_CONTEXT_KEYS);
}

// Sets `v` to the text, in the string it already holds when it holds one that may be kept.
void set_text(Value& v, std::string_view text) {
  if (v.is_string() && !common::over_scratch_limit(v.as_string())) {
    v.as_string().assign(text);
  } else {
    v = Value(std::string(text));
  }
}

// The object held in `v` with exactly these keys in this order (values left as they are), or a
// new one with null values when `v` holds anything else.
Object& object_with_keys(Value& v, std::initializer_list<std::string_view> keys) {
  if (v.is_object()) {
    Object& o = v.as_object();
    bool same = o.size() == keys.size();
    size_t i = 0;
    for (auto k = keys.begin(); same && k != keys.end(); ++k, ++i) same = o.at(i).key == *k;
    if (same) return o;
  }
  Object fresh;
  fresh.reserve(keys.size());
  for (std::string_view k : keys) fresh.push_back(std::string(k), Value());
  v = Value(std::move(fresh));
  return v.as_object();
}

// Writes the server's rows into the context. The strip has left no reserved key, so a reserved
// key is known to be absent: its row goes last without a look-up, into a recycled row.
class RowWriter {
 public:
  explicit RowWriter(Object& ctx) : ctx_(ctx) { spare_.swap(spare_rows()); }
  ~RowWriter() {
    // The emptied list keeps its storage for the next recycling.
    spare_.clear();
    SpareRows& pool = spare_rows();
    if (spare_.capacity() > pool.capacity()) pool.swap(spare_);
  }
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // The row of a reserved key; its value is to be set in full.
  Value& reserved(std::string_view key) {
    if (next_ < spare_.size()) {
      auto& [k, v] = spare_[next_++];
      k.assign(key);
      return ctx_.push_back(std::move(k), std::move(v));
    }
    return ctx_.push_back(std::string(key), Value());
  }
  // The row of a key the caller may have given too: the caller's row keeps its place.
  Value& any(std::string_view key) {
    if (is_reserved_key(key)) return reserved(key);
    return ctx_.insert_or_replace(std::string(key), Value());
  }

 private:
  Object& ctx_;
  std::vector<std::pair<std::string, Value>> spare_;
  size_t next_ = 0;
};

// Removes the reserved keys a caller gave, every copy of each (a context built in code may hold
// a key twice), counting each key and noting it in its gate once. One pass over the caller's keys
// finds those present, so that only they are looked up. No reserved key is left afterwards.
void strip_reserved_keys(Object& context) {
  constexpr size_t N = std::size(RESERVED_CONTEXT_KEYS);
  static_assert(N <= 32);
  uint32_t present = 0;
  // The lengths of the reserved keys: most caller keys are told apart by their length alone.
  constexpr uint64_t LENGTHS = [] {
    uint64_t m = 0;
    for (std::string_view k : RESERVED_CONTEXT_KEYS) m |= uint64_t{1} << k.size();
    return m;
  }();
  for (const Object::Entry& e : context) {
    const size_t len = e.key.size();
    if (len >= 64 || (LENGTHS >> len & 1) == 0) continue;
    for (size_t r = 0; r < N; ++r) {
      const std::string_view k = RESERVED_CONTEXT_KEYS[r];
      if (k.size() == len && std::memcmp(k.data(), e.key.data(), len) == 0) {
        present |= uint32_t{1} << r;
        break;
      }
    }
  }
  for (size_t r = 0; present != 0 && r < N; ++r) {
    if ((present >> r & 1) == 0) continue;
    const std::string_view key = RESERVED_CONTEXT_KEYS[r];
    bool removed = false;
    while (context.swap_remove(key)) removed = true;
    if (!removed) continue;
    metrics::increment_counter("fh_apdp_caller_context_key_stripped_total", "key", key);
    (void)stripped_key_warn_gate().check(key);
  }
}

// The written text of the server's rows after "execution_id" on the usual path, where they depend
// only on these three facts: the last one written on this thread, kept while they repeat.
struct UsualTail {
  bool agent_reference = false;
  bool greenfield = false;
  std::string authority_class;
  std::shared_ptr<const std::string> text;
};

std::shared_ptr<const std::string> usual_tail_text(const Object& ctx, size_t from, bool agent_reference,
                                                   bool greenfield, std::string_view authority_class) {
  UsualTail& t = common::PerThread<UsualTail>::get();
  if (t.text && t.agent_reference == agent_reference && t.greenfield == greenfield &&
      t.authority_class == authority_class) {
    return t.text;
  }
  std::string text;
  {
    common::json::ObjectWriter members(text, common::json::ObjectWriter::Members{});
    for (size_t i = from; i < ctx.size(); ++i) {
      const Object::Entry& e = ctx.at(i);
      members.value(e.key, e.value);
    }
  }
  t.agent_reference = agent_reference;
  t.greenfield = greenfield;
  t.authority_class.assign(authority_class);
  t.text = std::make_shared<const std::string>(std::move(text));
  return t.text;
}

}  // namespace

void drop_spare_context_rows() {
  if (SpareRows* spare = common::PerThread<SpareRows>::existing()) SpareRows().swap(*spare);
}

void recycle_context_rows(Value& context, const EnrichedRows& rows) {
  SpareRows* kept = common::PerThread<SpareRows>::existing();
  if (kept == nullptr) return;
  SpareRows& spare = *kept;
  if (!rows.recyclable || !context.is_object() || !spare.empty()) return;
  Object& ctx = context.as_object();
  if (rows.server_from > ctx.size() || ctx.size() - rows.server_from > MAX_SPARE_ROWS) return;
  // Called from a destructor: with no room for the list, the rows are simply not recycled.
  try {
    spare.reserve(ctx.size() - rows.server_from);
  } catch (const std::bad_alloc&) {
    return;
  }
  // The context is about to be destroyed: its rows are taken apart.
  for (size_t i = rows.server_from; i < ctx.size(); ++i) {
    Object::Entry& e = ctx.at(i);
    spare.emplace_back(std::move(e.key), std::move(e.value));
  }
}

Value AuthzService::enrich_context(const AuthorizationRequest& request, Value working, const EnrichmentInputs& in,
                                   EnrichedRows* rows_out) const {
  if (!working.is_object()) return working;
  // Read before the strip; "run_handle_id" is no reserved key, so it is the caller's value.
  std::optional<Object> delegation_scope = run_handle_context(*this, working);
  Object& ctx = working.as_object();
  strip_reserved_keys(ctx);
  // The server's keys are about a dozen; room for them up front spares regrowing the context.
  ctx.reserve(ctx.size() + 16 + in.goal_facts.size());
  const size_t server_from = ctx.size();
  RowWriter rows(ctx);

  const bool established = in.governance.kind == GovernanceState::Kind::Established;
  std::optional<Object> subject = claims_context(request.verified_claims);
  // Without any of these, the rows after "execution_id" are the same from one request to the next.
  const bool usual = !request.server_enforcement_point && !delegation_scope && !subject &&
                     !request.parent_execution_id && !request.session_id && !established && in.goal_facts.empty() &&
                     !request.intent && !in.intent_validation;

  if (request.server_enforcement_point) {
    set_text(rows.any("enforcement_point"), as_str(*request.server_enforcement_point));
  }
  if (delegation_scope) rows.reserved("delegation_scope") = std::move(*delegation_scope);
  if (subject) rows.reserved("subject") = std::move(*subject);
  set_text(rows.reserved("execution_id"), in.execution_id);
  if (request.parent_execution_id) {
    set_text(rows.reserved("parent_execution_id"), *request.parent_execution_id);
    rows.reserved("execution_depth") = request.parent_execution_id->empty() ? 0 : 1;
  }
  if (request.session_id) set_text(rows.reserved("session_id"), *request.session_id);

  std::string_view authority_class = DEFAULT_AUTHORITY_CLASS;
  bool greenfield = false;
  const bool agent_reference = agent_id_of_principal(request.principal).has_value();
  if (agent_reference && in.agent.kind == AgentResolution::Kind::Found) {
    if (in.agent.agent->authority_class) authority_class = *in.agent.agent->authority_class;
    greenfield = in.agent.agent->greenfield;
  }
  const std::string_view mode = greenfield ? "greenfield" : "brownfield";
  if (agent_reference) set_text(rows.reserved("authority_class"), authority_class);
  set_text(rows.reserved("intent_enforcement_mode"), mode);

  {
    std::shared_ptr<const AnomalyRecord> record;
    if (established && governance_source_) {
      record = governance_source_->anomaly_cache->get(in.governance.tenant_id, in.governance.agent_id);
    }
    Value& agent_row = rows.reserved("agent");
    Object& agent = established ? object_with_keys(agent_row, {"anomaly_score", "quarantined", "last_anomaly_at",
                                                               "anomaly_override", "tenant_id", "authority_class",
                                                               "intent_enforcement_mode"})
                                : object_with_keys(agent_row, {"anomaly_score", "quarantined", "last_anomaly_at",
                                                               "anomaly_override", "authority_class",
                                                               "intent_enforcement_mode"});
    size_t i = 0;
    agent.at(i++).value = record ? anomaly_score(*record) : int64_t{0};
    agent.at(i++).value = record ? record->quarantined : false;
    static const std::string never = common::UtcDateTime().to_rfc3339_offset();
    if (record) {
      set_text(agent.at(i++).value, record->last_anomaly_at.to_rfc3339_offset());
    } else {
      set_text(agent.at(i++).value, never);
    }
    agent.at(i++).value = false;
    if (established) {
      Value& tenant = agent.at(i++).value;
      if (!tenant.is_string()) tenant = Value(std::string());
      tenant.as_string().clear();
      in.governance.tenant_id.append_to(tenant.as_string());
    }
    set_text(agent.at(i++).value, authority_class);
    set_text(agent.at(i++).value, mode);
  }

  {
    Object& execution =
        object_with_keys(rows.reserved("execution"), {"intent_objective", "intent_provenance", "intent_declared"});
    set_text(execution.at(0).value, request.intent ? std::string_view(request.intent->objective) : std::string_view());
    set_text(execution.at(1).value, request.intent ? "declared" : "absent");
    execution.at(2).value = request.intent.has_value();
  }

  for (const auto& fact : in.goal_facts) rows.any(fact.key) = fact.value;
  if (request.intent) rows.any("intent_category") = request.intent->category.display();
  if (in.intent_validation) rows.reserved("intent_aligned") = in.intent_validation->action_aligned;
  set_text(rows.reserved("context_enriched_by"), "fh-apdp");

  if (rows_out != nullptr) {
    rows_out->server_from = server_from;
    rows_out->size = ctx.size();
    rows_out->recyclable = true;
    rows_out->tail_text =
        usual ? usual_tail_text(ctx, server_from + 1, agent_reference, greenfield, authority_class) : nullptr;
  }
  return working;
}

}  // namespace fh::apdp
