// The decision of an authorization, the one type every layer above carries.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace fh::cedar {

enum class Decision : uint8_t { Allow, Deny };

// "Allow" or "Deny"; static storage.
constexpr std::string_view as_str(Decision d) { return d == Decision::Allow ? "Allow" : "Deny"; }
inline std::ostream& operator<<(std::ostream& os, Decision d) { return os << as_str(d); }

}  // namespace fh::cedar
