// The evaluator: walks compiled policies against one request. Internal to the layer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cedar/ast.h"
#include "cedar/authorizer.h"

namespace fh::cedar::detail {

// Per-request scratch state. Not thread-safe; make one per request (cheap: no allocation).
//
// Values produced by eval() may refer to the request's uids, the entity collection and the
// policy's literals, so they must not outlive any of these.
class Evaluator {
 public:
  enum class Outcome : uint8_t { Satisfied, NotSatisfied, Error };

  Evaluator(const Request& request, const Entities& entities);
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  Outcome evaluate(const PolicyAst& policy);
  // The message of the last Error outcome.
  std::string error() const { return error_.str(); }
  const ErrorText& error_text() const { return error_; }

  // Evaluates one expression; on false the message is in error().
  bool eval(const Expr& e, Value& out);

 private:
  // One of the request's entities, with its entry in the collection looked up once, when first
  // needed: most scopes compare uids or types only.
  struct Var {
    Value value;
    mutable const Entity* entity = nullptr;
    mutable const std::vector<EntityUid>* ancestors = nullptr;  // nullptr when the entity is absent
    mutable bool looked_up = false;
    // A copy of the uid that an error text can keep, made at most once per request.
    mutable std::optional<Value> owned;
  };

  // Room for a value computed on the way; constructed only when needed.
  using Scratch = std::optional<Value>;

  // `var` with its entry looked up.
  const Var& looked_up(const Var& var) const;
  bool fail(ErrorText message);
  // `v` (an entity) as a value that owns its uid: the variables only point at the request's
  // uids, which an error text may outlive.
  Value owned(const Value& v);
  bool type_error(const char* what, const Value& got);
  // The value of e without copying where it already lives somewhere that outlasts the call
  // (literals, variables, attributes and tags of stored entities and of lent records);
  // otherwise e is evaluated into scratch. nullptr on error.
  const Value* ref(const Expr& e, Scratch& scratch);
  bool eval_bool(const Expr& e, bool& out);
  bool eval_long(const Expr& e, int64_t& out);
  bool in_entity(const EntityUid& e, const EntityUid& target) const;
  bool var_in(const Var& var, const EntityUid& target) const;
  bool scope_matches(const ScopeConstraint& c, const Var& var) const;
  bool in_op(const Value& lhs, const Value& rhs, bool& out);
  // The attribute `name` of a record or entity; nullptr on error.
  const Value* get_attr(const Value& v, const std::string& name);
  bool compare_op(ExprKind k, const Value& a, const Value& b, bool& out);
  bool call(const Expr& e, Value& out);
  // Entity lookup with the request's entities looked up once per request.
  const Entity* find_entity(const EntityUid& uid) const;
  const Var* var_of(const EntityUid& uid) const;

  const Entities& entities_;
  Var principal_;
  Var action_;
  Var resource_;
  const Context& context_;
  ErrorText error_;
};

}  // namespace fh::cedar::detail
