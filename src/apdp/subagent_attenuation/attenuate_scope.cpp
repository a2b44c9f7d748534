#include "apdp/subagent_attenuation/attenuate_scope.h"

#include <utility>

#include "common/json.h"
#include "common/json_writer.h"

namespace fh::apdp {

namespace json = common::json;

std::string attenuation_result_json(const ValidationResult& result) {
  json::Object out;
  if (result.has_value()) {
    out.insert_or_replace("decision", json::Value("Allow"));
    out.insert_or_replace("granted_scope", result.value().to_json());
  } else {
    const ScopeViolation& v = result.error();
    out.insert_or_replace("decision", json::Value("Deny"));
    out.insert_or_replace("reason", json::Value(v.message));
    json::Array names;
    names.reserve(v.kinds.size());
    for (auto k : v.kinds) names.emplace_back(display_name(k));
    out.insert_or_replace("violations", json::Value(std::move(names)));
  }
  return json::to_string(json::Value(std::move(out)));
}

AttenuateResult attenuate_scope(std::string_view parent_scope_json,
                                std::string_view requested_scope_json, common::UtcDateTime now) {
  auto parent = GrantedScope::deserialize(parent_scope_json);
  if (!parent) {
    return common::unexpected(AttenuateError{AttenuateError::Kind::InvalidInput,
                                             "invalid parent scope JSON: " + parent.error().message()});
  }
  auto requested = RequestedScope::deserialize(requested_scope_json);
  if (!requested) {
    return common::unexpected(AttenuateError{
        AttenuateError::Kind::InvalidInput, "invalid requested scope JSON: " + requested.error().message()});
  }

  GrantedScope parent_scope = std::move(parent).value();
  if (!parent_scope.deadline) {
    // A 32-bit budget added to any present-day clock fits; only a clock at the far end of the
    // representable range could fail, which is an internal failure rather than a refusal.
    auto canonical = now.checked_add_seconds(parent_scope.time_budget_seconds);
    if (!canonical) {
      return common::unexpected(
          AttenuateError{AttenuateError::Kind::Internal, "canonical deadline is out of range"});
    }
    parent_scope.deadline = *canonical;
  }

  ParentContext ctx;
  ctx.parent_handle_id = parent_scope.parent_run_handle_id.value_or(
      std::string(DEFAULT_PARENT_HANDLE_ID));
  ctx.parent_scope = std::move(parent_scope);
  ctx.parent_tenant = std::string(SINGLE_TENANT_ID);
  ctx.child_tenant = std::string(SINGLE_TENANT_ID);
  ctx.tenant_threshold_seconds = UINT64_MAX;
  ctx.now = now;

  return attenuation_result_json(validate_strict_subset(ctx, requested.value()));
}

AttenuateResult attenuate_scope(std::string_view parent_scope_json,
                                std::string_view requested_scope_json) {
  return attenuate_scope(parent_scope_json, requested_scope_json, common::UtcDateTime::now());
}

}  // namespace fh::apdp
