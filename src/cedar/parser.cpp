// Recursive-descent parser for policy text. Produces the compiled tree of ast.h.
//
// Decisions on points the language leaves open:
// - `-` directly before an integer literal folds into the literal, so -9223372036854775808 is
//   accepted; an integer literal outside the signed 64-bit range is a parse error.
// - More than four stacked prefix operators (`!` / `-`) is a parse error.
// - `if` is accepted only where a whole expression stands (condition body, parentheses, list and
//   record elements, arguments, if-branches); `a && if ...` is a parse error.
// - Unknown functions and methods, a method called as a function and the reverse, and a wrong
//   argument count for the set and tag methods are parse errors. A wrong argument count for an
//   extension function or method is an evaluation error.
// - Block comments do not exist: `/*` is a parse error.
// - A duplicate annotation name on one policy, and a duplicate key in a record literal, are parse
//   errors.
// - Templates (slots ?principal / ?resource) are refused: only static policies are accepted.
#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "cedar/ast.h"
#include "cedar/extensions.h"
#include "cedar/fold.h"
#include "cedar/lexer.h"
#include "cedar/policy.h"
#include "common/first_appearance.h"
#include "common/stack.h"
#include "common/text.h"

namespace fh::cedar {

namespace {

using detail::Condition;
using detail::Expr;
using detail::ExprKind;
using detail::MAX_NESTING;
using detail::PolicyAst;
using detail::ScopeConstraint;
using detail::VarKind;
using ExprPtr = std::unique_ptr<Expr>;

// Thrown only inside this file and caught at the entry points: the parser unwinds on the first
// error, with the message and the offset where it was found.
struct Failure {
  // Carries a message that is ready to show the user.
  std::string message;
  // A byte offset into the whole policy text, converted to a line and column only when the parse
  // fails.
  size_t offset;
};

// Counts one run of `!` or of `-`; a minus that folds into an integer literal still counts toward
// it.
constexpr int MAX_PREFIX_OPS = 4;
// 65536 tokens: the most that the constructor reserves up front, whatever the length of the text.
constexpr size_t MAX_RESERVED_TOKENS = size_t{1} << 16;

// One policy as parsed, before constant folding seals it into a Policy.
struct ParsedPolicy {
  std::string id;
  Effect effect;
  std::vector<std::pair<std::string, std::string>> annotations;
  // Shared because the sealed Policy receives this same tree once folding has run on it.
  std::shared_ptr<PolicyAst> ast;
};

// Folding runs here, after the whole policy has parsed, and its result becomes immutable once it
// is wrapped in a const Policy.
std::shared_ptr<const Policy> fold_and_seal(ParsedPolicy p) {
  detail::fold_constants(*p.ast);
  return std::make_shared<const Policy>(std::move(p.id), p.effect, std::move(p.annotations),
                                        std::move(p.ast));
}

class Parser {
 public:
  // The whole text is tokenized before parsing begins, so the first lexer error aborts the parse
  // at once, and toks_ always ends with exactly one End token.
  explicit Parser(std::string_view text) : text_(text) {
    Lexer lexer(text);
    // Dense policy text runs about a token per four bytes: one allocation serves the usual text
    // (growing it by doubling left the parse of a large text at the mercy of the allocator's
    // trimming); the cap keeps a huge literal from reserving in proportion to its size.
    toks_.reserve(std::min<size_t>(text.size() / 4, MAX_RESERVED_TOKENS) + 2);
    while (true) {
      Token t = lexer.next();
      if (t.kind == Tok::Error) throw Failure{std::string(t.text), t.offset};
      toks_.push_back(t);
      if (t.kind == Tok::End) break;
    }
  }

  // Also true for text that holds only whitespace and comments.
  bool at_end() const { return peek().kind == Tok::End; }
  size_t offset() const { return peek().offset; }

  // Parses one policy: annotations, effect, the three-part scope, then any number of when/unless
  // conditions and the closing `;`. The tree it returns is not folded yet.
  ParsedPolicy policy(std::string id) {
    // Annotations, sorted by name once all are read.
    std::vector<std::pair<std::string, std::string>> annotations;
    // add returns false for a name already seen, which lets the duplicate check report the second
    // occurrence.
    common::FirstAppearance names;
    while (peek().kind == Tok::At) {
      next();
      const Token& name = expect(Tok::Ident, "an annotation name after `@`");
      std::string value;
      if (peek().kind == Tok::LParen) {
        next();
        value = string_literal(expect(Tok::Str, "a string as annotation value"));
        expect(Tok::RParen, "`)` after the annotation value");
      }
      // The error points at the second occurrence of the name.
      if (!names.add(name.text)) throw Failure{fmt::format("duplicate annotation `@{}`", name.text), name.offset};
      annotations.emplace_back(std::string(name.text), std::move(value));
    }
    // Names are unique at this point, so sorting by name alone gives one fixed order.
    std::sort(annotations.begin(), annotations.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const Token& eff = peek();
    Effect effect;
    if (is_ident(eff, "permit")) {
      effect = Effect::Permit;
    } else if (is_ident(eff, "forbid")) {
      effect = Effect::Forbid;
    } else {
      throw Failure{"expected `permit` or `forbid`", eff.offset};
    }
    next();
    auto ast = std::make_shared<PolicyAst>();
    expect(Tok::LParen, "`(` after the effect");
    ast->principal = scope_element("principal");
    expect(Tok::Comma, "`,` after the principal constraint");
    ast->action = scope_element("action");
    expect(Tok::Comma, "`,` after the action constraint");
    ast->resource = scope_element("resource");
    // One trailing comma after the resource constraint is accepted.
    if (peek().kind == Tok::Comma) next();
    expect(Tok::RParen, "`)` after the scope");
    // Conditions are kept in source order; a policy without any is valid.
    while (is_ident(peek(), "when") || is_ident(peek(), "unless")) {
      Condition c;
      c.is_when = is_ident(peek(), "when");
      next();
      expect(Tok::LBrace, "`{` to open the condition");
      c.body = expr();
      expect(Tok::RBrace, "`}` to close the condition");
      ast->conditions.push_back(std::move(c));
    }
    // Anything other than `;` here is reported at the token that was found.
    if (peek().kind != Tok::Semi) {
      throw Failure{"expected `when`, `unless` or `;` after the scope", peek().offset};
    }
    next();
    return ParsedPolicy{std::move(id), effect, std::move(annotations), std::move(ast)};
  }

 private:
  // Lookahead past the end returns the final End token, so callers may look ahead any distance
  // without a bounds check.
  const Token& peek(size_t ahead = 0) const {
    size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  // Never moves past End, so a parse that runs off the end keeps seeing End and fails on it.
  const Token& next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  static bool is_ident(const Token& t, std::string_view name) {
    return t.kind == Tok::Ident && t.text == name;
  }
  // Returns the matched token; the reference stays valid because toks_ is never resized once the
  // constructor finishes.
  const Token& expect(Tok kind, const char* what) {
    if (peek().kind != kind) throw Failure{fmt::format("expected {}", what), peek().offset};
    return next();
  }

  // Decodes a Str token's body; a bad escape is reported where it stands in the whole text. For
  // example, a token at offset 10 with an error at body offset 3 reports offset 14.
  std::string string_literal(const Token& t) {
    auto s = unescape_string(t.text);
    // The body starts one byte after the token's opening quote.
    if (!s) throw Failure{s.error().message, t.offset + 1 + s.error().offset};
    return std::move(s).value();
  }

  // ident { "::" ident }, stopping before a "::" that is followed by a string. Reserved words
  // are refused as components.
  std::string path() {
    const Token& first = expect(Tok::Ident, "an identifier");
    check_not_reserved(first);
    std::string out(first.text);
    // Stops before `::` followed by a string, so for NS::User::"alice" the path is "NS::User" and
    // entity_uid reads "alice" itself.
    while (peek().kind == Tok::ColonColon && peek(1).kind == Tok::Ident) {
      next();
      const Token& part = next();
      check_not_reserved(part);
      out += "::";
      out += part.text;
    }
    return out;
  }

  void check_not_reserved(const Token& t) {
    if (is_reserved_word(t.text)) {
      throw Failure{fmt::format("`{}` is a reserved word and cannot be used here", t.text), t.offset};
    }
  }

  EntityUid entity_uid() {
    std::string type = path();
    // A bare type name without a `::"id"` part is refused here.
    if (peek().kind != Tok::ColonColon || peek(1).kind != Tok::Str) {
      throw Failure{"expected an entity reference such as Type::\"id\"", peek().offset};
    }
    next();
    std::string id = string_literal(next());
    return EntityUid{EntityTypeName(std::move(type)), std::move(id)};
  }

  void refuse_slot() {
    if (peek().kind == Tok::Question) {
      throw Failure{"templates are not supported: slots such as ?principal and ?resource cannot be used",
                    peek().offset};
    }
  }

  // An entity reference of the scope: the action's must be of an action type (`Action` or
  // `NS::Action`).
  EntityUid scope_uid(std::string_view var) {
    const size_t at = peek().offset;
    EntityUid uid = entity_uid();
    // Only the last path component is checked, so both Action::"view" and NS::Action::"view" pass.
    if (var == "action" && uid.type.basename() != "Action") {
      throw Failure{fmt::format("expected an entity reference of type `Action` for the action, found {}",
                                uid.to_string()),
                    at};
    }
    return uid;
  }

  // With no operator after the variable, the returned constraint keeps its defaults and the scope
  // element is left unconstrained.
  ScopeConstraint scope_element(std::string_view var) {
    const Token& v = peek();
    if (!is_ident(v, var)) throw Failure{fmt::format("expected `{}`", var), v.offset};
    next();
    ScopeConstraint c;
    const Token& op = peek();
    if (op.kind == Tok::Eq) {
      next();
      refuse_slot();
      c.op = ScopeConstraint::Op::Eq;
      c.uids.push_back(scope_uid(var));
    } else if (is_ident(op, "in")) {
      next();
      refuse_slot();
      // A list is allowed only after `action in`; principal and resource accept only a single
      // entity.
      if (peek().kind == Tok::LBracket) {
        if (var != "action") {
          throw Failure{fmt::format("`{} in [...]` is not allowed; only the action accepts a list", var),
                        peek().offset};
        }
        next();
        c.op = ScopeConstraint::Op::InList;
        // A trailing comma before `]` is accepted, as is an empty list.
        while (peek().kind != Tok::RBracket) {
          c.uids.push_back(scope_uid(var));
          if (peek().kind != Tok::Comma) break;
          next();
        }
        // An empty list is valid text; the policy then matches no request.
        expect(Tok::RBracket, "`]` to close the action list");
      } else {
        c.op = ScopeConstraint::Op::In;
        c.uids.push_back(scope_uid(var));
      }
    } else if (is_ident(op, "is")) {
      if (var == "action") throw Failure{"`is` cannot constrain the action", op.offset};
      next();
      refuse_slot();
      c.type = EntityTypeName(path());
      c.op = ScopeConstraint::Op::Is;
      // `is T in E` becomes one IsIn constraint that holds both the type and the entity.
      if (is_ident(peek(), "in")) {
        next();
        refuse_slot();
        c.op = ScopeConstraint::Op::IsIn;
        c.uids.push_back(scope_uid(var));
      } else if (peek().kind == Tok::Eq) {
        // `is` is refused when followed by `==`, rather than leaving the `==` to fail as
        // unexpected text.
        throw Failure{"`is` cannot be combined with `==`", peek().offset};
      }
    }
    return c;
  }

  // --- expressions ---

  struct DepthGuard {
    // Counts active expr() calls, not tree height: the error fires before the recursion goes any
    // deeper.
    explicit DepthGuard(Parser& p) : p(p) {
      if (++p.depth_ > MAX_NESTING) {
        throw Failure{fmt::format("expression nested too deeply (limit {})", MAX_NESTING),
                      p.peek().offset};
      }
    }
    // Runs on every exit, including while a Failure unwinds, so the count always matches the open
    // calls.
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };

  // Every node is built here, so its height is 1 plus its tallest operand: a leaf is 1 and
  // Not(Lit) is 2.
  ExprPtr make(ExprKind kind, size_t offset, std::vector<ExprPtr> kids = {}) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    uint16_t h = 0;
    for (const auto& k : kids) h = std::max(h, k->height);
    if (h + 1 > MAX_NESTING) {
      // The limit holds for the tree as evaluated, after folding: fold the operands now (the pass
      // after the parse finds them folded) and measure again.
      h = 0;
      for (const auto& k : kids) {
        detail::fold_constants(*k);
        h = std::max(h, k->height);
      }
      if (h + 1 > MAX_NESTING) {
        throw Failure{fmt::format("expression nested too deeply (limit {})", MAX_NESTING), offset};
      }
    }
    // A height that passed the check is at most MAX_NESTING, so the narrowing cast cannot wrap.
    e->height = static_cast<uint16_t>(h + 1);
    e->kids = std::move(kids);
    return e;
  }

  template <class... K>
  ExprPtr make2(ExprKind kind, size_t offset, K&&... kids) {
    std::vector<ExprPtr> v;
    (v.push_back(std::forward<K>(kids)), ...);
    return make(kind, offset, std::move(v));
  }

  // `if` is recognised only at the start of a whole expression, and each of its three parts is
  // itself a whole expression, so nested ifs and their branches need no parentheses.
  ExprPtr expr() {
    DepthGuard guard(*this);
    if (is_ident(peek(), "if")) {
      size_t off = next().offset;
      ExprPtr c = expr();
      if (!is_ident(peek(), "then")) throw Failure{"expected `then`", peek().offset};
      next();
      ExprPtr t = expr();
      if (!is_ident(peek(), "else")) throw Failure{"expected `else`", peek().offset};
      next();
      ExprPtr f = expr();
      return make2(ExprKind::If, off, std::move(c), std::move(t), std::move(f));
    }
    return or_expr();
  }

  // `a || b || c` becomes a single Or node with three operands rather than a chain of nested
  // pairs, which keeps the tree's height down.
  ExprPtr or_expr() {
    size_t off = peek().offset;
    ExprPtr first = and_expr();
    // A lone operand comes back unwrapped, so no single-element Or node is ever built.
    if (peek().kind != Tok::Or) return first;
    std::vector<ExprPtr> kids;
    kids.push_back(std::move(first));
    while (peek().kind == Tok::Or) {
      next();
      kids.push_back(and_expr());
    }
    // The node's offset is where its first operand begins.
    return make(ExprKind::Or, off, std::move(kids));
  }

  ExprPtr and_expr() {
    size_t off = peek().offset;
    ExprPtr first = relation();
    if (peek().kind != Tok::And) return first;
    std::vector<ExprPtr> kids;
    kids.push_back(std::move(first));
    while (peek().kind == Tok::And) {
      next();
      kids.push_back(relation());
    }
    return make(ExprKind::And, off, std::move(kids));
  }

  // in, has, like and is are identifiers to the lexer, so they are recognised here by their text.
  bool at_relation_operator() const {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Eq: case Tok::Ne: case Tok::Lt: case Tok::Le: case Tok::Gt: case Tok::Ge:
        return true;
      case Tok::Ident:
        return t.text == "in" || t.text == "has" || t.text == "like" || t.text == "is";
      default:
        return false;
    }
  }

  // Accepts at most one relational operator; its right side is parsed at the additive level.
  ExprPtr relation() {
    ExprPtr lhs = add_expr();
    if (!at_relation_operator()) return lhs;
    const Token& op = next();
    ExprPtr result;
    // Parses the right operand only when the lambda is called, so lhs is moved in exactly once.
    auto binary = [&](ExprKind k) { return make2(k, op.offset, std::move(lhs), add_expr()); };
    switch (op.kind) {
      case Tok::Eq: result = binary(ExprKind::Eq); break;
      case Tok::Ne: result = binary(ExprKind::Ne); break;
      case Tok::Lt: result = binary(ExprKind::Lt); break;
      case Tok::Le: result = binary(ExprKind::Le); break;
      case Tok::Gt: result = binary(ExprKind::Gt); break;
      case Tok::Ge: result = binary(ExprKind::Ge); break;
      default:
        if (op.text == "in") {
          result = binary(ExprKind::In);
        } else if (op.text == "has") {
          result = make2(ExprKind::Has, op.offset, std::move(lhs));
          // A string gives one attribute name; identifiers may form a dotted path, so `has a.b`
          // stores the names "a" and "b".
          if (peek().kind == Tok::Str) {
            result->names.push_back(string_literal(next()));
          } else {
            const Token& name = expect(Tok::Ident, "an attribute name or string after `has`");
            check_not_reserved(name);
            result->names.emplace_back(name.text);
            while (peek().kind == Tok::Dot) {
              next();
              const Token& seg = expect(Tok::Ident, "an attribute name after `.`");
              check_not_reserved(seg);
              result->names.emplace_back(seg.text);
            }
          }
        } else if (op.text == "like") {
          const Token& pat = peek();
          if (pat.kind != Tok::Str) throw Failure{"expected a string pattern after `like`", pat.offset};
          next();
          // The pattern is decoded now, at parse time, and stored on the node; its error offset
          // adds 1 for the opening quote.
          auto p = unescape_pattern(pat.text);
          if (!p) throw Failure{p.error().message, pat.offset + 1 + p.error().offset};
          result = make2(ExprKind::Like, op.offset, std::move(lhs));
          result->pattern = std::move(p).value();
        } else {  // is
          EntityTypeName type(path());
          // `x is T in e` is a single IsIn node whose offset is that of `in`.
          if (is_ident(peek(), "in")) {
            size_t in_off = next().offset;
            result = make2(ExprKind::IsIn, in_off, std::move(lhs), add_expr());
          } else {
            result = make2(ExprKind::Is, op.offset, std::move(lhs));
          }
          result->type = std::move(type);
        }
    }
    // For example `a < b < c` stops here, at the second `<`.
    if (at_relation_operator()) {
      throw Failure{"relational operators cannot be chained; use parentheses", peek().offset};
    }
    return result;
  }

  // Left-associative: `a - b - c` becomes Sub(Sub(a, b), c).
  ExprPtr add_expr() {
    ExprPtr lhs = mul_expr();
    while (peek().kind == Tok::Plus || peek().kind == Tok::Minus) {
      const Token& op = next();
      lhs = make2(op.kind == Tok::Plus ? ExprKind::Add : ExprKind::Sub, op.offset, std::move(lhs),
                  mul_expr());
    }
    return lhs;
  }

  ExprPtr mul_expr() {
    ExprPtr lhs = unary();
    while (peek().kind == Tok::Star) {
      const Token& op = next();
      lhs = make2(ExprKind::Mul, op.offset, std::move(lhs), unary());
    }
    return lhs;
  }

  // Collects one run of prefix operators, parses the operand, then wraps it from the innermost
  // operator outward. For example `--5` folds the last minus into Lit(-5) and yields Neg(Lit(-5)).
  ExprPtr unary() {
    std::vector<const Token*> ops;
    while (peek().kind == Tok::Not || peek().kind == Tok::Minus) {
      // One run of prefix operators is all `!` or all `-`.
      if (!ops.empty() && peek().kind != ops.front()->kind) {
        throw Failure{"prefix operators `!` and `-` cannot be mixed; use parentheses", peek().offset};
      }
      // Pointers into toks_ stay valid because the vector no longer changes after construction.
      ops.push_back(&next());
      if (ops.size() > MAX_PREFIX_OPS) {
        throw Failure{"at most four prefix operators (`!`, `-`) may be stacked", ops.back()->offset};
      }
    }
    ExprPtr e;
    // Only the minus directly before the digits folds into the literal; member() then runs on that
    // literal, so `-5.foo()` calls the method on -5.
    if (!ops.empty() && ops.back()->kind == Tok::Minus && peek().kind == Tok::Int) {
      const Token* minus = ops.back();
      ops.pop_back();
      e = member(int_literal(next(), true, minus->offset));
    } else {
      e = member(nullptr);
    }
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      e = make2((*it)->kind == Tok::Not ? ExprKind::Not : ExprKind::Neg, (*it)->offset, std::move(e));
    }
    return e;
  }

  // The magnitude limit is 2^63 when negative and 2^63 - 1 otherwise, so 9223372036854775808
  // without a minus is refused.
  ExprPtr int_literal(const Token& t, bool negative, size_t offset) {
    // Accumulate as unsigned so that the magnitude of INT64_MIN fits.
    uint64_t mag = 0;
    auto [ptr, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), mag);
    uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (ec != std::errc() || ptr != t.text.data() + t.text.size() || mag > limit) {
      throw Failure{fmt::format("integer literal `{}{}` does not fit in 64 bits", negative ? "-" : "",
                                t.text),
                    offset};
    }
    // 0 - mag wraps in unsigned arithmetic; for mag = 2^63 the cast gives INT64_MIN.
    int64_t v = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    auto e = make(ExprKind::Lit, offset);
    e->lit = Value(static_cast<long long>(v));
    return e;
  }

  // Accepts an empty list and one trailing comma before the closing token; the count is not
  // checked here.
  std::vector<ExprPtr> arguments(Tok close, const char* what) {
    std::vector<ExprPtr> args;
    while (peek().kind != close) {
      args.push_back(expr());
      if (peek().kind != Tok::Comma) break;
      next();
    }
    expect(close, what);
    return args;
  }

  // Applies `.name`, `.method(...)` and `["key"]` suffixes left to right, each wrapping the
  // expression built so far.
  ExprPtr member(ExprPtr prim) {
    ExprPtr e = prim ? std::move(prim) : primary();
    while (true) {
      if (peek().kind == Tok::Dot) {
        next();
        const Token& name = expect(Tok::Ident, "an attribute or method name after `.`");
        if (peek().kind == Tok::LParen) {
          next();
          const BuiltinInfo* info = all_extensions().method(name.text);
          if (!info) {
            if (all_extensions().function(name.text)) {
              throw Failure{fmt::format("`{}` is a function, not a method", name.text), name.offset};
            }
            throw Failure{fmt::format("`{}` is not a known method", name.text), name.offset};
          }
          std::vector<ExprPtr> kids;
          kids.push_back(std::move(e));
          for (auto& a : arguments(Tok::RParen, "`)` to close the argument list")) kids.push_back(std::move(a));
          // Only these six methods have their argument count checked at parse time; for the
          // extension methods a wrong count is left to evaluation.
          bool set_or_tag = info->id == Builtin::Contains || info->id == Builtin::ContainsAll ||
                            info->id == Builtin::ContainsAny || info->id == Builtin::IsEmpty ||
                            info->id == Builtin::HasTag || info->id == Builtin::GetTag;
          // kids holds the receiver too, hence the - 1.
          if (set_or_tag && kids.size() - 1 != info->arity) {
            throw Failure{fmt::format("`{}` takes {} argument{}", info->name, info->arity,
                                      info->arity == 1 ? "" : "s"),
                          name.offset};
          }
          // The receiver becomes the first operand and the arguments follow it.
          e = make(ExprKind::Call, name.offset, std::move(kids));
          e->builtin = info->id;
        } else {
          // A bare `.name` may not be a reserved word, while `["..."]` accepts any string as the
          // name.
          check_not_reserved(name);
          e = make2(ExprKind::GetAttr, name.offset, std::move(e));
          e->names.emplace_back(name.text);
        }
      } else if (peek().kind == Tok::LBracket) {
        size_t off = next().offset;
        const Token& key = peek();
        if (key.kind != Tok::Str) throw Failure{"expected a string literal inside `[...]`", key.offset};
        next();
        std::string k = string_literal(key);
        expect(Tok::RBracket, "`]` after the attribute name");
        e = make2(ExprKind::GetAttr, off, std::move(e));
        e->names.push_back(std::move(k));
      } else {
        return e;
      }
    }
  }

  // Every bracket, brace, parenthesis and if-branch re-enters expr(), so its guard bounds the
  // recursion of the whole descent.
  ExprPtr primary() {
    // Parentheses return the inner expression with no node of their own, so they add no height.
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Int:
        next();
        return int_literal(t, false, t.offset);
      case Tok::Str: {
        next();
        auto e = make(ExprKind::Lit, t.offset);
        e->lit = Value(string_literal(t));
        return e;
      }
      case Tok::LParen: {
        next();
        ExprPtr e = expr();
        expect(Tok::RParen, "`)`");
        return e;
      }
      case Tok::LBracket: {
        next();
        return make(ExprKind::SetLit, t.offset, arguments(Tok::RBracket, "`,` or `]` in the set literal"));
      }
      case Tok::LBrace: {
        next();
        // keys and kids grow together, so keys[i] names kids[i]: constant folding relies on this
        // pairing.
        std::vector<ExprPtr> kids;
        std::vector<std::string> keys;
        std::set<std::string> seen;
        while (peek().kind != Tok::RBrace) {
          const Token& k = peek();
          std::string key;
          if (k.kind == Tok::Str) {
            key = string_literal(k);
          } else if (k.kind == Tok::Ident) {
            check_not_reserved(k);
            key = std::string(k.text);
          } else {
            throw Failure{"expected a record key (identifier or string)", k.offset};
          }
          next();
          // An ordered set keeps a literal of many keys fast to parse, whatever its keys hash to.
          if (!seen.insert(key).second) {
            throw Failure{fmt::format("duplicate key `{}` in record literal", common::escape_invalid_utf8(key)),
                          k.offset};
          }
          // The check above compares decoded keys, so "a" and a are the same key.
          keys.push_back(std::move(key));
          expect(Tok::Colon, "`:` after the record key");
          kids.push_back(expr());
          if (peek().kind != Tok::Comma) break;
          next();
        }
        expect(Tok::RBrace, "`,` or `}` in the record literal");
        auto e = make(ExprKind::RecordLit, t.offset, std::move(kids));
        e->names = std::move(keys);
        return e;
      }
      // refuse_slot always throws here, because the token is `?`.
      case Tok::Question:
        refuse_slot();
        break;
      case Tok::Ident: {
        // true and false are identifiers to the lexer and become boolean literals here.
        if (t.text == "true" || t.text == "false") {
          next();
          auto e = make(ExprKind::Lit, t.offset);
          e->lit = Value(t.text == "true");
          return e;
        }
        // A variable name followed by `::` or `(` is read as a type path or a function name
        // instead.
        if (peek(1).kind != Tok::ColonColon && peek(1).kind != Tok::LParen) {
          VarKind v;
          bool is_var = true;
          if (t.text == "principal") v = VarKind::Principal;
          else if (t.text == "action") v = VarKind::Action;
          else if (t.text == "resource") v = VarKind::Resource;
          else if (t.text == "context") v = VarKind::Context;
          else is_var = false;
          if (is_var) {
            next();
            auto e = make(ExprKind::Var, t.offset);
            e->var = v;
            return e;
          }
        }
        // expr() consumes an `if` that starts a whole expression, so one reaching this point
        // follows an operator, as in `a && if ...`.
        if (t.text == "if") {
          throw Failure{"`if` must be parenthesized here", t.offset};
        }
        std::string name = path();
        // Type::"id" is an entity literal; it is built as a literal, so folding leaves it alone.
        if (peek().kind == Tok::ColonColon && peek(1).kind == Tok::Str) {
          next();
          std::string id = string_literal(next());
          auto e = make(ExprKind::Lit, t.offset);
          e->lit = Value(EntityUid{EntityTypeName(std::move(name)), std::move(id)});
          return e;
        }
        if (peek().kind == Tok::LParen) {
          next();
          const BuiltinInfo* info = all_extensions().function(name);
          if (!info) {
            if (all_extensions().method(name)) {
              throw Failure{fmt::format("`{}` is a method, not a function", name), t.offset};
            }
            throw Failure{fmt::format("`{}` is not a known function", name), t.offset};
          }
          // The argument count is not checked here; a wrong count fails at evaluation.
          auto e = make(ExprKind::Call, t.offset, arguments(Tok::RParen, "`)` to close the argument list"));
          e->builtin = info->id;
          return e;
        }
        throw Failure{fmt::format("unexpected identifier `{}`", name), t.offset};
      }
      default:
        break;
    }
    // End has empty text, so it gets its own message rather than an empty pair of backquotes.
    if (t.kind == Tok::End) throw Failure{"unexpected end of input", t.offset};
    throw Failure{fmt::format("unexpected `{}`", t.text), t.offset};
  }

  std::string_view text_;
  // Filled once by the constructor; the last element is always the End token.
  std::vector<Token> toks_;
  size_t pos_ = 0;
  // The number of expr() calls now open, kept by DepthGuard.
  int depth_ = 0;
};

// Converts the failure's byte offset into the 1-based line and byte column that the caller sees.
ParseError to_error(std::string_view text, const Failure& f) {
  ParseError e;
  e.message = f.message;
  line_column(text, f.offset, e.line, e.column);
  return e;
}

}  // namespace

// The parser's recursion follows the nesting of the text: both entry points run with the stack
// that the nesting limit allows it to take.
common::Expected<std::shared_ptr<const Policy>, ParseError> parse_policy(std::string_view id,
                                                                         std::string_view text) {
  try {
    // The whole parse, including folding, runs inside with_call_stack, so every Failure it throws
    // reaches the catch below.
    return common::with_call_stack([&] {
      Parser p(text);
      // Empty text, or text with only comments, is reported at the end of the text.
      if (p.at_end()) throw Failure{"expected a policy", text.size()};
      auto policy = p.policy(std::string(id));
      if (!p.at_end()) {
        throw Failure{"expected exactly one policy; unexpected text after `;`", p.offset()};
      }
      return fold_and_seal(std::move(policy));
    });
  } catch (const Failure& f) {
    return common::unexpected(to_error(text, f));
  } catch (const std::bad_alloc&) {
    return common::unexpected(ParseError{"out of memory while parsing", 1, 1});
  }
}

common::Expected<std::vector<std::shared_ptr<const Policy>>, ParseError> parse_policies(
    std::string_view text) {
  try {
    return common::with_call_stack([&] {
      Parser p(text);
      std::vector<std::shared_ptr<const Policy>> out;
      while (!p.at_end()) out.push_back(fold_and_seal(p.policy("policy" + std::to_string(out.size()))));
      return out;
    });
  } catch (const Failure& f) {
    return common::unexpected(to_error(text, f));
  } catch (const std::bad_alloc&) {
    return common::unexpected(ParseError{"out of memory while parsing", 1, 1});
  }
}

}  // namespace fh::cedar
