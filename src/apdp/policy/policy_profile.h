// PolicyProfile: what the engine derives from one policy at load time, without evaluating it.
//
// Entity types, scope references, context attribute names and complexity come from plain,
// byte-exact text tests on the policy's Cedar text (comments and string literals included); the
// forbid flag and the annotation-derived fields come from the parsed policy.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apdp/error/result.h"
#include "apdp/models/obligations.h"
#include "apdp/models/policy.h"

namespace fh::cedar {
class Policy;
}

namespace fh::apdp {

// The effect a policy declares through its "enforcement_effect" annotation.
enum class EnforcementEffect : uint8_t {
  Terminate = 0,
  Quarantine = 1,
  SeverSubtree = 2,
  Revoke = 3,
  Escalate = 4,
  RequireApproval = 5,
  Observe = 6,
  Attenuate = 7,
};

// The annotation value that selects the effect ("terminate", "sever_subtree", ...); static storage.
std::string_view as_str(EnforcementEffect e);
// The effect whose annotation value is exactly `text`; nullopt for any other text.
std::optional<EnforcementEffect> parse_enforcement_effect(std::string_view text);
inline std::ostream& operator<<(std::ostream& os, EnforcementEffect e) { return os << as_str(e); }

// The narrowing target of an attenuate policy.
struct AttenuationSpec {
  enum class Kind : uint8_t { AllowTools, DropTools, None };
  Kind kind = Kind::None;
  std::vector<std::string> tools;  // AllowTools: tools kept; DropTools: tools given up

  static AttenuationSpec allow_tools(std::vector<std::string> t) { return {Kind::AllowTools, std::move(t)}; }
  static AttenuationSpec drop_tools(std::vector<std::string> t) { return {Kind::DropTools, std::move(t)}; }
  static AttenuationSpec none() { return {}; }
  bool is_none() const { return kind == Kind::None; }
  friend bool operator==(const AttenuationSpec&, const AttenuationSpec&) = default;
};

struct PolicyProfile {
  AttenuationSpec attenuation;
  std::string policy_id;
  std::vector<std::string> principal_refs;
  std::vector<std::string> action_refs;
  std::vector<std::string> resource_refs;
  std::vector<std::string> context_attributes;
  std::string principal_type;
  std::string action_type;
  std::string resource_type;
  std::optional<Obligations> obligations;
  bool is_forbid = false;
  std::optional<EnforcementEffect> enforcement_effect;
  uint8_t complexity = 1;  // 1..10

  // Derives the profile of `policy`. Its code must parse as one Cedar policy (the loader checks
  // first); a text that does not parse is refused as a policy syntax error all the same.
  // Fails with ApdpError::PolicySyntax on a malformed obligation annotation or an obligation
  // annotation on a forbid. Pure; takes no lock.
  static Result<PolicyProfile> analyze(const Policy& policy);
  // The same, from an already parsed policy (whose annotations and effect are read).
  static Result<PolicyProfile> analyze(const Policy& policy, const cedar::Policy& parsed);
};

// Tokens of `text` (maximal runs without White_Space characters) that contain `scope` directly
// followed by "::", then those that contain it directly followed by ".", each group in text order.
std::vector<std::string> scope_refs(std::string_view text, std::string_view scope);

// For every token beginning with "context.", the characters after its first "." up to its second
// "." or its end, when not empty; in text order.
std::vector<std::string> context_attribute_names(std::string_view text);

// The same two from the text's tokens (detail::white_space_tokens), so that one scan serves all.
std::vector<std::string> scope_refs(std::span<const std::string_view> tokens, std::string_view scope);
std::vector<std::string> context_attribute_names(std::span<const std::string_view> tokens);

// Complexity score 1..10 of a policy text.
uint8_t policy_complexity(std::string_view text);

// The implied principal ("User" when nothing matches) and resource ("Resource") types.
std::string_view implied_principal_type(std::string_view text);
std::string_view implied_resource_type(std::string_view text);

}  // namespace fh::apdp
