// Taking entity references apart and testing a profile's scope references against a request.
// All comparisons are exact, byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fh::apdp {

// `text` without the double quotes at its two ends (every leading and every trailing one).
std::string_view trim_quotes(std::string_view text);

// Splits a reference at its first "::" into (type, id with quotes trimmed). A reference without
// "::" is a bare id: (default_type, the reference unchanged). Both views point into the
// arguments.
std::pair<std::string_view, std::string_view> split_entity_ref(std::string_view reference,
                                                             std::string_view default_type);

// Whether `value` passes a profile's list of scope references: an empty list passes; a reference
// of exactly two "::" pieces whose type is User, Group or Role passes when its trimmed id equals
// `value`; any reference containing "." or " in " passes.
bool matches_scope_refs(std::string_view value, const std::vector<std::string>& refs);

}  // namespace fh::apdp
