// Strict-subset validation of a sub-agent's requested scope against its parent's granted scope,
// and resolution of the child's own granted scope. Pure and synchronous: no state, no lock, the
// clock reading comes from the caller. Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "apdp/models/scope.h"
#include "apdp/models/scope_violation.h"
#include "common/result.h"
#include "common/time.h"

namespace fh::apdp {

// At most this many missing entries are quoted in a check's message.
inline constexpr size_t MISSING_EXAMPLE_LIMIT = 3;

// What the validator is given besides the requested scope.
struct ParentContext {
  std::string parent_handle_id;  // becomes the child's parent_run_handle_id
  GrantedScope parent_scope;     // with its canonical deadline
  std::string parent_tenant;
  std::string child_tenant;
  uint64_t tenant_threshold_seconds = UINT64_MAX;  // UINT64_MAX: no ceiling
  common::UtcDateTime now;
};

// Why a resolved child scope could never be used.
struct UnsatisfiableScope {
  struct ZeroTimeBudget {
    uint32_t requested = 0;
    uint32_t parent = 0;
    uint64_t tenant_threshold = 0;
  };
  struct ParentAtDeadline {
    std::optional<common::UtcDateTime> deadline;
  };
  std::variant<ZeroTimeBudget, ParentAtDeadline> reason;

  // The case's own sentence, e.g. "the resolved time_budget_seconds is 0 — ...".
  std::string inner_text() const;
  // "unsatisfiable scope: {inner}. Every call it makes, ..." — the operator-facing text.
  std::string full_text() const;
};

enum class RuleSeverity : uint8_t { Blocking, Advisory };

// A rule over a resolved child scope. Blocking findings refuse the spawn; advisory ones are
// computed but never change the result.
struct ScopeRule {
  std::string_view field;
  bool (*fires)(const GrantedScope& resolved, const common::UtcDateTime& now);
  std::string (*explain)(const GrantedScope& resolved, const ParentContext& ctx,
                         const RequestedScope& requested);
  AttenuationViolationKind kind;
  RuleSeverity severity;
};

extern const std::array<ScopeRule, 2> GRANTED_SCOPE_RULES;

using ValidationResult = common::Expected<GrantedScope, ScopeViolation>;

// Checks tools, resources, intents, depth and time budget (in that order, collecting every
// failure), then resolves the child scope: the smallest of the three time budgets, a deadline
// bounded by the parent's, depth + 1 (saturating) and the parent's handle id. A resolved scope that
// can never be used (zero budget, parent already at its deadline) is refused too.
//
// A child tenant that differs from the parent's is refused with kind CrossTenant, after the five
// checks.
//
// An empty requested allowed_resources or allowed_intents is refused when the parent's list
// restricts (is non-empty and holds no "*"): the request-in-scope check reads an empty list of
// those as unrestricted, so accepting it would let a child widen its authority by asking for less.
ValidationResult validate_strict_subset(const ParentContext& ctx, const RequestedScope& requested);

}  // namespace fh::apdp
