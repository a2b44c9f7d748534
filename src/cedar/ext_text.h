#pragma once

#include <string>
#include <string_view>

// Text helpers shared by the extension-type parsers (decimal, ipaddr, datetime).
namespace fh::cedar::detail {

// The offending text as shown in a message: quoted, at most 64 bytes cut between characters,
// quotes and backslashes escaped, other non-printable bytes as \xNN; "..." after the closing
// quote when cut short.
std::string shown(std::string_view text);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace fh::cedar::detail
