#include "apdp/policy/preselection.h"

#include "apdp/policy/compiled_policy.h"

namespace fh::apdp {

std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::pair<std::string_view, std::string_view> split_entity_ref(std::string_view reference,
                                                             std::string_view default_type) {
  size_t sep = reference.find("::");
  if (sep == std::string_view::npos) return {default_type, reference};
  return {reference.substr(0, sep), trim_quotes(reference.substr(sep + 2))};
}

bool matches_scope_refs(std::string_view value, const std::vector<std::string>& refs) {
  return ScopeMatch::classify(refs).matches(value);
}

}  // namespace fh::apdp
