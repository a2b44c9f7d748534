#include "apdp/policy/text_scan.h"

#include "common/text.h"

namespace fh::apdp::detail {

std::vector<std::string_view> white_space_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    // Policy text is mostly ASCII, where a byte is its own character.
    const auto byte = static_cast<unsigned char>(text[i]);
    bool space = false;
    size_t len = 1;
    if (byte < 0x80) {
      space = byte == ' ' || (byte >= '\t' && byte <= '\r');
    } else {
      const auto ch = common::decode_utf8(text, i);
      space = ch.valid && common::is_unicode_whitespace(ch.cp);
      len = ch.len;
    }
    if (space) {
      if (start != std::string_view::npos) {
        out.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string_view trim_white_space(std::string_view text) { return common::trim_ws(text); }

}  // namespace fh::apdp::detail
