// Evaluation of compiled policies and the authorizer.
//
// Decisions on points the language leaves open:
// - `has` and `hasTag` on an entity that is not in the collection give false; attribute and tag
//   access on it is an error.
// - Conditions are a short-circuit conjunction: the first `when` that is false (or `unless` that is
//   true) ends the policy as not satisfied, and later conditions are not evaluated.
// - Operands are evaluated left to right; the first error ends the policy.
#include <algorithm>

#include <fmt/format.h>

#include "cedar/ast.h"
#include "cedar/authorizer.h"
#include "cedar/evaluator.h"
#include "common/per_thread.h"
#include "common/stack.h"
#include "common/text.h"

namespace fh::cedar {

namespace {

using detail::Expr;
using detail::ExprKind;
using detail::ScopeConstraint;

// The first occurrence of `lit` in `s` at or after `from`, in time linear in the length of `s`
// plus that of `lit`. The library's search compares the literal at every position, which for a
// long literal that almost matches everywhere is quadratic; a short literal keeps it cheap.
size_t find_linear(std::string_view s, std::string_view lit, size_t from) {
  constexpr size_t SHORT_LITERAL = 16;
  if (lit.size() <= SHORT_LITERAL) return s.find(lit, from);
  // Knuth-Morris-Pratt: border[i] is the length of the longest proper border of lit[0..i].
  std::vector<size_t> border(lit.size(), 0);
  for (size_t i = 1, k = 0; i < lit.size(); ++i) {
    while (k > 0 && lit[i] != lit[k]) k = border[k - 1];
    if (lit[i] == lit[k]) ++k;
    border[i] = k;
  }
  for (size_t j = from, k = 0; j < s.size(); ++j) {
    while (k > 0 && s[j] != lit[k]) k = border[k - 1];
    if (s[j] == lit[k] && ++k == lit.size()) return j + 1 - lit.size();
  }
  return std::string_view::npos;
}

// Whole-string match of `s` against literal runs and wildcards. Taking each literal at its first
// occurrence after the previous one is exact when the only wildcard is `*`, and keeps the match
// linear.
bool like_match(std::string_view s, const std::vector<PatternElem>& pat) {
  if (pat.empty()) return s.empty();
  size_t pos = 0;
  size_t i = 0;
  // Leading literal: must be a prefix.
  if (!pat[0].wildcard) {
    const auto& lit = pat[0].literal;
    if (s.substr(0, lit.size()) != lit) return false;
    pos = lit.size();
    i = 1;
    if (pat.size() == 1) return pos == s.size();
  }
  // From here pat[i] is a wildcard. Each later literal is found greedily-left, except the last
  // one, which must be a suffix when the pattern ends with a literal.
  size_t last = pat.size() - 1;
  for (; i <= last; ++i) {
    if (pat[i].wildcard) continue;
    const auto& lit = pat[i].literal;
    if (i == last) {
      if (s.size() < pos + lit.size()) return false;
      return s.substr(s.size() - lit.size()) == lit;
    }
    size_t found = find_linear(s, lit, pos);
    if (found == std::string_view::npos) return false;
    pos = found + lit.size();
  }
  return true;  // ends with a wildcard
}

}  // namespace

namespace detail {

Evaluator::Evaluator(const Request& request, const Entities& entities)
    : entities_(entities),
      principal_{Value::entity_ref(request.principal)},
      action_{Value::entity_ref(request.action)},
      resource_{Value::entity_ref(request.resource)},
      context_(request.context) {}

const Evaluator::Var& Evaluator::looked_up(const Var& var) const {
  if (!var.looked_up) {
    var.entity = entities_.find(var.value.as_entity(), var.ancestors);
    var.looked_up = true;
  }
  return var;
}

const Evaluator::Var* Evaluator::var_of(const EntityUid& uid) const {
  // The variables' values point at the request's own uid objects, so an address test suffices.
  if (&uid == &principal_.value.as_entity()) return &principal_;
  if (&uid == &resource_.value.as_entity()) return &resource_;
  if (&uid == &action_.value.as_entity()) return &action_;
  return nullptr;
}

const Entity* Evaluator::find_entity(const EntityUid& uid) const {
  if (const Var* v = var_of(uid)) return looked_up(*v).entity;
  return entities_.find(uid);
}

bool Evaluator::fail(ErrorText message) {
  error_ = std::move(message);
  return false;
}

Value Evaluator::owned(const Value& v) {
  const Var* var = var_of(v.as_entity());
  if (!var) return v;
  if (!var->owned) var->owned.emplace(var->value.as_entity());
  return *var->owned;
}

bool Evaluator::type_error(const char* what, const Value& got) {
  return fail(fmt::format("type error: {} expected, got {}", what, got.type_name()));
}

const Value* Evaluator::ref(const Expr& e, Scratch& scratch) {
  switch (e.kind) {
    case ExprKind::Lit:
      return &e.lit;
    case ExprKind::Var:
      switch (e.var) {
        case VarKind::Principal: return &principal_.value;
        case VarKind::Action: return &action_.value;
        case VarKind::Resource: return &resource_.value;
        case VarKind::Context: return &context_.value();
      }
      return nullptr;
    case ExprKind::GetAttr: {
      Scratch inner;
      const Value* base = ref(*e.kids[0], inner);
      if (!base) return nullptr;
      const Value* a = get_attr(*base, e.names[0]);
      if (!a || !inner || base != &*inner) return a;
      // The record was built for this access only: keep the attribute beyond it.
      return &scratch.emplace(*a);
    }
    default:
      return eval(e, scratch.emplace()) ? &*scratch : nullptr;
  }
}

bool Evaluator::eval_long(const Expr& e, int64_t& out) {
  switch (e.kind) {
    case ExprKind::Neg: {
      int64_t x;
      if (!eval_long(*e.kids[0], x)) return false;
      if (x == INT64_MIN) return fail(fmt::format("integer overflow: -({})", x));
      out = -x;
      return true;
    }
    case ExprKind::Add:
    case ExprKind::Sub:
    case ExprKind::Mul: {
      int64_t x, y;
      if (!eval_long(*e.kids[0], x) || !eval_long(*e.kids[1], y)) return false;
      bool overflow = e.kind == ExprKind::Add   ? __builtin_add_overflow(x, y, &out)
                      : e.kind == ExprKind::Sub ? __builtin_sub_overflow(x, y, &out)
                                                : __builtin_mul_overflow(x, y, &out);
      if (overflow) {
        const char* op = e.kind == ExprKind::Add ? "+" : e.kind == ExprKind::Sub ? "-" : "*";
        return fail(fmt::format("integer overflow: {} {} {}", x, op, y));
      }
      return true;
    }
    default: {
      Scratch scratch;
      const Value* v = ref(e, scratch);
      if (!v) return false;
      if (!v->is_long()) return type_error("long", *v);
      out = v->as_long();
      return true;
    }
  }
}

bool Evaluator::in_entity(const EntityUid& e, const EntityUid& target) const {
  if (const Var* v = var_of(e)) return var_in(*v, target);
  return e == target || entities_.is_ancestor(e, target);
}

bool Evaluator::var_in(const Var& var, const EntityUid& target) const {
  if (var.value.as_entity() == target) return true;
  const auto* ancestors = looked_up(var).ancestors;
  return ancestors && std::binary_search(ancestors->begin(), ancestors->end(), target);
}

bool Evaluator::scope_matches(const ScopeConstraint& c, const Var& var) const {
  const EntityUid& uid = var.value.as_entity();
  switch (c.op) {
    case ScopeConstraint::Op::Any: return true;
    case ScopeConstraint::Op::Eq: return uid == c.uids[0];
    case ScopeConstraint::Op::In: return var_in(var, c.uids[0]);
    case ScopeConstraint::Op::Is: return uid.type == c.type;
    case ScopeConstraint::Op::IsIn: return uid.type == c.type && var_in(var, c.uids[0]);
    case ScopeConstraint::Op::InList:
      for (const auto& u : c.uids) {
        if (var_in(var, u)) return true;
      }
      return false;
  }
  return false;
}

bool Evaluator::in_op(const Value& lhs, const Value& rhs, bool& out) {
  if (!lhs.is_entity()) return type_error("entity on the left of `in`", lhs);
  const EntityUid& e = lhs.as_entity();
  if (rhs.is_entity()) {
    out = in_entity(e, rhs.as_entity());
    return true;
  }
  if (!rhs.is_set()) return type_error("entity or set of entities on the right of `in`", rhs);
  // Every element is checked, so a non-entity anywhere is an error even after a match.
  bool found = false;
  for (const auto& v : rhs.as_set()) {
    if (!v.is_entity()) return type_error("set of entities on the right of `in`", v);
    if (!found && in_entity(e, v.as_entity())) found = true;
  }
  out = found;
  return true;
}

const Value* Evaluator::get_attr(const Value& v, const std::string& name) {
  if (v.is_record()) {
    const Value* a = v.record_find(name);
    if (!a) fail(fmt::format("record does not have the attribute `{}`", name));
    return a;
  }
  if (v.is_entity()) {
    const Entity* ent = find_entity(v.as_entity());
    if (!ent) {
      fail(std::vector<Value>{"entity `", owned(v), "` does not exist"});
      return nullptr;
    }
    const Value* a = ent->attrs().record_find(name);
    if (!a) fail(std::vector<Value>{"`", owned(v), fmt::format("` does not have the attribute `{}`", name)});
    return a;
  }
  type_error("record or entity", v);
  return nullptr;
}

bool Evaluator::compare_op(ExprKind k, const Value& a, const Value& b, bool& out) {
  int64_t x, y;
  if (a.is_long() && b.is_long()) {
    x = a.as_long();
    y = b.as_long();
  } else if (a.is_extension() && b.is_extension() && a.as_extension().index() == b.as_extension().index() &&
             (std::holds_alternative<DateTime>(a.as_extension()) ||
              std::holds_alternative<Duration>(a.as_extension()))) {
    if (std::holds_alternative<DateTime>(a.as_extension())) {
      x = std::get<DateTime>(a.as_extension()).millis();
      y = std::get<DateTime>(b.as_extension()).millis();
    } else {
      x = std::get<Duration>(a.as_extension()).to_milliseconds();
      y = std::get<Duration>(b.as_extension()).to_milliseconds();
    }
  } else {
    return fail(fmt::format("type error: cannot compare {} with {} (longs, datetimes or durations expected)",
                            a.type_name(), b.type_name()));
  }
  switch (k) {
    case ExprKind::Lt: out = x < y; break;
    case ExprKind::Le: out = x <= y; break;
    case ExprKind::Gt: out = x > y; break;
    default: out = x >= y; break;
  }
  return true;
}

// Boolean-valued expressions are computed here without boxing their result in a Value.
bool Evaluator::eval_bool(const Expr& e, bool& out) {
  switch (e.kind) {
    case ExprKind::If: {
      bool c;
      if (!eval_bool(*e.kids[0], c)) return false;
      return eval_bool(*e.kids[c ? 1 : 2], out);
    }
    case ExprKind::And:
    case ExprKind::Or: {
      bool stop_on = e.kind == ExprKind::Or;
      for (const auto& k : e.kids) {
        bool b;
        if (!eval_bool(*k, b)) return false;
        if (b == stop_on) {
          out = stop_on;
          return true;
        }
      }
      out = !stop_on;
      return true;
    }
    case ExprKind::Not: {
      bool b;
      if (!eval_bool(*e.kids[0], b)) return false;
      out = !b;
      return true;
    }
    case ExprKind::Eq:
    case ExprKind::Ne: {
      Scratch sa, sb;
      const Value* a = ref(*e.kids[0], sa);
      if (!a) return false;
      const Value* b = ref(*e.kids[1], sb);
      if (!b) return false;
      out = (*a == *b) == (e.kind == ExprKind::Eq);
      return true;
    }
    case ExprKind::Lt:
    case ExprKind::Le:
    case ExprKind::Gt:
    case ExprKind::Ge: {
      Scratch sa, sb;
      const Value* a = ref(*e.kids[0], sa);
      if (!a) return false;
      const Value* b = ref(*e.kids[1], sb);
      if (!b) return false;
      return compare_op(e.kind, *a, *b, out);
    }
    case ExprKind::In: {
      Scratch sa, sb;
      const Value* a = ref(*e.kids[0], sa);
      if (!a) return false;
      const Value* b = ref(*e.kids[1], sb);
      if (!b) return false;
      return in_op(*a, *b, out);
    }
    case ExprKind::Has: {
      Scratch scratch;
      const Value* v = ref(*e.kids[0], scratch);
      if (!v) return false;
      for (size_t i = 0; i < e.names.size(); ++i) {
        const Value* found = nullptr;
        if (v->is_record()) {
          found = v->record_find(e.names[i]);
        } else if (v->is_entity()) {
          const Entity* ent = find_entity(v->as_entity());
          found = ent ? ent->attrs().record_find(e.names[i]) : nullptr;
        } else {
          return type_error("record or entity on the left of `has`", *v);
        }
        if (!found) {
          out = false;
          return true;
        }
        // `found` lives inside *v's payload (or the store), which stays alive meanwhile.
        v = found;
      }
      out = true;
      return true;
    }
    case ExprKind::Like: {
      Scratch scratch;
      const Value* v = ref(*e.kids[0], scratch);
      if (!v) return false;
      if (!v->is_string()) return type_error("string on the left of `like`", *v);
      out = like_match(v->as_string(), e.pattern);
      return true;
    }
    case ExprKind::Is:
    case ExprKind::IsIn: {
      Scratch scratch;
      const Value* v = ref(*e.kids[0], scratch);
      if (!v) return false;
      if (!v->is_entity()) return type_error("entity on the left of `is`", *v);
      if (v->as_entity().type != e.type) {
        out = false;
        return true;
      }
      if (e.kind == ExprKind::Is) {
        out = true;
        return true;
      }
      Scratch rs;
      const Value* rhs = ref(*e.kids[1], rs);
      if (!rhs) return false;
      return in_op(*v, *rhs, out);
    }
    default: {
      Scratch scratch;
      const Value* v = ref(e, scratch);
      if (!v) return false;
      if (!v->is_bool()) return type_error("bool", *v);
      out = v->as_bool();
      return true;
    }
  }
}

bool Evaluator::eval(const Expr& e, Value& out) {
  switch (e.kind) {
    case ExprKind::Lit:
    case ExprKind::Var:
    case ExprKind::GetAttr: {
      Scratch scratch;
      const Value* v = ref(e, scratch);
      if (!v) return false;
      out = *v;
      return true;
    }
    case ExprKind::If: {
      bool c;
      if (!eval_bool(*e.kids[0], c)) return false;
      return eval(*e.kids[c ? 1 : 2], out);
    }
    case ExprKind::And: case ExprKind::Or: case ExprKind::Not: case ExprKind::Eq: case ExprKind::Ne:
    case ExprKind::Lt: case ExprKind::Le: case ExprKind::Gt: case ExprKind::Ge: case ExprKind::In:
    case ExprKind::Has: case ExprKind::Like: case ExprKind::Is: case ExprKind::IsIn: {
      bool b;
      if (!eval_bool(e, b)) return false;
      out = b;
      return true;
    }
    case ExprKind::Neg:
    case ExprKind::Add:
    case ExprKind::Sub:
    case ExprKind::Mul: {
      int64_t r;
      if (!eval_long(e, r)) return false;
      out = Value(static_cast<long long>(r));
      return true;
    }
    case ExprKind::SetLit: {
      std::vector<Value> elems(e.kids.size());
      for (size_t i = 0; i < e.kids.size(); ++i) {
        if (!eval(*e.kids[i], elems[i])) return false;
      }
      out = Value::set(std::move(elems));
      return true;
    }
    case ExprKind::RecordLit: {
      std::vector<std::pair<std::string, Value>> entries(e.kids.size());
      for (size_t i = 0; i < e.kids.size(); ++i) {
        entries[i].first = e.names[i];
        if (!eval(*e.kids[i], entries[i].second)) return false;
      }
      out = Value::record(std::move(entries));
      return true;
    }
    case ExprKind::Call:
      return call(e, out);
  }
  return fail("unknown expression");
}

bool Evaluator::call(const Expr& e, Value& out) {
  // Arguments (receiver first for methods), evaluated left to right. Most calls have at most two.
  static const Value absent;
  Scratch scratch[2];
  const Value* argp[2] = {&absent, &absent};
  size_t n = e.kids.size();
  const BuiltinInfo* info = &all_extensions().info(e.builtin);
  size_t expected = info->arity + (info->is_method ? 1 : 0);
  for (size_t i = 0; i < n; ++i) {
    if (i < 2) {
      argp[i] = ref(*e.kids[i], scratch[i]);
      if (!argp[i]) return false;
    } else {
      Value ignored;
      if (!eval(*e.kids[i], ignored)) return false;
    }
  }
  if (n != expected) {
    return fail(fmt::format("wrong number of arguments to `{}`: expected {}, got {}", info->name,
                            info->arity, info->is_method ? n - 1 : n));
  }
  const Value& recv = *argp[0];
  const Value& arg = *argp[1];
  auto ext_of = [](const Value& v, size_t index) {
    return v.is_extension() && v.as_extension().index() == index;
  };
  auto need = [&](const Value& v, size_t index, const char* what) {
    if (ext_of(v, index)) return true;
    return type_error(what, v);
  };
  switch (e.builtin) {
    case Builtin::Decimal:
    case Builtin::Ip:
    case Builtin::Datetime:
    case Builtin::Duration: {
      if (!recv.is_string()) return type_error("string argument", recv);
      auto v = all_extensions().construct(e.builtin, recv.as_string());
      if (!v) return fail(fmt::format("error in `{}`: {}", info->name, v.error().text()));
      out = std::move(v).value();
      return true;
    }
    case Builtin::Contains:
      if (!recv.is_set()) return type_error("set", recv);
      out = recv.set_contains(arg);
      return true;
    case Builtin::ContainsAll:
    case Builtin::ContainsAny: {
      if (!recv.is_set()) return type_error("set", recv);
      if (!arg.is_set()) return type_error("set", arg);
      bool all = e.builtin == Builtin::ContainsAll;
      bool r = all;
      for (const auto& v : arg.as_set()) {
        if (recv.set_contains(v) != all) {
          r = !all;
          break;
        }
      }
      out = r;
      return true;
    }
    case Builtin::IsEmpty:
      if (!recv.is_set()) return type_error("set", recv);
      out = recv.as_set().empty();
      return true;
    case Builtin::HasTag:
    case Builtin::GetTag: {
      if (!recv.is_entity()) return type_error("entity", recv);
      if (!arg.is_string()) return type_error("string tag name", arg);
      const Entity* ent = find_entity(recv.as_entity());
      const Value* tag = ent ? ent->tags().record_find(arg.as_string()) : nullptr;
      if (e.builtin == Builtin::HasTag) {
        out = tag != nullptr;
        return true;
      }
      if (!ent) return fail(std::vector<Value>{"entity `", owned(recv), "` does not exist"});
      // The tag name is copied: it may be borrowed from the request's data, which the error outlives.
      if (!tag) {
        return fail(std::vector<Value>{"`", owned(recv), "` does not have the tag `", Value(arg.as_string()), "`"});
      }
      out = *tag;
      return true;
    }
    case Builtin::LessThan:
    case Builtin::LessThanOrEqual:
    case Builtin::GreaterThan:
    case Builtin::GreaterThanOrEqual: {
      if (!need(recv, 0, "decimal") || !need(arg, 0, "decimal")) return false;
      const auto& a = std::get<Decimal>(recv.as_extension());
      const auto& b = std::get<Decimal>(arg.as_extension());
      out = e.builtin == Builtin::LessThan          ? a.less_than(b)
            : e.builtin == Builtin::LessThanOrEqual ? a.less_than_or_equal(b)
            : e.builtin == Builtin::GreaterThan     ? a.greater_than(b)
                                                    : a.greater_than_or_equal(b);
      return true;
    }
    case Builtin::IsIpv4:
    case Builtin::IsIpv6:
    case Builtin::IsLoopback:
    case Builtin::IsMulticast: {
      if (!need(recv, 1, "ipaddr")) return false;
      const auto& a = std::get<IpAddr>(recv.as_extension());
      out = e.builtin == Builtin::IsIpv4     ? a.is_ipv4()
            : e.builtin == Builtin::IsIpv6   ? a.is_ipv6()
            : e.builtin == Builtin::IsLoopback ? a.is_loopback()
                                             : a.is_multicast();
      return true;
    }
    case Builtin::IsInRange:
      if (!need(recv, 1, "ipaddr") || !need(arg, 1, "ipaddr")) return false;
      out = std::get<IpAddr>(recv.as_extension()).is_in_range(std::get<IpAddr>(arg.as_extension()));
      return true;
    case Builtin::Offset: {
      if (!need(recv, 2, "datetime") || !need(arg, 3, "duration")) return false;
      auto r = std::get<DateTime>(recv.as_extension()).offset(std::get<Duration>(arg.as_extension()));
      if (!r) return fail("overflow in `offset`");
      out = Value(ExtensionValue(*r));
      return true;
    }
    case Builtin::DurationSince: {
      if (!need(recv, 2, "datetime") || !need(arg, 2, "datetime")) return false;
      auto r = std::get<DateTime>(recv.as_extension())
                   .duration_since(std::get<DateTime>(arg.as_extension()));
      if (!r) return fail("overflow in `durationSince`");
      out = Value(ExtensionValue(*r));
      return true;
    }
    case Builtin::ToDate: {
      if (!need(recv, 2, "datetime")) return false;
      auto r = std::get<DateTime>(recv.as_extension()).to_date();
      if (!r) return fail("overflow in `toDate`");
      out = Value(ExtensionValue(*r));
      return true;
    }
    case Builtin::ToTime:
      if (!need(recv, 2, "datetime")) return false;
      out = Value(ExtensionValue(std::get<DateTime>(recv.as_extension()).to_time()));
      return true;
    case Builtin::ToMilliseconds:
    case Builtin::ToSeconds:
    case Builtin::ToMinutes:
    case Builtin::ToHours:
    case Builtin::ToDays: {
      if (!need(recv, 3, "duration")) return false;
      const auto& d = std::get<Duration>(recv.as_extension());
      int64_t r = e.builtin == Builtin::ToMilliseconds ? d.to_milliseconds()
                  : e.builtin == Builtin::ToSeconds    ? d.to_seconds()
                  : e.builtin == Builtin::ToMinutes    ? d.to_minutes()
                  : e.builtin == Builtin::ToHours      ? d.to_hours()
                                                       : d.to_days();
      out = Value(static_cast<long long>(r));
      return true;
    }
  }
  return fail("unknown function");
}

Evaluator::Outcome Evaluator::evaluate(const PolicyAst& ast) {
  if (!scope_matches(ast.principal, principal_) || !scope_matches(ast.action, action_) ||
      !scope_matches(ast.resource, resource_)) {
    return Outcome::NotSatisfied;
  }
  for (const auto& c : ast.conditions) {
    bool b;
    if (!eval_bool(*c.body, b)) return Outcome::Error;
    if (b != c.is_when) return Outcome::NotSatisfied;
  }
  return Outcome::Satisfied;
}

}  // namespace detail

std::string ErrorText::str() const {
  std::string out;
  // A name or string from a policy text that is not UTF-8 is shown escaped, never as raw bytes.
  for (const auto& part : parts_) {
    out += part.is_string() ? common::escape_invalid_utf8(part.as_string()) : part.to_string();
  }
  return out;
}

namespace {

AuthorizationResult authorize_here(const Request& request, const PolicySet& policies, const Entities& entities) {
  AuthorizationResult result;
  detail::Evaluator ev(request, entities);
  const auto& all = policies.policies();
  const auto& digests = policies.scope_digests();
  // The request's uid and type hashes, which the scope digests are compared with.
  using Kind = PolicySet::ScopeDigest::Kind;
  const EntityUid* vars[3] = {&request.principal, &request.action, &request.resource};
  size_t uid_hash[3];
  size_t type_hash[3];
  for (size_t r = 0; r < 3; ++r) {
    type_hash[r] = std::hash<std::string>{}(vars[r]->type.str());
    uid_hash[r] = EntityUidHash::of(type_hash[r], vars[r]->id);
  }
  const auto ruled_out = [&](const PolicySet::ScopeDigest& d) {
    for (size_t r = 0; r < 3; ++r) {
      if (d.kind[r] == Kind::Uid ? d.hash[r] != uid_hash[r] : d.kind[r] == Kind::Type && d.hash[r] != type_hash[r]) {
        return true;
      }
    }
    return false;
  };
  // The policies the digests leave, in set order: one pass over the contiguous digests.
  // Scratch kept per thread, reached through local references so that its address is looked up
  // once rather than at every use.
  std::vector<uint32_t>& candidates = common::PerThread<std::vector<uint32_t>, struct CandidatesTag>::get();
  std::vector<uint32_t>& satisfied = common::PerThread<std::vector<uint32_t>, struct SatisfiedTag>::get();
  candidates.clear();
  for (size_t i = 0; i < all.size(); ++i) {
    // A scope that cannot match leaves the policy unsatisfied without an error, as evaluate would.
    if (!ruled_out(digests[i])) candidates.push_back(static_cast<uint32_t>(i));
  }
  // Indexes of the satisfied permits (from the front) and forbids (from the back).
  satisfied.resize(all.size());
  size_t permits = 0;
  size_t forbids = all.size();
  // The trees of a large set lie scattered in memory: each is fetched a few candidates ahead, its
  // first condition a little later, once its own lines have come in.
  constexpr size_t TREE_AHEAD = 8;
  constexpr size_t CONDITION_AHEAD = 4;
  const auto prefetch_tree = [](const detail::PolicyAst* ast) {
    const char* at = reinterpret_cast<const char*>(ast);
    for (size_t line = 0; line < sizeof(detail::PolicyAst); line += 64) __builtin_prefetch(at + line);
  };
  for (size_t k = 0; k < std::min(candidates.size(), TREE_AHEAD); ++k) prefetch_tree(digests[candidates[k]].ast);
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (k + TREE_AHEAD < candidates.size()) prefetch_tree(digests[candidates[k + TREE_AHEAD]].ast);
    if (k + CONDITION_AHEAD < candidates.size()) {
      const auto& conditions = digests[candidates[k + CONDITION_AHEAD]].ast->conditions;
      if (!conditions.empty()) __builtin_prefetch(conditions.front().body.get());
    }
    const uint32_t i = candidates[k];
    const PolicySet::ScopeDigest& d = digests[i];
    switch (ev.evaluate(*d.ast)) {
      case detail::Evaluator::Outcome::Satisfied:
        if (d.effect == Effect::Permit) {
          satisfied[permits++] = i;
        } else {
          satisfied[--forbids] = i;
        }
        break;
      case detail::Evaluator::Outcome::NotSatisfied:
        break;
      case detail::Evaluator::Outcome::Error:
        result.errors.push_back({all[i]->id(), ev.error_text()});
        break;
    }
  }
  bool denied_by_forbid = forbids != all.size();
  auto first = satisfied.begin() + static_cast<std::ptrdiff_t>(denied_by_forbid ? forbids : 0);
  auto last = denied_by_forbid ? satisfied.end() : satisfied.begin() + static_cast<std::ptrdiff_t>(permits);
  result.decision = !denied_by_forbid && permits > 0 ? Decision::Allow : Decision::Deny;
  // Byte order of ids. The determining policies are few next to the set, so sorting them here
  // costs less than keeping every id's rank up to date on each add.
  std::sort(first, last, [&](uint32_t a, uint32_t b) { return all[a]->id() < all[b]->id(); });
  result.determining.reserve(static_cast<size_t>(last - first));
  for (auto it = first; it != last; ++it) result.determining.push_back(all[*it]->id());
  return result;
}

}  // namespace

// The evaluator's recursion follows the height of the policies' trees, which the parser bounds.
AuthorizationResult is_authorized(const Request& request, const PolicySet& policies,
                                  const Entities& entities) {
  return common::with_call_stack([&] { return authorize_here(request, policies, entities); });
}

}  // namespace fh::cedar
