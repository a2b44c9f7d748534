#include "apdp/error/apdp_error.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace fh::apdp {
namespace {

enum class Payload : uint8_t { None, Text, TwoTexts, TwoNumbers, Json };

using K = ApdpError::Kind;

struct Template {
  K kind;  // the row's key: rows stand in variant order, checked below
  Payload payload;
  std::string_view text;  // "{}" marks where each payload value goes
};

using P = Payload;

// Every message of the catalogue, keyed by its variant.
constexpr std::array<Template, ApdpError::VARIANT_COUNT> TEMPLATES{{
    {K::InvalidRequest, P::Text, "Invalid request: {}"},
    {K::PolicyNotFound, P::Text, "Policy not found: {}"},
    {K::PolicySyntax, P::Text, "Policy syntax error: {}"},
    {K::Internal, P::Text, "Internal server error: {}"},
    {K::Server, P::Text, "Server error: {}"},
    {K::JsonSerialization, P::Json, "JSON serialization error: {}"},
    {K::CedarEvaluation, P::Text, "Cedar policy evaluation error: {}"},
    {K::CedarEntityCreation, P::Text, "Cedar entity creation error: {}"},
    {K::AiServiceUnavailable, P::Text, "AI service unavailable: {}"},
    {K::AiRequestFailed, P::Text, "AI request failed: {}"},
    {K::AiRateLimitExceeded, P::None, "AI rate limit exceeded"},
    {K::Unauthorized, P::Text, "Unauthorized: {}"},
    {K::Forbidden, P::Text, "Forbidden: {}"},
    {K::TokenExpired, P::None, "Token expired"},
    {K::InvalidToken, P::Text, "Invalid token: {}"},
    {K::JwksFetchFailed, P::Text, "JWKS fetch failed: {}"},
    {K::EntityNotFound, P::Text, "Entity not found: {}"},
    {K::EntityAlreadyExists, P::Text, "Entity already exists: {}"},
    {K::IntentValidationFailed, P::Text, "Intent validation failed: {}"},
    {K::IntentExpired, P::None, "Intent expired"},
    {K::IntentRequiresApproval, P::None, "Intent requires human approval"},
    {K::IntentCategoryNotAllowed, P::Text, "Intent category not allowed: {}"},
    {K::ActionNotAligned, P::Text, "Action does not align with intent: {}"},
    {K::ResourceNotAligned, P::Text, "Resource does not align with intent: {}"},
    {K::MissingJustification, P::Text, "Missing justification for intent category: {}"},
    {K::DelegationChainInvalid, P::Text, "Delegation chain invalid: {}"},
    {K::DelegationChainExpired, P::None, "Delegation chain expired"},
    {K::DelegationChainTooDeep, P::TwoNumbers, "Delegation chain too deep: depth {} exceeds maximum {}"},
    {K::DelegationScopeExceeded, P::Text, "Delegation scope exceeded: {}"},
    {K::DelegationGrantNotFound, P::Text, "Delegation grant not found: {}"},
    {K::DelegationGrantExpired, P::None, "Delegation grant expired"},
    {K::DelegationGrantAlreadyUsed, P::None, "Delegation grant already used"},
    {K::OnlyUsersCanDelegate, P::None, "Only users can create delegations"},
    {K::IdpProviderNotFound, P::Text, "IdP provider not found for issuer: {}"},
    {K::Database, P::Text, "Database error: {}"},
    {K::DatabaseConnection, P::Text, "Database connection failed: {}"},
    {K::DatabaseMigration, P::Text, "Database migration failed: {}"},
    {K::Conflict, P::Text, "Conflict: {}"},
    {K::Configuration, P::Text, "Configuration error: {}"},
    {K::InvalidConfiguration, P::Text, "Invalid configuration: {}"},
    {K::ConfigurationRequiresRestart, P::None, "Configuration update requires restart"},
    {K::ManifestExpired, P::None, "Manifest expired"},
    {K::ManifestNotFound, P::Text, "Manifest not found: {}"},
    {K::AgentTrustRevoked, P::Text, "Agent trust revoked: {}"},
    {K::AgentQuarantined, P::Text, "Agent quarantined: {}"},
    {K::AgentUnverified, P::Text, "Agent unverified: {}"},
    {K::CapabilityNotAllowed, P::Text, "Capability not allowed: {}"},
    {K::PreflightCheckFailed, P::Text, "Pre-flight check failed: {}"},
    {K::EscalationRequired, P::Text, "Escalation required: {}"},
    {K::SessionNotFound, P::Text, "Session not found: {}"},
    {K::SessionExpired, P::None, "Session expired"},
    {K::SessionTerminated, P::Text, "Session terminated: {}"},
    {K::SessionBudgetExhausted, P::TwoNumbers, "Session budget exhausted: {} actions used of {} allowed"},
    {K::SessionPlanDeviation, P::Text, "Session plan deviation: {}"},
    {K::SessionTokenInvalid, P::Text, "Session token invalid: {}"},
    {K::SpiffeValidationFailed, P::Text, "SPIFFE validation failed: {}"},
    {K::SpiffeTrustDomainMismatch, P::TwoTexts, "SPIFFE trust domain mismatch: expected {}, got {}"},
    {K::SpiffeIdNotMapped, P::Text, "SPIFFE ID not mapped to agent: {}"},
    {K::UngovernedAgenticRequest, P::TwoTexts, "Ungoverned agentic request: {} ({})"},
    {K::IngestBatchTooLarge, P::TwoNumbers, "ingest batch too large: {} events (max {})"},
    {K::EmptyIngestBatch, P::None, "empty ingest batch"},
    {K::LineageIdentityMismatch, P::None, "lineage event identity does not match the run credential"},
    {K::LineageSigningUnavailable, P::None, "failed to sign lineage event (per-tenant provenance signing unavailable)"},
    {K::EventClassNotPermitted, P::None, "event class not permitted on the SDK emission path (/v1/events)"},
    {K::ContainmentStateUnavailable, P::Text, "containment state unavailable: {}"},
    {K::RunEndReplicationFailed, P::None, "run ended on this replica; replication to the other replicas failed"},
    {K::TooManyRunEnds, P::None, "too many run ends; retry later"},
    {K::NotAuthorized, P::None, "not authorized"},
    {K::NotAuthorizedTenant, P::None, "not authorized"},
    {K::NotAuthorizedRunHandle, P::None, "not authorized"},
    {K::NotAuthorizedScope, P::None, "not authorized"},
    {K::NotAuthorizedSession, P::None, "not authorized"},
    {K::NotAuthorizedResource, P::None, "not authorized"},
}};

// A message is found by indexing with its variant, so each row must stand at its variant's place,
// and the last variant must close the table (a variant added without a row fails here).
constexpr bool rows_keyed_in_order() {
  for (size_t i = 0; i < TEMPLATES.size(); ++i) {
    if (static_cast<size_t>(TEMPLATES[i].kind) != i) return false;
  }
  return static_cast<size_t>(K::NotAuthorizedResource) + 1 == TEMPLATES.size();
}
static_assert(rows_keyed_in_order(), "message rows must follow ApdpError::Kind");

// Copies tmpl into out, putting the values in place of successive "{}".
void fill(std::string& out, std::string_view tmpl, std::string_view a, std::string_view b) {
  std::string_view values[2] = {a, b};
  int next = 0;
  size_t i = 0;
  while (i < tmpl.size()) {
    if (i + 1 < tmpl.size() && tmpl[i] == '{' && tmpl[i + 1] == '}' && next < 2) {
      out.append(values[next++]);
      i += 2;
    } else {
      out.push_back(tmpl[i++]);
    }
  }
}

}  // namespace

ApdpError ApdpError::invalid_request(std::string t) { return {K::InvalidRequest, std::move(t)}; }
ApdpError ApdpError::policy_not_found(std::string t) { return {K::PolicyNotFound, std::move(t)}; }
ApdpError ApdpError::policy_syntax(std::string t) { return {K::PolicySyntax, std::move(t)}; }
ApdpError ApdpError::internal(std::string t) { return {K::Internal, std::move(t)}; }
ApdpError ApdpError::server(std::string t) { return {K::Server, std::move(t)}; }
ApdpError ApdpError::json_serialization(std::string description, common::json::Pos pos) {
  if (pos.known()) {
    description = fmt::format("{} at line {} column {}", description, pos.line, pos.column);
  }
  return {K::JsonSerialization, std::move(description)};
}
ApdpError ApdpError::cedar_evaluation(std::string t) { return {K::CedarEvaluation, std::move(t)}; }
ApdpError ApdpError::cedar_entity_creation(std::string t) { return {K::CedarEntityCreation, std::move(t)}; }
ApdpError ApdpError::ai_service_unavailable(std::string t) { return {K::AiServiceUnavailable, std::move(t)}; }
ApdpError ApdpError::ai_request_failed(std::string t) { return {K::AiRequestFailed, std::move(t)}; }
ApdpError ApdpError::ai_rate_limit_exceeded() { return ApdpError(K::AiRateLimitExceeded); }
ApdpError ApdpError::unauthorized(std::string t) { return {K::Unauthorized, std::move(t)}; }
ApdpError ApdpError::forbidden(std::string t) { return {K::Forbidden, std::move(t)}; }
ApdpError ApdpError::token_expired() { return ApdpError(K::TokenExpired); }
ApdpError ApdpError::invalid_token(std::string t) { return {K::InvalidToken, std::move(t)}; }
ApdpError ApdpError::jwks_fetch_failed(std::string t) { return {K::JwksFetchFailed, std::move(t)}; }
ApdpError ApdpError::entity_not_found(std::string t) { return {K::EntityNotFound, std::move(t)}; }
ApdpError ApdpError::entity_already_exists(std::string t) { return {K::EntityAlreadyExists, std::move(t)}; }
ApdpError ApdpError::intent_validation_failed(std::string t) { return {K::IntentValidationFailed, std::move(t)}; }
ApdpError ApdpError::intent_expired() { return ApdpError(K::IntentExpired); }
ApdpError ApdpError::intent_requires_approval() { return ApdpError(K::IntentRequiresApproval); }
ApdpError ApdpError::intent_category_not_allowed(std::string t) { return {K::IntentCategoryNotAllowed, std::move(t)}; }
ApdpError ApdpError::action_not_aligned(std::string t) { return {K::ActionNotAligned, std::move(t)}; }
ApdpError ApdpError::resource_not_aligned(std::string t) { return {K::ResourceNotAligned, std::move(t)}; }
ApdpError ApdpError::missing_justification(std::string t) { return {K::MissingJustification, std::move(t)}; }
ApdpError ApdpError::delegation_chain_invalid(std::string t) { return {K::DelegationChainInvalid, std::move(t)}; }
ApdpError ApdpError::delegation_chain_expired() { return ApdpError(K::DelegationChainExpired); }
ApdpError ApdpError::delegation_chain_too_deep(uint64_t depth, uint64_t maximum) {
  return {K::DelegationChainTooDeep, depth, maximum};
}
ApdpError ApdpError::delegation_scope_exceeded(std::string t) { return {K::DelegationScopeExceeded, std::move(t)}; }
ApdpError ApdpError::delegation_grant_not_found(std::string t) { return {K::DelegationGrantNotFound, std::move(t)}; }
ApdpError ApdpError::delegation_grant_expired() { return ApdpError(K::DelegationGrantExpired); }
ApdpError ApdpError::delegation_grant_already_used() { return ApdpError(K::DelegationGrantAlreadyUsed); }
ApdpError ApdpError::only_users_can_delegate() { return ApdpError(K::OnlyUsersCanDelegate); }
ApdpError ApdpError::idp_provider_not_found(std::string t) { return {K::IdpProviderNotFound, std::move(t)}; }
ApdpError ApdpError::database(std::string t) { return {K::Database, std::move(t)}; }
ApdpError ApdpError::database_connection(std::string t) { return {K::DatabaseConnection, std::move(t)}; }
ApdpError ApdpError::database_migration(std::string t) { return {K::DatabaseMigration, std::move(t)}; }
ApdpError ApdpError::conflict(std::string t) { return {K::Conflict, std::move(t)}; }
ApdpError ApdpError::configuration(std::string t) { return {K::Configuration, std::move(t)}; }
ApdpError ApdpError::invalid_configuration(std::string t) { return {K::InvalidConfiguration, std::move(t)}; }
ApdpError ApdpError::configuration_requires_restart() { return ApdpError(K::ConfigurationRequiresRestart); }
ApdpError ApdpError::manifest_expired() { return ApdpError(K::ManifestExpired); }
ApdpError ApdpError::manifest_not_found(std::string t) { return {K::ManifestNotFound, std::move(t)}; }
ApdpError ApdpError::agent_trust_revoked(std::string t) { return {K::AgentTrustRevoked, std::move(t)}; }
ApdpError ApdpError::agent_quarantined(std::string t) { return {K::AgentQuarantined, std::move(t)}; }
ApdpError ApdpError::agent_unverified(std::string t) { return {K::AgentUnverified, std::move(t)}; }
ApdpError ApdpError::capability_not_allowed(std::string t) { return {K::CapabilityNotAllowed, std::move(t)}; }
ApdpError ApdpError::preflight_check_failed(std::string t) { return {K::PreflightCheckFailed, std::move(t)}; }
ApdpError ApdpError::escalation_required(std::string t) { return {K::EscalationRequired, std::move(t)}; }
ApdpError ApdpError::session_not_found(std::string t) { return {K::SessionNotFound, std::move(t)}; }
ApdpError ApdpError::session_expired() { return ApdpError(K::SessionExpired); }
ApdpError ApdpError::session_terminated(std::string t) { return {K::SessionTerminated, std::move(t)}; }
ApdpError ApdpError::session_budget_exhausted(uint32_t used, uint32_t allowed) {
  return {K::SessionBudgetExhausted, uint64_t{used}, uint64_t{allowed}};
}
ApdpError ApdpError::session_plan_deviation(std::string t) { return {K::SessionPlanDeviation, std::move(t)}; }
ApdpError ApdpError::session_token_invalid(std::string t) { return {K::SessionTokenInvalid, std::move(t)}; }
ApdpError ApdpError::spiffe_validation_failed(std::string t) { return {K::SpiffeValidationFailed, std::move(t)}; }
ApdpError ApdpError::spiffe_trust_domain_mismatch(std::string expected, std::string got) {
  return {K::SpiffeTrustDomainMismatch, std::move(expected), std::move(got)};
}
ApdpError ApdpError::spiffe_id_not_mapped(std::string t) { return {K::SpiffeIdNotMapped, std::move(t)}; }
ApdpError ApdpError::ungoverned_agentic_request(std::string first, std::string second) {
  return {K::UngovernedAgenticRequest, std::move(first), std::move(second)};
}
ApdpError ApdpError::ingest_batch_too_large(uint64_t count, uint64_t maximum) {
  return {K::IngestBatchTooLarge, count, maximum};
}
ApdpError ApdpError::empty_ingest_batch() { return ApdpError(K::EmptyIngestBatch); }
ApdpError ApdpError::lineage_identity_mismatch() { return ApdpError(K::LineageIdentityMismatch); }
ApdpError ApdpError::lineage_signing_unavailable() { return ApdpError(K::LineageSigningUnavailable); }
ApdpError ApdpError::event_class_not_permitted() { return ApdpError(K::EventClassNotPermitted); }
ApdpError ApdpError::containment_state_unavailable(std::string t) {
  return {K::ContainmentStateUnavailable, std::move(t)};
}
ApdpError ApdpError::run_end_replication_failed() { return ApdpError(K::RunEndReplicationFailed); }
ApdpError ApdpError::too_many_run_ends() { return ApdpError(K::TooManyRunEnds); }
ApdpError ApdpError::not_authorized() { return ApdpError(K::NotAuthorized); }
ApdpError ApdpError::not_authorized_tenant() { return ApdpError(K::NotAuthorizedTenant); }
ApdpError ApdpError::not_authorized_run_handle() { return ApdpError(K::NotAuthorizedRunHandle); }
ApdpError ApdpError::not_authorized_scope() { return ApdpError(K::NotAuthorizedScope); }
ApdpError ApdpError::not_authorized_session() { return ApdpError(K::NotAuthorizedSession); }
ApdpError ApdpError::not_authorized_resource() { return ApdpError(K::NotAuthorizedResource); }

void ApdpError::append_message(std::string& out) const {
  const Template& t = TEMPLATES[static_cast<size_t>(kind_)];
  switch (t.payload) {
    case Payload::None:
      out.append(t.text);
      return;
    case Payload::Text:
    case Payload::Json:
      fill(out, t.text, text_, {});
      return;
    case Payload::TwoTexts:
      fill(out, t.text, text_, text2_);
      return;
    case Payload::TwoNumbers:
      fill(out, t.text, fmt::format_int(n1_).str(), fmt::format_int(n2_).str());
      return;
  }
}

std::string ApdpError::message() const {
  std::string out;
  append_message(out);
  return out;
}

}  // namespace fh::apdp
