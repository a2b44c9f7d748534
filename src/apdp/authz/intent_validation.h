// The intent stage: the governance state of the principal and the validation of its declared
// intent against the service's intent rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apdp/models/intent.h"
#include "apdp/models/request.h"
#include "common/time.h"
#include "common/uuid.h"

namespace fh::apdp {

struct IntentValidator;

// The governance state of the request's principal.
struct GovernanceState {
  enum class Kind : uint8_t { NotApplicable, Established, Unavailable };
  Kind kind = Kind::NotApplicable;
  common::Uuid tenant_id;  // Established only
  common::Uuid agent_id;   // Established only
};

// The entity type of a reference: the text before the first "::", else the whole text.
std::string strip_entity_type(std::string_view reference);

// Validates an intent: expiry (which ends validation), objective, action and resource alignment
// (warnings), justification, approval, parent intent. `now` is read only when the intent expires.
IntentValidation validate_intent(const IntentValidator& rules, const IntentDeclaration& intent,
                                 const AuthorizationRequest& request, const common::UtcDateTime& now);

}  // namespace fh::apdp
