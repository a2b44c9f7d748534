// The compiled form of a policy: scope constraints and condition trees, built once by the parser
// and walked by the evaluator. Internal to the policy-language layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cedar/extensions.h"
#include "cedar/lexer.h"
#include "cedar/value.h"

namespace fh::cedar::detail {

enum class ExprKind : uint8_t {
  Lit, Var, If, And, Or, Not, Neg, Add, Sub, Mul, Eq, Ne, Lt, Le, Gt, Ge, In,
  Has,       // kids[0] has names[0] . names[1] ... (dotted form walks the path)
  Like,      // kids[0] like pattern
  Is,        // kids[0] is type
  IsIn,      // kids[0] is type in kids[1]
  GetAttr,   // kids[0].names[0] or kids[0]["names[0]"]
  SetLit,    // [kids...]
  RecordLit, // {names[i]: kids[i]}
  Call,      // builtin(kids...) or kids[0].builtin(kids[1..])
};

enum class VarKind : uint8_t { Principal, Action, Resource, Context };

// Policies deeper than this (bracket nesting while parsing, or the height of the built tree)
// are refused at parse time, which also bounds the evaluator's recursion.
inline constexpr int MAX_NESTING = 128;

// Fields in the order evaluation reads them, so that visiting a node mostly touches its first
// cache line.
struct Expr {
  ExprKind kind = ExprKind::Lit;
  VarKind var = VarKind::Principal;
  Builtin builtin = Builtin::Decimal;
  uint16_t height = 1;  // 1 for a leaf
  std::vector<std::unique_ptr<Expr>> kids;
  Value lit;
  std::vector<std::string> names;
  std::vector<PatternElem> pattern;
  EntityTypeName type;
};

struct ScopeConstraint {
  enum class Op : uint8_t { Any, Eq, In, Is, IsIn, InList };
  Op op = Op::Any;
  EntityTypeName type;          // Is, IsIn
  std::vector<EntityUid> uids;  // Eq, In, IsIn: one; InList: any number (none matches nothing)
};

struct Condition {
  bool is_when = true;
  std::unique_ptr<Expr> body;
};

struct PolicyAst {
  ScopeConstraint principal;
  ScopeConstraint action;
  ScopeConstraint resource;
  std::vector<Condition> conditions;
};

}  // namespace fh::cedar::detail
