// Engine construction, policy loading and removal, and the small per-policy lookups.
#include "apdp/policy/cedar_engine.h"

#include <utility>

#include "apdp/policy/builtin_schema.h"
#include "apdp/policy/messages.h"

namespace fh::apdp {

Result<CedarEngine> CedarEngine::create() { return create_with_schema(builtin_schema_json()); }

Result<CedarEngine> CedarEngine::create_with_schema(const common::json::Value& schema_json) {
  const cedar::Extensions& ext = cedar::all_extensions();
  auto schema = cedar::Schema::from_json(schema_json);
  if (!schema) {
    return unexpected(msg::schema_creation(schema.error().text()));
  }
  CedarEngine engine;
  engine.loaded_ = std::make_shared<rt::RwLock<LoadedPolicies>>();
  engine.schema_ = std::make_shared<const cedar::Schema>(std::move(*schema));
  engine.schema_actions_ = std::make_shared<const cedar::Entities>(cedar::Entities::schema_actions(*engine.schema_));
  engine.extensions_ = &ext;
  return engine;
}

rt::Task<Result<void>> CedarEngine::add_policy(Policy policy) {
  auto compiled = CompiledPolicy::compile(std::move(policy));
  if (!compiled) co_return unexpected(std::move(compiled).error());
  std::shared_ptr<const CompiledPolicy> entry = std::move(*compiled);
  auto g = co_await loaded_->write();
  // The set refuses an id it already holds; it is written first so that a refused load changes
  // nothing.
  if (auto added = g->set.add(entry->parsed); !added) co_return unexpected(msg::set_refused(added.error().text()));
  try {
    g->insert(entry);
  } catch (...) {
    g->set.remove(entry->id());  // allocates nothing: the load is undone whole
    throw;
  }
  co_return Result<void>{};
}

bool CedarEngine::unload_now(std::string_view id) {
  auto g = loaded_->try_write();
  if (!g) return false;
  (*g)->unload(id);
  return true;
}

rt::Task<Result<void>> CedarEngine::remove_policy(std::string id) {
  auto g = co_await loaded_->write();
  g->unload(id);
  co_return Result<void>{};
}

rt::Task<std::optional<Obligations>> CedarEngine::policy_obligations(std::string id) {
  auto g = co_await loaded_->read();
  const CompiledPolicy* p = g->find(id);
  if (p == nullptr) co_return std::nullopt;
  co_return p->profile.obligations;
}

rt::Task<std::optional<Policy>> CedarEngine::get_policy(std::string id) {
  auto g = co_await loaded_->read();
  const CompiledPolicy* p = g->find(id);
  if (p == nullptr) co_return std::nullopt;
  co_return p->record;
}

}  // namespace fh::apdp
