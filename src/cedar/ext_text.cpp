#include "cedar/ext_text.h"

#include <fmt/format.h>

#include "common/text.h"

namespace fh::cedar::detail {

std::string shown(std::string_view text) {
  constexpr size_t LIMIT = 64;
  // Cut between characters, so that the excerpt shows no half of one.
  const std::string_view head = common::truncate_utf8(text, LIMIT);
  std::string out = "\"";
  for (unsigned char c : head) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += head.size() < text.size() ? "\"..." : "\"";
  return out;
}

}  // namespace fh::cedar::detail
