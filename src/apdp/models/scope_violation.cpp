#include "apdp/models/scope_violation.h"

#include "common/text.h"

namespace fh::apdp {

std::string_view display_name(AttenuationViolationKind kind) {
  switch (kind) {
    case AttenuationViolationKind::AllowedTools: return "AllowedTools";
    case AttenuationViolationKind::AllowedResources: return "AllowedResources";
    case AttenuationViolationKind::AllowedIntents: return "AllowedIntents";
    case AttenuationViolationKind::MaxDepth: return "MaxDepth";
    case AttenuationViolationKind::TimeBudget: return "TimeBudget";
    case AttenuationViolationKind::CrossTenant: return "CrossTenant";
  }
  return "CrossTenant";
}

std::string_view as_str(AttenuationViolationKind kind) {
  switch (kind) {
    case AttenuationViolationKind::AllowedTools: return "allowed_tools";
    case AttenuationViolationKind::AllowedResources: return "allowed_resources";
    case AttenuationViolationKind::AllowedIntents: return "allowed_intents";
    case AttenuationViolationKind::MaxDepth: return "max_depth";
    case AttenuationViolationKind::TimeBudget: return "time_budget";
    case AttenuationViolationKind::CrossTenant: return "cross_tenant";
  }
  return "cross_tenant";
}

std::string_view as_str(ScopeReasonCode code) {
  switch (code) {
    case ScopeReasonCode::DelegationDepthExceeded: return "DELEGATION_DEPTH_EXCEEDED";
    case ScopeReasonCode::UnsatisfiableScope: return "UNSATISFIABLE_SCOPE";
  }
  return "UNSATISFIABLE_SCOPE";
}

ScopeViolation ScopeViolation::make(std::vector<AttenuationViolationKind> kinds,
                                    std::string message,
                                    std::optional<ScopeReasonCode> reason_code) {
  if (message.size() > MAX_SCOPE_MESSAGE_BYTES) {
    message.resize(common::truncate_utf8(message, MAX_SCOPE_MESSAGE_BYTES).size());
  }
  return ScopeViolation{std::move(kinds), std::move(message), reason_code};
}

std::string quote_entry(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const common::Utf8Char ch = common::decode_utf8(text, i);
    i += ch.len;
    if (!common::append_debug_escape(out, ch.cp)) common::append_utf8(out, ch.cp);
  }
  out.push_back('"');
  return out;
}

std::string join_messages(const std::vector<std::string>& messages) {
  std::string out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += "; ";
    out += messages[i];
  }
  return out;
}

}  // namespace fh::apdp
