// The engine object behind the Python class: it owns the single-threaded runtime and the only
// lasting reference to the authorization service, and turns JSON texts into service calls and
// service results into JSON texts. Nothing here knows about Python; the extension module only
// converts arguments and raises what these operations report.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace fh::rt {
class Runtime;
}

namespace fh::apdp {

class AuthzService;

// A failure that the Python surface raises as the named exception type with `message` as its
// only argument; Panic is an internal failure, raised as the module's panic exception.
struct MethodError {
  enum class Type { ValueError, RuntimeError, Panic };
  Type type;
  std::string message;
};

template <class T>
using MethodResult = common::Expected<T, MethodError>;

class PolicyEngine {
 public:
  // Builds the runtime and the service. Fails with RuntimeError "engine init: {}".
  static MethodResult<std::unique_ptr<PolicyEngine>> create();

  PolicyEngine(const PolicyEngine&) = delete;
  PolicyEngine& operator=(const PolicyEngine&) = delete;
  // Releases the service first, then shuts the runtime down.
  ~PolicyEngine();

  // The decision on one request as compact JSON text, in a buffer of the engine that the next
  // call reuses (so a large answer does not fault in fresh pages every time): valid until then,
  // or until release_answer().
  MethodResult<std::string_view> authorize(std::string_view request_json);
  // Ends a call: after a request larger than common::KEEP_SCRATCH_BYTES, gives back the answer's
  // buffer when it has grown beyond that too, and the free memory the allocator kept from the
  // call; the next call does so once more, for the caller's copy of the answer freed in between.
  // An ordinary request's answer grows only with the loaded policies, and its buffer is kept. A
  // caller done with the answer calls it; the next call does otherwise. add_policy calls it itself.
  void release_answer() {
    // Only a large request leaves more behind than the loaded policies account for: an ordinary
    // request's answer grows with the policies that answer it, and the next one needs as much.
    if (large_call_) release_large_call();
  }
  // Loads one policy record; fills "created_at", "updated_at" and "active" when absent. A large
  // record's memory is given back as the call ends, as for a large request.
  MethodResult<void> add_policy(std::string_view policy_json);
  // Validates a requested sub-agent scope against its parent's; touches no engine state.
  static MethodResult<std::string> attenuate_scope(std::string_view parent_scope_json,
                                                   std::string_view requested_scope_json);
  // True while the object holds its service.
  bool ready() const;

  // For tests of the service through the engine object.
  AuthzService& service() { return *service_; }

 private:
  PolicyEngine(std::unique_ptr<rt::Runtime> runtime, std::shared_ptr<AuthzService> service);

  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<AuthzService> service_;
  std::string answer_;
  // Starts a call: first what the last large call left to its next one, then notes whether this
  // call's input is large.
  void begin_call(size_t input_bytes);
  void release_large_call();

  bool large_call_ = false;  // whether the last call's request was large
  bool trim_due_ = false;    // whether the next call is to give back free memory first
};

// The module's version text.
inline constexpr std::string_view MODULE_VERSION = "0.2.2";

}  // namespace fh::apdp
