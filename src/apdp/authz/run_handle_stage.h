// The run-handle stage: a sub-agent the registry knows must present a live run handle of its own,
// and its request must stay within the handle's granted scope.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apdp/models/scope_violation.h"
#include "apdp/subagent_attenuation/run_handle.h"
#include "common/json.h"
#include "lineage/event.h"
#include "lineage/publisher.h"

namespace fh::apdp {

struct RunHandleDenial {
  std::string reason;
  std::vector<AttenuationViolationKind> violations;  // a scope violation's kinds, else empty
  bool invalidated = false;
};

// The context's "run_handle_id" when it is a JSON string holding a UUID; anything else counts as
// no handle presented.
std::optional<Uuid> context_run_handle_id(const common::json::Value& context);

// What a request presents and asks, for the membership check.
struct RunHandleRequest {
  std::optional<Uuid> handle_id;
  std::optional<Uuid> principal_agent;
  std::string action;
  std::string resource;
  std::optional<std::string> objective;
  std::optional<std::string> category;
  std::optional<std::string> context_tenant;
  std::string event_execution_id;
};

// The presented handle must be live and held by the principal's agent, and the request within its
// scope; a request outside it invalidates the handle and publishes a scope_violation_observed
// event. None when no handle is presented or the request is in scope. The registry and the
// publisher must outlive the task.
rt::Task<std::optional<RunHandleDenial>> check_run_handle_membership(RunHandleRegistry* registry,
                                                                     RunHandleRequest request,
                                                                     common::UtcDateTime now,
                                                                     lineage::LineagePublisher* publisher);

// The scope_violation_observed event of a request that left the handle's scope.
lineage::LineageEvent scope_violation_event(const RunHandle& handle, RequestedScope attempted,
                                            const ScopeViolation& violation,
                                            const std::optional<std::string>& context_tenant,
                                            std::string event_execution_id);

}  // namespace fh::apdp
