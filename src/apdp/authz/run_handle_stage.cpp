// The run-handle stage, inactive without a run-handle registry.
#include "apdp/authz/run_handle_stage.h"

#include <variant>

#include "apdp/authz/agent_resolution.h"
#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"
#include "apdp/authz/principal.h"
#include "apdp/subagent_attenuation/request_scope.h"
#include "common/text.h"

namespace fh::apdp {

namespace {

constexpr size_t MAX_RECORDED_RESOURCE_BYTES = 128;

// The violation message as an event reason: cut to 512 bytes, control characters removed.
std::string event_reason(std::string_view message) {
  std::string_view cut = common::truncate_utf8(message, MAX_SCOPE_MESSAGE_BYTES);
  std::string out;
  for (size_t pos = 0; pos < cut.size();) {
    common::Utf8Char c = common::decode_utf8(cut, pos);
    size_t len = c.len == 0 ? 1 : c.len;
    bool control = c.valid && (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F));
    if (!control) out.append(cut.substr(pos, len));
    pos += len;
  }
  return out.empty() ? "scope_violation_observed" : out;
}

RunHandleDenial deny(std::string reason, bool invalidated = false) {
  return RunHandleDenial{std::move(reason), {}, invalidated};
}

}  // namespace

std::optional<Uuid> context_run_handle_id(const common::json::Value& context) {
  const common::json::Value* v = context.find("run_handle_id");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return Uuid::parse(v->as_string());
}

lineage::LineageEvent scope_violation_event(const RunHandle& handle, RequestedScope attempted,
                                            const ScopeViolation& violation,
                                            const std::optional<std::string>& context_tenant,
                                            std::string event_execution_id) {
  auto event = lineage::LineageEvent::create(lineage::LineageEventKind::ScopeViolationObserved,
                                             std::move(event_execution_id), handle.agent_id.to_string());
  event.tenant_ref = context_tenant ? *context_tenant : handle.delegator_ref;
  common::json::Object source;
  source.push_back("source", "fh-apdp.spawn_handler");
  event.metadata = std::move(source);
  lineage::ScopeViolationObserved payload;
  payload.parent_agent_id = handle.delegator_agent_id;
  payload.child_agent_id = handle.agent_id;
  payload.attempted_scope = std::move(attempted);
  payload.parent_effective_scope = handle.scope;
  payload.violations = violation.kinds;
  payload.reason = event_reason(violation.message);
  event.payload.value = std::move(payload);
  return event;
}

rt::Task<std::optional<RunHandleDenial>> check_run_handle_membership(RunHandleRegistry* registry,
                                                                     RunHandleRequest request,
                                                                     common::UtcDateTime now,
                                                                     lineage::LineagePublisher* publisher) {
  if (!request.handle_id) co_return std::nullopt;
  const Uuid handle_id = *request.handle_id;
  // The state is read again here: a handle invalidated since the stage's lookup counts as such.
  HandleState state = registry->handle_state(handle_id);
  if (const auto* gone = std::get_if<HandleInvalidated>(&state)) {
    co_return deny("run_handle_invalidated (" + std::string(as_str(gone->reason)) + ")", true);
  }
  if (std::holds_alternative<HandleUnavailable>(state)) co_return deny("run_handle_unavailable");
  if (std::holds_alternative<HandleNotFound>(state)) co_return deny("run_handle_not_found");
  const RunHandle& handle = std::get<HandleLive>(state).handle;
  if (!request.principal_agent) co_return deny("run_handle_principal_unresolved");
  if (*request.principal_agent != handle.agent_id) co_return deny("run_handle_principal_mismatch");

  auto violation = check_request_in_scope(handle.scope, now, request.action, request.resource, request.objective,
                                          request.category);
  if (!violation) co_return std::nullopt;
  bool only_time = std::all_of(violation->kinds.begin(), violation->kinds.end(),
                               [](AttenuationViolationKind k) { return k == AttenuationViolationKind::TimeBudget; });
  co_await registry->invalidate(handle_id, only_time ? InvalidationReason::TimeBudgetExceeded
                                                     : InvalidationReason::OutOfScopeToolCall);
  RequestedScope attempted;
  attempted.allowed_tools.emplace_back(strip_action_wrapper(request.action));
  attempted.allowed_resources.push_back(ResourceMatcher{
      request.resource.size() <= MAX_RECORDED_RESOURCE_BYTES ? request.resource : "oversize_resource"});
  if (request.objective) attempted.allowed_intents.push_back(*request.objective);
  co_await publisher->publish(scope_violation_event(handle, std::move(attempted), *violation, request.context_tenant,
                                                    std::move(request.event_execution_id)));
  co_return RunHandleDenial{"scope_attenuation_violation (" + violation->message + ")", violation->kinds, true};
}

rt::Task<std::optional<RunHandleDenial>> AuthzService::check_run_handle(const AuthorizationRequest& request) {
  if (!run_handles_) co_return std::nullopt;
  std::optional<Uuid> principal_agent;
  if (auto id = agent_id_of_principal(request.principal)) principal_agent = Uuid::parse(*id);
  const std::optional<Uuid> handle_id = context_run_handle_id(request.context);
  if (!handle_id) {
    if (principal_agent && run_handles_->agent_requires_handle(*principal_agent)) {
      co_return deny("subagent_run_handle_required");
    }
    co_return std::nullopt;
  }
  HandleState first = co_await run_handles_->lookup(*handle_id);
  if (std::holds_alternative<HandleUnavailable>(first)) co_return deny("run_handle_unavailable");
  if (run_handles_->is_root_handle(*handle_id) && !run_handles_->has_handle_scope(*handle_id)) {
    HandleState state = run_handles_->handle_state(*handle_id);
    const auto* live = std::get_if<HandleLive>(&state);
    if (live && principal_agent && *principal_agent == live->handle.agent_id) co_return std::nullopt;
  }
  RunHandleRequest asked;
  asked.handle_id = handle_id;
  asked.principal_agent = principal_agent;
  asked.action = request.action;
  asked.resource = request.resource;
  if (request.intent) {
    if (!request.intent->objective.empty()) asked.objective = request.intent->objective;
    asked.category = request.intent->category.display();
  }
  if (auto tenant = context_text(request.context, "tenant_id")) asked.context_tenant = std::string(*tenant);
  asked.event_execution_id = request.execution_id ? *request.execution_id : "exec_unknown";
  co_return co_await check_run_handle_membership(run_handles_.get(), std::move(asked), clock_->now(), lineage_.get());
}

rt::Task<AuthorizationResponse> AuthzService::run_handle_deny_response(const AuthorizationRequest& request,
                                                                       common::MonotonicInstant start,
                                                                       RunHandleDenial denial) {
  const uint64_t ms = elapsed_ms_since(start);
  std::string request_id = response_request_id(request);
  common::json::Object details;
  common::json::Array kinds;
  for (AttenuationViolationKind k : denial.violations) kinds.emplace_back(std::string(as_str(k)));
  common::json::Object summary;
  summary.push_back("violations", std::move(kinds));
  summary.push_back("invalidated", denial.invalidated);
  details.push_back("scope_violation", std::move(summary));
  details.push_back("evaluation_time_ms", ms);
  AuthorizationResponse response =
      co_await event_first_deny(*this, request, std::move(denial.reason), std::move(request_id));
  response.details = std::move(details);
  co_return response;
}

}  // namespace fh::apdp
