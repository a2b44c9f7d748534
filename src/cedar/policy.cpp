#include "cedar/policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "cedar/ast.h"

namespace fh::cedar {

std::string ParseError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

Policy::Policy(std::string id, Effect effect,
               std::vector<std::pair<std::string, std::string>> annotations,
               std::shared_ptr<const detail::PolicyAst> ast)
    : id_(std::move(id)), effect_(effect), annotations_(std::move(annotations)), ast_(std::move(ast)) {}

std::optional<std::string> Policy::annotation(std::string_view name) const {
  auto it = std::lower_bound(annotations_.begin(), annotations_.end(), name,
                             [](const auto& a, std::string_view n) { return a.first < n; });
  if (it == annotations_.end() || it->first != name) return std::nullopt;
  return it->second;
}

std::shared_ptr<const Policy> Policy::with_id(std::string id) const {
  return std::make_shared<const Policy>(std::move(id), effect_, annotations_, ast_);
}

namespace {

void digest_scope(const detail::ScopeConstraint& c, PolicySet::ScopeDigest& d, size_t role) {
  using Op = detail::ScopeConstraint::Op;
  using Kind = PolicySet::ScopeDigest::Kind;
  if (c.op == Op::Eq) {
    d.kind[role] = Kind::Uid;
    d.hash[role] = EntityUidHash{}(c.uids[0]);
  } else if (c.op == Op::Is || c.op == Op::IsIn) {
    d.kind[role] = Kind::Type;
    d.hash[role] = std::hash<std::string>{}(c.type.str());
  }
}

}  // namespace

common::Expected<void, Error> PolicySet::add(std::shared_ptr<const Policy> policy) {
  if (!policy) return failure(Error::Kind::PolicySet, std::string("null policy"));
  if (index_.count(policy->id())) {
    return failure(Error::Kind::PolicySet, fmt::format("duplicate template or policy id `{}`", policy->id()));
  }
  ScopeDigest digest;
  const detail::PolicyAst& ast = policy->ast();
  digest_scope(ast.principal, digest, 0);
  digest_scope(ast.action, digest, 1);
  digest_scope(ast.resource, digest, 2);
  digest.effect = policy->effect();
  digest.ast = &ast;
  // Room first (growing by doubling): once the index holds the id, nothing can fail.
  if (policies_.size() == policies_.capacity()) policies_.reserve(std::max<size_t>(8, 2 * policies_.size()));
  digests_.reserve(policies_.capacity());
  index_.emplace(policy->id(), policies_.size());
  digests_.push_back(digest);
  policies_.push_back(std::move(policy));
  return {};
}

bool PolicySet::remove(std::string_view id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  size_t pos = it->second;
  index_.erase(it);
  policies_.erase(policies_.begin() + static_cast<std::ptrdiff_t>(pos));
  digests_.erase(digests_.begin() + static_cast<std::ptrdiff_t>(pos));
  for (auto& [k, v] : index_) {
    if (v > pos) --v;
  }
  return true;
}

bool PolicySet::contains(std::string_view id) const { return index_.find(id) != index_.end(); }

std::shared_ptr<const Policy> PolicySet::find(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : policies_[it->second];
}

void PolicySet::for_each(const std::function<void(const Policy&)>& fn) const {
  for (const auto& p : policies_) fn(*p);
}

}  // namespace fh::cedar
