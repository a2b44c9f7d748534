// The intent approval step: an intent that requires approval passes only with the token of an
// approved, unused approval request made for this very request; otherwise a new approval request
// is queued and the request ends with the escalation Deny.
#include <algorithm>

#include "apdp/authz/authz_internal.h"
#include "apdp/authz/authz_service.h"

namespace fh::apdp {

namespace {

// The same text is stored as the queued request's reason and used as the escalation Deny's
// message, so the queue and the answer show the same words.
constexpr std::string_view APPROVAL_REASON = "Intent requires human approval before proceeding";

}  // namespace

// Binds an approval to principal, action, resource, the intent's objective (absent without an
// intent) and the context's tenant_id text. A token approved for one request fails the lookup for
// any request that differs in one of these.
std::string fingerprint_of(const AuthorizationRequest& request, const common::json::Value& context) {
  std::optional<std::string_view> objective;
  if (request.intent) objective = request.intent->objective;
  return request_fingerprint(request.principal, request.action, request.resource, objective,
                             context_text(context, "tenant_id"));
}

rt::Task<std::variant<IntentValidation, AuthorizationResponse>> AuthzService::intent_approval_step(
    const AuthorizationRequest& request, IntentValidation validation, std::string fingerprint,
    common::MonotonicInstant start) {
  // Precondition: request.intent is set; the pipeline calls this step only inside its intent
  // branch.
  const IntentDeclaration& intent = *request.intent;
  // The lookup runs only when approval is required and a token was given. A match also consumes
  // the approval, so replaying the same token later escalates again.
  if (validation.requires_approval && intent.approval_token) {
    if (co_await approvals_->lookup_approval(*intent.approval_token, fingerprint)) {
      validation.requires_approval = false;
      // Only the approval error is removed. Any other validation error keeps the validation
      // invalid, and the pipeline still denies with the intent's reason.
      std::erase_if(validation.errors,
                    [](const std::string& e) { return e.find("requires human approval") != std::string::npos; });
      validation.valid = validation.errors.empty();
    }
  }
  if (!validation.requires_approval) co_return validation;

  // The escalation Deny.
  const uint64_t ms = elapsed_ms_since(start);
  std::string request_id = response_request_id(request);
  // Every escalation queues a fresh Pending request under a new id, even for a request that
  // escalated before. The queue's bounds drop the oldest entries.
  std::string approval_id =
      co_await approvals_->create_request(request.principal, request.action, request.resource,
                                          std::string(APPROVAL_REASON), std::move(fingerprint), request.execution_id,
                                          request.session_id, intent.to_json());
  AuthorizationResponse response =
      co_await event_first_deny(*this, request, std::string(APPROVAL_REASON), std::move(request_id));
  common::json::Object intent_summary;
  intent_summary.push_back("objective", intent.objective);
  intent_summary.push_back("category", intent.category.display());
  intent_summary.push_back("risk_level", std::string(display_text(intent.risk_level)));
  common::json::Object details = request_refs(request);
  details.push_back("intent", std::move(intent_summary));
  details.push_back("evaluation_time_ms", ms);
  details.push_back("escalation_required", true);
  // This id is the key lookup_approval searches by, so once it is approved the caller can present
  // it as the intent's approval_token.
  details.push_back("approval_request_id", std::move(approval_id));
  response.details = std::move(details);
  response.intent_validation = std::move(validation);
  co_return response;
}

}  // namespace fh::apdp
