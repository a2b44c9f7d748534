// The operation behind the Python method attenuate_scope: reads a parent's granted scope and a
// child's requested scope from JSON text, validates the request as a strict subset in a
// single-tenant setting and answers with compact result JSON. Touches no engine state; safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apdp/models/scope.h"
#include "apdp/subagent_attenuation/validator.h"
#include "common/result.h"
#include "common/time.h"

namespace fh::apdp {

// Both tenants of the validation context.
inline constexpr std::string_view SINGLE_TENANT_ID = "larkspur-solotier";
// The parent handle a top-level scope (one without parent_run_handle_id) stands for.
inline constexpr std::string_view DEFAULT_PARENT_HANDLE_ID = "ls-root";

// Why attenuate_scope gave no result.
struct AttenuateError {
  enum class Kind {
    // Unreadable input: "invalid parent scope JSON: {}" / "invalid requested scope JSON: {}"
    // with the reader's message (the requested text is not read when the parent's fails).
    InvalidInput,
    // "canonical deadline is out of range": `now` lies so near the end of the representable
    // range that now + the parent's time budget cannot be represented. An internal failure, not
    // a refusal; no present-day clock reaches it.
    Internal,
  };
  Kind kind;
  std::string message;
};

// The result JSON, or the error. A scope that is refused is a {"decision":"Deny",...} result,
// not an error.
using AttenuateResult = common::Expected<std::string, AttenuateError>;

AttenuateResult attenuate_scope(std::string_view parent_scope_json,
                                std::string_view requested_scope_json);
// The same at a given instant (the clock reading every step uses).
AttenuateResult attenuate_scope(std::string_view parent_scope_json,
                                std::string_view requested_scope_json, common::UtcDateTime now);

// The result object of a validation: {"decision":"Allow","granted_scope":{...}} or
// {"decision":"Deny","reason":...,"violations":[display names]}, written compactly.
std::string attenuation_result_json(const ValidationResult& result);

}  // namespace fh::apdp
