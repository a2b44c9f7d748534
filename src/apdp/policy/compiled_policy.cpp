// Compiling a policy at load time.
#include "apdp/policy/compiled_policy.h"

#include <algorithm>

#include "apdp/policy/messages.h"
#include "apdp/policy/preselection.h"
#include "common/json_object_writer.h"

namespace fh::apdp {


ScopeMatch ScopeMatch::classify(const std::vector<std::string>& refs) {
  ScopeMatch m;
  if (refs.empty()) return m;
  m.always = false;
  for (const std::string& ref : refs) {
    std::string_view r = ref;
    if (r.find('.') != std::string_view::npos || r.find(" in ") != std::string_view::npos) {
      m.always = true;
      m.ids.clear();
      return m;
    }
    const size_t sep = r.find("::");
    if (sep == std::string_view::npos) continue;
    const std::string_view type = r.substr(0, sep);
    const std::string_view rest = r.substr(sep + 2);
    if (rest.find("::") != std::string_view::npos) continue;  // three or more pieces
    if (type != "User" && type != "Group" && type != "Role") continue;
    m.ids.emplace_back(trim_quotes(rest));
  }
  return m;
}

Result<std::shared_ptr<const CompiledPolicy>> CompiledPolicy::compile(Policy record) {
  auto parsed = cedar::parse_policy(record.id, record.code);
  if (!parsed) return unexpected(msg::policy_syntax(parsed.error().to_string()));
  auto profile = PolicyProfile::analyze(record, **parsed);
  if (!profile) return unexpected(std::move(profile).error());

  auto c = std::make_shared<CompiledPolicy>();
  c->parsed = std::move(*parsed);
  c->principal = ScopeMatch::classify(profile->principal_refs);
  c->action = ScopeMatch::classify(profile->action_refs);
  c->resource = ScopeMatch::classify(profile->resource_refs);
  c->context_free = profile->is_forbid || profile->context_attributes.empty();
  c->selects_everything = c->principal.always && c->action.always && c->resource.always && c->context_free;

  // The details entry, left open: each request writes its own members after the head and closes it.
  common::json::ObjectWriter entry(c->text);
  entry.string("policy_id", record.id);
  c->id_json_size = static_cast<uint32_t>(c->text.size() - PreparedText::ID_JSON_AT);
  entry.string("policy_name", record.name);
  c->head_size = static_cast<uint32_t>(c->text.size());
  if (profile->enforcement_effect) entry.string("enforcement_effect", as_str(*profile->enforcement_effect));
  c->effect_size = static_cast<uint32_t>(c->text.size() - c->head_size);
  if (profile->obligations) entry.value("obligations", profile->obligations->to_json());
  entry.leave_open();
  c->profile = std::move(*profile);
  c->record = std::move(record);
  c->effect_declared = c->profile.enforcement_effect;
  if (c->profile.obligations) c->obligations_declared = &*c->profile.obligations;
  c->id_text = c->record.id;
  return std::shared_ptr<const CompiledPolicy>(std::move(c));
}

PreparedText CompiledPolicy::prepared() const {
  return {text.data(), head_size, effect_size, id_json_size, static_cast<uint32_t>(text.size()), effect_declared,
          obligations_declared};
}

bool CompiledPolicy::selects(std::string_view principal_value, std::string_view action_value,
                             std::string_view resource_value, const common::json::Value& context) const {
  return LoadedPolicies::Selectable::of(this, id_text).selects(principal_value, action_value, resource_value, context);
}

LoadedPolicies::Selectable LoadedPolicies::Selectable::of(const CompiledPolicy* p, std::string_view id) {
  if (!p) return {nullptr, id, nullptr, {}, std::nullopt, false, true, true, {}};
  return {p,
          id,
          p->obligations_declared,
          p->profile.context_attributes,
          p->effect_declared,
          p->selects_everything,
          p->context_free,
          p->principal.always && p->action.always && p->resource.always,
          p->prepared()};
}

bool LoadedPolicies::Selectable::selects(std::string_view principal_value, std::string_view action_value,
                                         std::string_view resource_value, const common::json::Value& context) const {
  if (selects_everything) return true;
  if (!scopes_always && !policy->scopes_match(principal_value, action_value, resource_value)) return false;
  if (context_free) return true;
  if (!context.is_object()) return false;
  const auto& obj = context.as_object();
  return std::all_of(context_attributes.begin(), context_attributes.end(),
                     [&](const std::string& name) { return obj.contains(name); });
}

const CompiledPolicy* LoadedPolicies::find(std::string_view id) const {
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : it->second.get();
}

void LoadedPolicies::insert(std::shared_ptr<const CompiledPolicy> entry) {
  const auto placed = order.insert(entry.get()).first;
  try {
    by_id.emplace(entry->id(), std::move(entry));
  } catch (...) {
    order.erase(placed);
    throw;
  }
  flat_stale_ = true;
}

void LoadedPolicies::unload(std::string_view id) {
  set.remove(id);
  erase(id);
}

void LoadedPolicies::erase(std::string_view id) {
  auto it = by_id.find(id);
  if (it == by_id.end()) return;
  order.erase(it->second.get());
  by_id.erase(it);
  flat_stale_ = true;
}

void LoadedPolicies::refresh() const {
  flat_.assign(order.begin(), order.end());
  selection_.clear();
  selection_.reserve(flat_.size());
  size_t total = 0;
  for (const CompiledPolicy* p : flat_) {
    selection_.push_back(Selectable::of(p, p->id_text));
    total += p->text.size();
  }
  // A new block, not a rewrite: requests still writing entries that point into the old one keep
  // it alive.
  auto texts = std::make_shared<std::string>();
  texts->reserve(total);
  for (const Selectable& s : selection_) texts->append(s.text.whole());
  size_t at = 0;
  for (Selectable& s : selection_) {
    s.text.data = texts->data() + at;
    at += s.text.size;
  }
  texts_ = std::move(texts);
  flat_stale_ = false;
}

const std::vector<const CompiledPolicy*>& LoadedPolicies::in_order() const {
  if (flat_stale_) refresh();
  return flat_;
}

const std::shared_ptr<const std::string>& LoadedPolicies::texts() const {
  if (flat_stale_) refresh();
  return texts_;
}

const std::vector<LoadedPolicies::Selectable>& LoadedPolicies::selection() const {
  if (flat_stale_) refresh();
  return selection_;
}

}  // namespace fh::apdp
