// Constant folding: a pass over a freshly parsed tree, run by the parse entry points once the
// whole text has parsed (and by the parser's nesting check on the operands of a node at the
// limit, which the limit measures folded). Internal to the policy-language layer.
#pragma once

#include "cedar/ast.h"

namespace fh::cedar::detail {

// Replaces every literal-only set and record literal, and every extension constructor and method
// applied to literals, with the value it evaluates to, so that evaluation does not rebuild or
// re-parse them; heights are recomputed for the folded tree. A call that fails (a malformed
// constructor argument, a type error) is left in place: it fails when evaluated, like any other.
void fold_constants(PolicyAst& ast);
// The same for one expression tree. Folding a tree again changes nothing.
void fold_constants(Expr& e);

}  // namespace fh::cedar::detail
