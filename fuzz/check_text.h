// The fuzzers' check on every error text they provoke: whatever the input, a message is valid
// UTF-8 (a message that cuts a character in half cannot reach a caller that decodes it).
#pragma once

#include <string_view>

#include "common/text.h"

inline void check_text(std::string_view message) {
  if (!fh::common::is_valid_utf8(message)) __builtin_trap();
}
