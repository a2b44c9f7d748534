// User resolution: the principal attributes Cedar sees beside the context, from the agent record
// that agent resolution found or from the user the request's server-side tenant names.
#include "apdp/authz/user_resolution.h"

#include "apdp/authz/authz_service.h"
#include "apdp/authz/principal.h"
#include "apdp/authz/window_gate.h"
#include "common/scratch.h"
#include "common/text.h"

namespace fh::apdp {

namespace {

using common::json::Object;
using common::json::Value;

constexpr std::string_view USER_PREFIX = "User::\"";

std::optional<std::string_view> user_id_of_principal(std::string_view principal) {
  if (principal.size() < USER_PREFIX.size() + 1 || !principal.starts_with(USER_PREFIX) || !principal.ends_with('"')) {
    return std::nullopt;
  }
  return principal.substr(USER_PREFIX.size(), principal.size() - USER_PREFIX.size() - 1);
}

common::json::Array texts(const std::vector<std::string>& list) {
  return common::json::Array(list.begin(), list.end());
}

void write_agent_facts(Object& attrs, const Agent& agent) {
  attrs.push_back("agent_name", agent.name);
  if (agent.provider) attrs.push_back("provider", *agent.provider);
  if (agent.model) attrs.push_back("model", *agent.model);
  attrs.push_back("trust_level", agent.trust_level);
  attrs.push_back("trust_state", std::string(as_str(agent.trust_state)));
  if (agent.owner) attrs.push_back("owner", *agent.owner);
  if (agent.max_tokens) attrs.push_back("max_tokens", *agent.max_tokens);
  attrs.push_back("capabilities", texts(agent.capabilities));
  attrs.push_back("allowed_tools", texts(agent.allowed_tools));
}

// Whether a user that only the lookup by id found belongs to the request's tenant.
bool user_in_tenant(const User& user, std::string_view tenant) {
  if (!user.tenant_id) return false;
  if (common::trim_ws(*user.tenant_id) == common::trim_ws(tenant)) return true;
  auto own = resolve_tenant_id(*user.tenant_id);
  if (!own) return false;
  auto asked = resolve_tenant_id(tenant);
  return asked && *own == *asked;
}

}  // namespace

std::optional<std::optional<User>> UserLookupCache::get(const Key& key, common::Duration now) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end() || !(now < it->second.expires)) return std::nullopt;
  return it->second.user;
}

void UserLookupCache::put(Key key, std::optional<User> user, common::Duration now) {
  if (key.first.size() + key.second.size() > common::KEEP_SCRATCH_BYTES) return;
  const common::Duration ttl = user ? USER_FOUND_TTL : USER_MISSING_TTL;
  const common::Duration expires = now.checked_add(ttl).value_or(now);
  std::lock_guard lock(mu_);
  auto [it, inserted] = map_.insert_or_assign(key, Entry{expires, std::move(user)});
  if (inserted) order_.push_back(std::move(key));
  while (map_.size() > USER_CACHE_CAPACITY && !order_.empty()) {
    map_.erase(order_.front());
    order_.pop_front();
  }
}

size_t UserLookupCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

rt::Task<Result<std::optional<User>>> AuthzService::fetch_user(std::string id, std::string tenant) {
  auto in_tenant = co_await stores_.users->get_in_tenant(id, tenant);
  if (!in_tenant) co_return unexpected(std::move(in_tenant).error());
  if (*in_tenant) co_return std::move(*in_tenant);
  auto by_id = co_await stores_.users->get(std::move(id));
  if (!by_id) co_return unexpected(std::move(by_id).error());
  if (*by_id && user_in_tenant(**by_id, tenant)) co_return std::move(*by_id);
  co_return std::optional<User>();
}

bool user_lookup_applies(const AuthorizationRequest& request, const AgentResolution& agent) {
  return agent.kind == AgentResolution::Kind::NotAgent && request.tenant &&
         user_id_of_principal(request.principal).has_value();
}

Value principal_attributes(const AuthorizationRequest& request, const AgentResolution& agent,
                           const GovernanceState& governance, const Value& enriched_context,
                           const std::optional<User>& user) {
  Object attrs;
  if (const Value* authority = enriched_context.find("authority_class")) attrs.push_back("authority_class", *authority);
  std::optional<std::string> tenant = request.tenant;
  if (!tenant && governance.kind == GovernanceState::Kind::Established) tenant = governance.tenant_id.to_string();
  if (user) {
    if (user->email) attrs.push_back("email", *user->email);
    if (user->department) attrs.push_back("department", *user->department);
  } else if (agent.kind == AgentResolution::Kind::Found) {
    write_agent_facts(attrs, *agent.agent);
    if (!tenant && agent.agent->tenant_id) tenant = agent.agent->tenant_id;
  }
  if (tenant) attrs.push_back("tenant_id", std::move(*tenant));
  return Value(std::move(attrs));
}

rt::Task<Value> AuthzService::resolve_user(const AuthorizationRequest& request, const AgentResolution& agent,
                                           const GovernanceState& governance, const Value& enriched_context) {
  std::optional<User> user;
  if (user_lookup_applies(request, agent)) {
    UserLookupCache::Key key(*request.tenant, std::string(*user_id_of_principal(request.principal)));
    auto cached = user_cache_.get(key, monotonic_clock_->now());
    if (cached) {
      user = std::move(*cached);
    } else if (auto fetched = co_await fetch_user(key.second, key.first)) {
      user = *fetched;
      user_cache_.put(std::move(key), std::move(*fetched), monotonic_clock_->now());
    } else {
      // A failing store counts as no such user and is not cached.
      (void)user_store_warn_gate().check("user_store");
    }
  }
  co_return principal_attributes(request, agent, governance, enriched_context, user);
}

}  // namespace fh::apdp
