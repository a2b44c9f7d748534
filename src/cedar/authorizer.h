// Requests and the authorizer.
#pragma once

#include <string>
#include <vector>

#include "cedar/decision.h"
#include "cedar/entities.h"
#include "cedar/policy.h"
#include "cedar/schema.h"
#include "cedar/value.h"
#include "cedar/error.h"
#include "common/result.h"

namespace fh::cedar {

struct Request {
  EntityUid principal;
  EntityUid action;
  EntityUid resource;
  Context context;
};

// Optional request validation: the action is declared and applies to the principal's and the
// resource's types, and the context conforms to the action's context type. Fails with an Error
// of kind Request.
common::Expected<void, Error> validate_request(const Request& request, const Schema& schema);

// The text of an evaluation error, kept in parts and joined only when read: it may quote entity
// ids and strings of the request, which are unbounded, and one request may fail in every policy.
// Entity parts are written in policy-text form, string parts as they are (bytes that are not
// UTF-8 as \xNN).
class ErrorText {
 public:
  ErrorText() = default;
  ErrorText(std::string text) : parts_{Value(std::move(text))} {}
  ErrorText(const char* text) : parts_{Value(text)} {}
  ErrorText(std::vector<Value> parts) : parts_(std::move(parts)) {}
  std::string str() const;

 private:
  std::vector<Value> parts_;
};

struct EvaluationError {
  std::string policy_id;
  ErrorText text;
  std::string message() const { return text.str(); }
};

struct AuthorizationResult {
  Decision decision = Decision::Deny;
  // Allow: ids of the satisfied permits; Deny by a forbid: ids of the satisfied forbids; default
  // Deny: empty. Sorted in byte order.
  std::vector<std::string> determining;
  // One entry per policy whose evaluation failed, in the set's order. Those policies are skipped.
  std::vector<EvaluationError> errors;
};

// Evaluates every policy of the set against the request. Allow iff some permit is satisfied and
// no forbid is. Never fails; thread-safe for concurrent calls on shared inputs.
AuthorizationResult is_authorized(const Request& request, const PolicySet& policies,
                                  const Entities& entities);

}  // namespace fh::cedar
