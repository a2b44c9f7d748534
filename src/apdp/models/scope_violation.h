// Violation records shared by the strict-subset validator, the request-in-scope check and the
// scope-violation lineage payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fh::apdp {

// What a violation is about. Numbers are stable: lineage payloads carry them.
enum class AttenuationViolationKind : uint8_t {
  AllowedTools = 0,
  AllowedResources = 1,
  AllowedIntents = 2,
  MaxDepth = 3,
  TimeBudget = 4,
  CrossTenant = 5,
};

// "AllowedTools", ...: the text listed under "violations" in attenuate_scope results.
std::string_view display_name(AttenuationViolationKind kind);
// "allowed_tools", ...: the text written where a kind appears in a JSON record.
std::string_view as_str(AttenuationViolationKind kind);

enum class ScopeReasonCode : uint8_t {
  DelegationDepthExceeded = 0,
  UnsatisfiableScope = 1,
};

// "DELEGATION_DEPTH_EXCEEDED" or "UNSATISFIABLE_SCOPE".
std::string_view as_str(ScopeReasonCode code);

inline constexpr size_t MAX_SCOPE_MESSAGE_BYTES = 512;

// A failed scope check. `kinds` is never empty in records built by this subsystem, and
// `message` never exceeds MAX_SCOPE_MESSAGE_BYTES.
struct ScopeViolation {
  std::vector<AttenuationViolationKind> kinds;
  std::string message;
  std::optional<ScopeReasonCode> reason_code;

  // The only constructor: a message longer than MAX_SCOPE_MESSAGE_BYTES is cut to its longest
  // prefix that fits and ends on a UTF-8 character boundary (no marker is added).
  static ScopeViolation make(std::vector<AttenuationViolationKind> kinds, std::string message,
                             std::optional<ScopeReasonCode> reason_code = std::nullopt);

  friend bool operator==(const ScopeViolation&, const ScopeViolation&) = default;
};

// Writes `text` in double quotes the way scope messages show user-supplied entries: a double
// quote and a backslash get a backslash; tab, carriage return, line feed and NUL become \t, \r,
// \n and \0; other control, non-printable and combining (grapheme-extending) characters become
// \u{hex}; everything else is copied. Invalid UTF-8 bytes are shown as \u{fffd}.
std::string quote_entry(std::string_view text);

// Joins messages with "; ".
std::string join_messages(const std::vector<std::string>& messages);

}  // namespace fh::apdp
