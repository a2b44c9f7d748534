#include "apdp/policy/policy_profile.h"

#include <algorithm>
#include <array>
#include <utility>

#include "apdp/policy/annotations.h"
#include "apdp/policy/messages.h"
#include "apdp/policy/text_scan.h"
#include "cedar/policy.h"

namespace fh::apdp {
namespace {

using detail::contains;

constexpr std::array<std::string_view, 8> EFFECT_NAMES = {
    "terminate", "quarantine", "sever_subtree", "revoke", "escalate", "require_approval", "observe", "attenuate"};

struct TypeRule {
  std::string_view reference;  // "User::"
  std::string_view is_test;    // "principal is User"; empty when the row has none
  std::string_view type;
};

constexpr TypeRule PRINCIPAL_RULES[] = {
    {"User::", "principal is User", "User"},          {"Agent::", "principal is Agent", "Agent"},
    {"Service::", "principal is Service", "Service"}, {"Bot::", "principal is Bot", "Bot"},
    {"Group::", "", "Group"},                         {"Role::", "", "Role"},
};

constexpr TypeRule RESOURCE_RULES[] = {
    {"Tool::", "resource is Tool", "Tool"},
    {"API::", "resource is API", "API"},
    {"Model::", "resource is Model", "Model"},
    {"Memory::", "resource is Memory", "Memory"},
    {"Conversation::", "resource is Conversation", "Conversation"},
    {"Prompt::", "resource is Prompt", "Prompt"},
    {"Workflow::", "resource is Workflow", "Workflow"},
    {"Secret::", "resource is Secret", "Secret"},
    {"Webhook::", "resource is Webhook", "Webhook"},
    {"Database::", "resource is Database", "Database"},
    {"File::", "resource is File", "File"},
    {"Document::", "resource is Document", "Document"},
    {"Photo::", "resource is Photo", "Photo"},
    {"Album::", "resource is Album", "Album"},
    {"Connect::", "resource is Connect", "Connect"},
};

template <size_t N>
std::string_view first_matching_type(std::string_view text, const TypeRule (&rules)[N], std::string_view fallback) {
  for (const auto& r : rules) {
    if (contains(text, r.reference) || (!r.is_test.empty() && contains(text, r.is_test))) return r.type;
  }
  return fallback;
}

}  // namespace

std::string_view as_str(EnforcementEffect e) { return EFFECT_NAMES[static_cast<size_t>(e)]; }

std::optional<EnforcementEffect> parse_enforcement_effect(std::string_view text) {
  for (size_t i = 0; i < EFFECT_NAMES.size(); ++i) {
    if (EFFECT_NAMES[i] == text) return static_cast<EnforcementEffect>(i);
  }
  return std::nullopt;
}

std::string_view implied_principal_type(std::string_view text) {
  return first_matching_type(text, PRINCIPAL_RULES, "User");
}

std::string_view implied_resource_type(std::string_view text) {
  return first_matching_type(text, RESOURCE_RULES, "Resource");
}

std::vector<std::string> scope_refs(std::span<const std::string_view> tokens, std::string_view scope) {
  std::string with_colons = std::string(scope) + "::";
  std::string with_dot = std::string(scope) + ".";
  std::vector<std::string> out;
  for (auto t : tokens) {
    if (contains(t, with_colons)) out.emplace_back(t);
  }
  for (auto t : tokens) {
    if (contains(t, with_dot)) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> scope_refs(std::string_view text, std::string_view scope) {
  return scope_refs(detail::white_space_tokens(text), scope);
}

std::vector<std::string> context_attribute_names(std::span<const std::string_view> tokens) {
  std::vector<std::string> out;
  for (auto t : tokens) {
    if (!t.starts_with("context.")) continue;
    std::string_view rest = t.substr(t.find('.') + 1);
    std::string_view name = rest.substr(0, rest.find('.'));
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> context_attribute_names(std::string_view text) {
  return context_attribute_names(detail::white_space_tokens(text));
}

uint8_t policy_complexity(std::string_view text) {
  unsigned score = 1;
  if (contains(text, "&&") || contains(text, "||")) ++score;
  for (std::string_view needle : {"!", "in ", "is ", "context.", "principal.", "resource.", "action."}) {
    if (contains(text, needle)) ++score;
  }
  if (contains(text, ">=") || contains(text, "<=") || contains(text, "==")) ++score;
  if (contains(text, "forbid")) ++score;
  if (std::count(text.begin(), text.end(), '(') >= 3) ++score;
  return static_cast<uint8_t>(std::min(score, 10u));
}

Result<PolicyProfile> PolicyProfile::analyze(const Policy& policy) {
  auto parsed = cedar::parse_policy(policy.id, policy.code);
  if (!parsed) {
    return unexpected(msg::policy_syntax(parsed.error().to_string()));
  }
  return analyze(policy, **parsed);
}

Result<PolicyProfile> PolicyProfile::analyze(const Policy& policy, const cedar::Policy& parsed) {
  std::string_view text = policy.code;
  PolicyProfile p;
  p.principal_type = implied_principal_type(text);
  p.action_type = "Action";
  p.resource_type = implied_resource_type(text);
  const std::vector<std::string_view> tokens = detail::white_space_tokens(text);
  p.principal_refs = scope_refs(tokens, "principal");
  p.action_refs = scope_refs(tokens, "action");
  p.resource_refs = scope_refs(tokens, "resource");

  if (contains(text, "context.time")) p.context_attributes.emplace_back("time");
  if (contains(text, "context.location")) p.context_attributes.emplace_back("location");
  if (contains(text, "context.emergency")) p.context_attributes.emplace_back("emergency");
  for (auto& name : context_attribute_names(tokens)) p.context_attributes.push_back(std::move(name));

  p.complexity = policy_complexity(text);

  const auto& annotations = parsed.annotations();
  p.enforcement_effect = read_enforcement_effect(annotations);
  p.attenuation = read_attenuation(annotations, p.enforcement_effect);
  p.is_forbid = parsed.effect() == cedar::Effect::Forbid;
  auto obligations = read_obligations(annotations, policy.id, p.is_forbid);
  if (!obligations) return unexpected(std::move(obligations).error());
  p.obligations = std::move(*obligations);
  p.policy_id = policy.id;
  return p;
}

}  // namespace fh::apdp
