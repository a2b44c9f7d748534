/*
 * Builds the authorization service and loads policies into it. create supplies empty in-memory
 * stores to create_with_stores, which supplies a log publisher to with_lineage; only with_lineage
 * assembles the service. It creates the Cedar engine, sets the fixed intent rules, allocates the
 * caches, the approval queue and the run-end store, and reads two environment settings once.
 * add_policy loads into the engine before the store, and undoes the load if the store refuses or
 * throws, so both hold the same policies.
 */
#include "apdp/authz/authz_service.h"

#include <cstdlib>
#include <string>

#include "common/text.h"

namespace fh::apdp {

namespace {

// Trims Unicode white space; none when the raw value is unset or not UTF-8.
std::optional<std::string_view> env_text(const char* raw) {
  // An unset or non-UTF-8 value yields none, so each caller falls back to its default.
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  if (!common::is_valid_utf8(v)) return std::nullopt;
  return common::trim_ws(v);
}

}  // namespace

UnattributedRunMode run_mode_from_env_value(const char* raw) {
  auto text = env_text(raw);
  // Only a trimmed value of exactly seven characters can match; unset, empty or other lengths give
  // Observe.
  if (!text || text->size() != 7) return UnattributedRunMode::Observe;
  constexpr std::string_view ENFORCE = "enforce";
  for (size_t i = 0; i < 7; ++i) {
    char c = (*text)[i];
    // ASCII letters are folded to lower case, so "ENFORCE" and " Enforce " both give Enforce; a
    // non-ASCII byte never matches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ENFORCE[i]) return UnattributedRunMode::Observe;
  }
  return UnattributedRunMode::Enforce;
}

uint64_t grace_secs_from_env_value(const char* raw) {
  constexpr uint64_t DEFAULT_GRACE = 60;
  constexpr uint64_t MAX_GRACE = 600;
  auto text = env_text(raw);
  if (!text) return DEFAULT_GRACE;
  std::string_view t = *text;
  // One leading '+' is allowed; "+" alone becomes empty and gives the default.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return DEFAULT_GRACE;
  uint64_t value = 0;
  for (char c : t) {
    // Any other character, such as '-', '.' or an inner space, makes the whole value the default.
    if (c < '0' || c > '9') return DEFAULT_GRACE;
    // Anything above the limit is the default; stop before the number could overflow.
    if (value > MAX_GRACE) continue;
    // Once value passes 600 it stops growing, so it stays at most 600*10+9 = 6009 however many
    // digits follow.
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // "600" gives 600, "0" gives 0, and "601" gives the default 60.
  return value <= MAX_GRACE ? value : DEFAULT_GRACE;
}

rt::Task<Result<std::shared_ptr<AuthzService>>> AuthzService::create() {
  co_return co_await create_with_stores(Stores::in_memory());
}

rt::Task<Result<std::shared_ptr<AuthzService>>> AuthzService::create_with_stores(Stores stores) {
  std::shared_ptr<lineage::LineagePublisher> publisher = std::make_shared<lineage::LogPublisher>();
  co_return co_await with_lineage(std::move(stores), std::move(publisher));
}

rt::Task<Result<std::shared_ptr<AuthzService>>> AuthzService::with_lineage(
    Stores stores, std::shared_ptr<lineage::LineagePublisher> publisher) {
  auto engine = CedarEngine::create();
  // A failed engine creation is returned as the error and no service is built.
  if (!engine) co_return unexpected(std::move(engine).error());

  auto service = std::make_shared<AuthzService>();
  service->cedar_ = std::make_shared<CedarEngine>(std::move(*engine));
  using K = IntentCategory::Kind;
  // Three categories need a justification; only FinancialOperation also needs an approval.
  service->intent_validator_.justification_required = {K::FinancialOperation, K::SystemAdministration,
                                                       K::SecurityCompliance};
  service->intent_validator_.approval_required = {K::FinancialOperation};
  service->intent_validator_.approval_risk_threshold = RiskLevel::High;
  service->user_map_ = std::make_shared<rt::RwLock<std::unordered_map<std::string, User>>>();
  service->agent_map_ = std::make_shared<rt::RwLock<std::unordered_map<std::string, Agent>>>();
  service->goal_map_ = std::make_shared<rt::RwLock<std::unordered_map<std::string, Goal>>>();
  // Read once here; later changes to the environment do not affect this service.
  service->unattributed_run_mode_ = run_mode_from_env_value(std::getenv("FH_APDP_UNATTRIBUTED_RUN_MODE"));
  service->approvals_ = std::make_shared<ApprovalQueue>();
  service->run_end_store_ = std::make_shared<InMemoryRunEndStore>();
  service->started_at_ = common::MonotonicInstant::now();
  service->run_ends_ready_grace_secs_ = grace_secs_from_env_value(std::getenv("FH_APDP_RUN_ENDS_READY_GRACE_SECS"));
  service->stores_ = std::move(stores);
  service->lineage_ = std::move(publisher);
  co_return service;
}

rt::Task<Result<void>> AuthzService::add_policy(Policy policy) {
  // The id is copied because `policy` is moved into the store below, and the undo needs it.
  const std::string id = policy.id;
  auto loaded = co_await cedar_->add_policy(policy);
  if (!loaded) co_return unexpected(std::move(loaded).error());
  // Keep the engine and the store holding the same policies: a store that refuses the record, or
  // runs out of memory storing it, has the load undone, so that a failed call loads nothing. The
  // undo allocates nothing and cannot fail for a policy the engine has just admitted.
  std::optional<Result<Policy>> stored;
  // A throwing store write leaves `stored` empty, so `failure` is tested before `*stored` is read.
  std::exception_ptr failure;
  try {
    stored.emplace(co_await stores_.policies->create(std::move(policy)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !*stored) {
    (void)cedar_->unload_now(id);
    // The exception is rethrown only after the undo, so it reaches the caller with the engine
    // unchanged.
    if (failure) std::rethrow_exception(failure);
    co_return unexpected(std::move(*stored).error());
  }
  co_return Result<void>{};
}

AuthzService::~AuthzService() {
  cedar_.reset();
  intent_validator_ = {};
  user_map_.reset();
  agent_map_.reset();
  goal_map_.reset();
  stores_ = Stores{};
  lineage_.reset();
  approvals_.reset();
  governance_source_.reset();
  run_handles_.reset();
  run_end_store_.reset();
}

uint64_t elapsed_ms_since(common::MonotonicInstant start) {
  common::Duration d = common::MonotonicInstant::now().saturating_duration_since(start);
  int64_t ms = d.whole_milliseconds();
  // A zero or negative reading becomes 0; 1.9 ms truncates to 1.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace fh::apdp
