// The authorization request (read from JSON text) and the response (written as compact JSON).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apdp/models/decision.h"
#include "apdp/models/enums.h"
#include "apdp/models/intent.h"
#include "apdp/models/read_error.h"
#include "common/json.h"
#include "common/json_object_writer.h"
#include "common/time.h"

namespace fh::apdp {

// A further record a verified identity may carry. Nothing in this module fills it; it is copied
// as a whole where the identity is copied.
struct IdentityAttestation {
  std::string kind;
  std::string issuer;
  std::string subject;
  std::string audience;
  common::json::Value claims;
  std::optional<std::string> key_id;
  std::optional<std::string> nonce;
  std::optional<std::string> evidence;

  friend bool operator==(const IdentityAttestation&, const IdentityAttestation&) = default;
};

// The caller's verified identity, as server-side code sets it. Never read from JSON.
struct VerifiedClaims {
  std::optional<std::string> issuer;
  std::string subject;
  std::vector<std::string> entitlements;
  std::vector<std::string> scopes;
  std::optional<std::string> client_id;
  std::optional<IdentityAttestation> attestation;

  friend bool operator==(const VerifiedClaims&, const VerifiedClaims&) = default;
};

struct AuthorizationRequest {
  // Fields with a JSON form, in declaration order (the element order of the array form).
  std::string principal;
  std::string action;
  std::string resource;
  common::json::Value context;                   // null when absent
  std::optional<std::string> request_id;
  common::UtcDateTime timestamp;                 // the reading time when absent
  std::optional<IntentDeclaration> intent;
  std::optional<std::string> execution_id;
  std::optional<std::string> parent_execution_id;
  std::optional<std::string> session_id;
  // Present whenever the key was given, null included; the service refuses such a request.
  std::optional<common::json::Value> enforcement_point;

  // Server-side fields: never read from JSON, absent in every request read from text.
  std::optional<EnforcementPoint> server_enforcement_point;
  std::optional<VerifiedClaims> verified_claims;
  std::optional<std::string> tenant;

  // Reads one request from JSON text. Failures carry the line and column of the failure.
  // `now` is the timestamp of a request that gives none.
  static ReadResult<AuthorizationRequest> deserialize(std::string_view text);
  static ReadResult<AuthorizationRequest> deserialize(std::string_view text, common::UtcDateTime now);

  friend bool operator==(const AuthorizationRequest&, const AuthorizationRequest&) = default;
};

struct IntentValidation {
  bool valid = false;
  bool action_aligned = false;
  bool resource_aligned = false;
  bool capability_matched = false;
  bool expired = false;
  bool requires_approval = false;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  friend bool operator==(const IntentValidation&, const IntentValidation&) = default;
};

struct AuthorizationResponse {
  Decision decision = Decision::Deny;
  std::string reason;
  std::string request_id;
  common::UtcDateTime timestamp;
  common::json::Value details;
  std::optional<std::string> error;                     // written as null when none
  std::optional<IntentValidation> intent_validation;    // key left out when none
  std::optional<std::string> execution_id;              // key left out when none
  // The label of the containment that decided, stated in place of `decision` (see
  // stated_decision), or empty. Static text.
  std::string_view containment_label;

  // Compact JSON text, keys in field order. Never fails.
  std::string to_json() const;
  // The text of to_json with the details written by `write_details(out)` in their place, for
  // writers that produce the details themselves. `details` is not read.
  template <class WriteDetails>
  void write_json(std::string& out, WriteDetails&& write_details) const {
    common::json::ObjectWriter w(out);
    write_members_before_details(w);
    write_details(w.key("details"));
    write_members_after_details(w);
  }
  void write_members_before_details(common::json::ObjectWriter& w) const;
  void write_members_after_details(common::json::ObjectWriter& w) const;

  friend bool operator==(const AuthorizationResponse&, const AuthorizationResponse&) = default;
};

}  // namespace fh::apdp
