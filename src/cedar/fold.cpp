#include "cedar/fold.h"

#include <algorithm>

#include "cedar/evaluator.h"
#include "cedar/extensions.h"

namespace fh::cedar::detail {

namespace {

// Folds `e`, whose operands are already folded, into a literal where it can.
void fold_node(Expr& e) {
  for (const auto& k : e.kids) {
    if (k->kind != ExprKind::Lit) return;
  }
  Value folded;
  if (e.kind == ExprKind::SetLit) {
    std::vector<Value> elems;
    for (const auto& k : e.kids) elems.push_back(k->lit);
    folded = Value::set(std::move(elems));
  } else if (e.kind == ExprKind::RecordLit) {
    std::vector<std::pair<std::string, Value>> entries;
    for (size_t i = 0; i < e.kids.size(); ++i) entries.emplace_back(e.names[i], e.kids[i]->lit);
    folded = Value::record(std::move(entries));
  } else if (e.kind == ExprKind::Call && !all_extensions().info(e.builtin).is_method &&
             e.kids.size() == 1 && e.kids[0]->lit.is_string()) {
    auto v = all_extensions().construct(e.builtin, e.kids[0]->lit.as_string());
    if (!v) return;
    folded = std::move(v).value();
  } else if (e.kind == ExprKind::Call && e.builtin != Builtin::HasTag && e.builtin != Builtin::GetTag) {
    // The other methods are pure functions of their operands, so a call on literals is
    // evaluated once here.
    static const Request no_request;
    static const Entities no_entities;
    Evaluator ev(no_request, no_entities);
    if (!ev.eval(e, folded)) return;
  } else {
    return;
  }
  e.kind = ExprKind::Lit;
  e.lit = std::move(folded);
  e.kids.clear();
  e.names.clear();
  e.height = 1;
}

}  // namespace

// Post-order, operands left to right: the order in which the parser built the nodes. The parser
// bounds the tree's height, and so this recursion.
void fold_constants(Expr& e) {
  uint16_t h = 0;
  for (auto& k : e.kids) {
    fold_constants(*k);
    h = std::max(h, k->height);
  }
  e.height = static_cast<uint16_t>(h + 1);
  if (e.kind == ExprKind::SetLit || e.kind == ExprKind::RecordLit || e.kind == ExprKind::Call) {
    fold_node(e);
  }
}

void fold_constants(PolicyAst& ast) {
  for (auto& c : ast.conditions) fold_constants(*c.body);
}

}  // namespace fh::cedar::detail
