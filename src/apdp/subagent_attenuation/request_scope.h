// The per-request check of a sub-agent's request against the granted scope of its live run
// handle. Pure and synchronous; the caller passes a copy of the scope, so no registry lock is held.
#pragma once

#include <optional>
#include <string_view>

#include "apdp/models/scope.h"
#include "apdp/models/scope_violation.h"
#include "common/time.h"

namespace fh::apdp {

// Resource entity types whose requests are model turns or conversation access, not tool calls.
inline constexpr std::string_view MODEL_TURN_TYPES[] = {"Conversation", "Model"};

// Returns no value when the request is in scope, else a violation listing every failed check
// (tools, resources, intents, deadline, in that order). No list entry acts as a wildcard here.
// An empty allowed_tools denies every request except model turns; an empty allowed_resources or
// allowed_intents restricts nothing; a scope without a deadline fails every request.
std::optional<ScopeViolation> check_request_in_scope(const GrantedScope& scope,
                                                     const common::UtcDateTime& now,
                                                     std::string_view action,
                                                     std::string_view resource,
                                                     std::optional<std::string_view> objective,
                                                     std::optional<std::string_view> category);

}  // namespace fh::apdp
