#include "apdp/authz/policy_engine.h"

#include "apdp/authz/authz_service.h"
#include "apdp/subagent_attenuation/attenuate_scope.h"
#include "common/json_reader.h"
#include "common/scratch.h"
#include "common/stack.h"
#include "runtime/runtime.h"

#include <optional>

namespace fh::apdp {

namespace {

MethodError runtime_error(std::string prefix, const ApdpError& e) {
  return {MethodError::Type::RuntimeError, std::move(prefix) + e.message()};
}
MethodError value_error(std::string prefix, std::string_view message) {
  return {MethodError::Type::ValueError, std::move(prefix) + std::string(message)};
}

// A thread that already drives a runtime cannot block on another: the task it waits for could
// never be resumed. The internal failure such a call reports instead of blocking, if any.
std::optional<MethodError> nested_block() {
  if (rt::Runtime::current() == nullptr) return std::nullopt;
  return MethodError{
      MethodError::Type::Panic,
      "Cannot start a runtime from within a runtime. This happens because a function attempted "
      "to block the current thread while the thread is being used to drive asynchronous tasks."};
}

}  // namespace

// Every operation runs with_call_stack: the readers, the parser and the evaluator recurse with the
// nesting of their input, deeper than a small thread's stack allows at their limits.

PolicyEngine::PolicyEngine(std::unique_ptr<rt::Runtime> runtime, std::shared_ptr<AuthzService> service)
    : runtime_(std::move(runtime)), service_(std::move(service)) {}

PolicyEngine::~PolicyEngine() {
  service_.reset();  // the service first, then the runtime that drove it
  runtime_.reset();
}

MethodResult<std::unique_ptr<PolicyEngine>> PolicyEngine::create() {
  return common::with_call_stack([&]() -> MethodResult<std::unique_ptr<PolicyEngine>> {
    auto runtime = std::make_unique<rt::Runtime>();
    if (auto nested = nested_block()) return common::unexpected(std::move(*nested));
    auto built = runtime->block_on(AuthzService::create());
    if (!built) return common::unexpected(runtime_error("engine init: ", built.error()));
    return std::unique_ptr<PolicyEngine>(new PolicyEngine(std::move(runtime), std::move(*built)));
  });
}

void PolicyEngine::begin_call(size_t input_bytes) {
  if (trim_due_) {
    trim_due_ = false;
    common::return_freed_memory();
  }
  release_answer();
  large_call_ = input_bytes > common::KEEP_SCRATCH_BYTES;
}

MethodResult<std::string_view> PolicyEngine::authorize(std::string_view request_json) {
  return common::with_call_stack([&]() -> MethodResult<std::string_view> {
    begin_call(request_json.size());
    auto request = AuthorizationRequest::deserialize(request_json);
    if (!request) return common::unexpected(value_error("invalid request JSON: ", request.error().message()));
    if (auto nested = nested_block()) return common::unexpected(std::move(*nested));
    auto done = runtime_->block_on(service_->authorize_into(std::move(*request), answer_));
    if (!done) return common::unexpected(runtime_error("authorize failed: ", done.error()));
    return std::string_view(answer_);
  });
}

void PolicyEngine::release_large_call() {
  common::trim_scratch(answer_);
  drop_spare_context_rows();
  large_call_ = false;
  common::return_freed_memory();
  trim_due_ = true;
}

MethodResult<void> PolicyEngine::add_policy(std::string_view policy_json) {
  return common::with_call_stack([&]() -> MethodResult<void> {
    begin_call(policy_json.size());
    // A load leaves no answer for the caller to copy: a large one's memory is given back as it
    // ends, whether it loaded or failed.
    struct EndCall {
      PolicyEngine& engine;
      ~EndCall() { engine.release_answer(); }
    } end_call{*this};
    auto value = common::json::parse(policy_json);
    if (!value) return common::unexpected(value_error("invalid policy JSON: ", value.error().display()));
    fill_policy_defaults(*value);
    auto policy = Policy::deserialize(*value);
    if (!policy) return common::unexpected(value_error("policy does not match schema: ", policy.error().message()));
    if (auto nested = nested_block()) return common::unexpected(std::move(*nested));
    auto added = runtime_->block_on(service_->add_policy(std::move(*policy)));
    if (!added) return common::unexpected(runtime_error("add_policy failed: ", added.error()));
    return {};
  });
}

MethodResult<std::string> PolicyEngine::attenuate_scope(std::string_view parent_scope_json,
                                                        std::string_view requested_scope_json) {
  return common::with_call_stack([&]() -> MethodResult<std::string> {
    auto result = fh::apdp::attenuate_scope(parent_scope_json, requested_scope_json);
    if (!result) {
      const bool internal = result.error().kind == AttenuateError::Kind::Internal;
      return common::unexpected(MethodError{internal ? MethodError::Type::Panic : MethodError::Type::ValueError,
                                            std::move(result.error().message)});
    }
    return std::move(*result);
  });
}

bool PolicyEngine::ready() const { return service_ != nullptr && service_.use_count() > 0; }

}  // namespace fh::apdp
