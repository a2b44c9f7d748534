// Deny responses of the early exits and the policy_decision_made events.
#include <string>

#include "apdp/authz/authz_service.h"
#include "apdp/authz/principal.h"
#include "apdp/authz/authz_internal.h"
#include "common/uuid.h"

namespace fh::apdp {

// Yields the key's text only when the context holds a string under it; a missing key, or one
// holding a number, object or null, gives nothing.
std::optional<std::string_view> context_text(const common::json::Value& context, std::string_view key) {
  const common::json::Value* v = context.find(key);
  if (v != nullptr && v->is_string()) return std::string_view(v->as_string());
  return std::nullopt;
}

// The principal, action and resource, in that order; deny details start from this object and
// append their own keys after it.
common::json::Object request_refs(const AuthorizationRequest& request) {
  common::json::Object out;
  out.push_back("principal", request.principal);
  out.push_back("action", request.action);
  out.push_back("resource", request.resource);
  return out;
}

// The caller's request id when given, otherwise a fresh random v4 UUID, so two calls without one
// yield different ids.
std::string response_request_id(const AuthorizationRequest& request) {
  return request.request_id ? *request.request_id : common::Uuid::new_v4().to_string();
}

// Overwrites `out` with the caller's execution id, or with "exec_" followed by a new UUID when the
// request has none.
void assign_execution_id(std::string& out, const AuthorizationRequest& request) {
  if (request.execution_id) {
    out.assign(*request.execution_id);
  } else {
    out.assign("exec_");
    common::Uuid::new_v4().append_to(out);
  }
}

// The event is awaited before the Deny is built. A generated execution id goes only into the
// event: the response carries the request's own `execution_id`, which stays empty when the caller
// gave none.
rt::Task<AuthorizationResponse> event_first_deny(AuthzService& service, const AuthorizationRequest& request,
                                                 std::string reason, std::string request_id) {
  std::string execution_id;
  assign_execution_id(execution_id, request);
  // `reason` is copied here, not moved, because the response takes it afterwards.
  co_await service.emit_early_decision_event(request, std::move(execution_id), reason);
  AuthorizationResponse response;
  response.decision = Decision::Deny;
  response.reason = std::move(reason);
  response.request_id = std::move(request_id);
  response.timestamp = common::UtcDateTime::now();
  response.execution_id = request.execution_id;
  co_return response;
}

// Builds a Deny without emitting any event; the details hold principal, action and resource, then
// trust state, elapsed milliseconds and reason code, in that order.
AuthorizationResponse build_deny_response(const AuthorizationRequest& request, common::MonotonicInstant start,
                                          std::string message, std::string trust_state,
                                          std::string_view reason_code) {
  uint64_t ms = elapsed_ms_since(start);
  AuthorizationResponse response;
  response.decision = Decision::Deny;
  response.reason = std::move(message);
  response.request_id = response_request_id(request);
  response.timestamp = common::UtcDateTime::now();
  common::json::Object details = request_refs(request);
  details.push_back("agent_trust_state", std::move(trust_state));
  details.push_back("evaluation_time_ms", ms);
  details.push_back("denial_reason", std::string(reason_code));
  response.details = std::move(details);
  return response;
}

// The publisher's outcome is awaited and then discarded.
rt::Task<void> AuthzService::publish_lineage_event(lineage::LineageEvent event) {
  auto outcome = co_await lineage_->emit(event);
  (void)outcome;  // a publisher failure never changes the answer
}

// Fills the envelope fields every decision event carries.
void fill_decision_envelope(lineage::LineageEvent& event, const AuthorizationRequest& request,
                            const common::json::Value& context) {
  event.id = lineage::new_event_id();
  // The subject pair needs an issuer. `identity_texts` always takes the entitlements, while
  // `identity_entitlements` is set only when there is at least one.
  if (request.verified_claims) {
    const VerifiedClaims& claims = *request.verified_claims;
    if (claims.issuer) event.identity_subject = std::make_pair(*claims.issuer, claims.subject);
    event.identity_texts = claims.entitlements;
    if (!claims.entitlements.empty()) event.identity_entitlements = claims.entitlements;
    event.identity_text = claims.client_id;
  }
  // `std::get` throws when the payload holds another event kind, so callers must pass an event
  // built by `policy_decision`.
  auto& payload = std::get<lineage::PolicyDecisionMade>(event.payload.value);
  if (request.server_enforcement_point) {
    payload.enforcement_point = std::string(as_str(*request.server_enforcement_point));
  }
  event.parent_execution_id = request.parent_execution_id;
  // The root execution and tenant come from the given context and are set only when held there as
  // strings.
  if (auto root = context_text(context, "root_execution_id")) event.root_execution_id = std::string(*root);
  event.session_id = request.session_id;
  if (auto tenant = context_text(context, "tenant_id")) event.tenant_ref = std::string(*tenant);
  common::json::Object source;
  source.push_back("source", "fh-apdp.authz");
  event.metadata = std::move(source);
}

rt::Task<void> AuthzService::emit_early_decision_event(const AuthorizationRequest& request,
                                                       std::string execution_id, std::string reason) {
  // As for the final decision event: a publisher that reads no event is only told of it.
  if (!wants_decision_event()) co_return;
  auto event = lineage::LineageEvent::policy_decision(std::move(execution_id), principal_label(request.principal),
                                                      request.principal, request.action, request.resource,
                                                      Decision::Deny);
  std::get<lineage::PolicyDecisionMade>(event.payload.value).reason = std::move(reason);
  // The request's own context is passed here, so its root execution and tenant fields are whatever
  // the caller sent.
  fill_decision_envelope(event, request, request.context);
  co_await publish_lineage_event(std::move(event));
}

}  // namespace fh::apdp
