#include "apdp/policy/annotations.h"

#include <algorithm>

#include <fmt/format.h>

#include "apdp/policy/messages.h"
#include "apdp/policy/text_scan.h"
#include "common/first_appearance.h"

namespace fh::apdp {
namespace {

constexpr std::string_view OBLIGATE_PREFIX = "obligate_";
constexpr std::string_view EXPECT_REDACT = "a comma-separated list with at least one non-empty field name";
constexpr std::string_view EXPECT_MAX_ITEMS = "a decimal integer in 1..=4294967295 (ASCII digits only)";
constexpr std::string_view EXPECT_LOG_VALUES = "exactly `true` or `false`";
constexpr std::string_view EXPECT_NAME = "a non-empty obligation name after `obligate_`";

const std::string* find_annotation(const AnnotationList& annotations, std::string_view name) {
  // The list is sorted by name.
  auto it = std::lower_bound(annotations.begin(), annotations.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  if (it != annotations.end() && it->first == name) return &it->second;
  return nullptr;
}

MalformedObligation malformed(std::string_view annotation, std::string_view value, std::string_view expected) {
  return {std::string(annotation), std::string(value), std::string(expected)};
}

}  // namespace

std::string MalformedObligation::to_string() const {
  return fmt::format("malformed @{}(\"{}\"): expected {}", annotation, value, expected);
}

std::optional<std::vector<std::string>> parse_comma_list(std::string_view text) {
  common::FirstAppearance out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        detail::trim_white_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.add(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out.strings();
}

ObligationParse<std::vector<std::string>> parse_obligate_redact(std::string_view value) {
  auto list = parse_comma_list(value);
  if (!list) return malformed("obligate_redact", value, EXPECT_REDACT);
  return std::move(*list);
}

ObligationParse<uint32_t> parse_obligate_max_items(std::string_view value) {
  std::string_view t = detail::trim_white_space(value);
  bool digits_only = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits_only) {
    uint64_t n = 0;
    bool overflow = false;
    for (char c : t) {
      n = n * 10 + static_cast<uint64_t>(c - '0');
      if (n > 4294967295ull) {
        overflow = true;
        break;
      }
    }
    if (!overflow && n != 0) return static_cast<uint32_t>(n);
  }
  return malformed("obligate_max_items", value, EXPECT_MAX_ITEMS);
}

ObligationParse<bool> parse_obligate_log_values(std::string_view value) {
  std::string_view t = detail::trim_white_space(value);
  if (t == "true") return true;
  if (t == "false") return false;
  return malformed("obligate_log_values", value, EXPECT_LOG_VALUES);
}

std::optional<EnforcementEffect> read_enforcement_effect(const AnnotationList& annotations) {
  const std::string* v = find_annotation(annotations, "enforcement_effect");
  if (!v) return std::nullopt;
  return parse_enforcement_effect(*v);
}

AttenuationSpec read_attenuation(const AnnotationList& annotations, std::optional<EnforcementEffect> effect) {
  if (effect != EnforcementEffect::Attenuate) return AttenuationSpec::none();
  if (const std::string* v = find_annotation(annotations, "attenuate_allow_tools")) {
    auto list = parse_comma_list(*v);
    return list ? AttenuationSpec::allow_tools(std::move(*list)) : AttenuationSpec::none();
  }
  if (const std::string* v = find_annotation(annotations, "attenuate_drop_tools")) {
    auto list = parse_comma_list(*v);
    return list ? AttenuationSpec::drop_tools(std::move(*list)) : AttenuationSpec::none();
  }
  if (const std::string* v = find_annotation(annotations, "attenuate_to")) {
    return *v == "read_only" ? AttenuationSpec::allow_tools({}) : AttenuationSpec::none();
  }
  return AttenuationSpec::none();
}

Result<std::optional<Obligations>> read_obligations(const AnnotationList& annotations, std::string_view policy_id,
                                                    bool is_forbid) {
  Obligations working;
  bool seen = false;
  auto refuse = [&](const MalformedObligation& m) {
    return unexpected(msg::malformed_obligation(policy_id, m.to_string()));
  };
  for (const auto& [name, value] : annotations) {
    if (!std::string_view(name).starts_with(OBLIGATE_PREFIX)) continue;
    seen = true;
    if (name == "obligate_redact") {
      auto r = parse_obligate_redact(value);
      if (auto* m = std::get_if<MalformedObligation>(&r)) return refuse(*m);
      working.redact = std::get<0>(std::move(r));
    } else if (name == "obligate_max_items") {
      auto r = parse_obligate_max_items(value);
      if (auto* m = std::get_if<MalformedObligation>(&r)) return refuse(*m);
      working.max_items = std::get<0>(r);
    } else if (name == "obligate_log_values") {
      auto r = parse_obligate_log_values(value);
      if (auto* m = std::get_if<MalformedObligation>(&r)) return refuse(*m);
      working.log_values = std::get<0>(r);
    } else if (name.size() == OBLIGATE_PREFIX.size()) {
      return refuse(malformed(OBLIGATE_PREFIX, value, EXPECT_NAME));
    } else {
      working.extra[name.substr(OBLIGATE_PREFIX.size())] = std::string(detail::trim_white_space(value));
    }
  }
  if (!seen) return std::optional<Obligations>{};
  if (is_forbid) {
    return unexpected(msg::obligation_on_forbid(policy_id));
  }
  return std::optional<Obligations>{std::move(working)};
}

}  // namespace fh::apdp
