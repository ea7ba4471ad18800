/*
 * Walks clause trees recursively, handing each variable id to a caller's functor, and rests every
 * check on that walk. The query check gathers the ids of the :in bindings and :where clauses into
 * one bit set, tests :find and :with against it, and only then descends into the clauses to
 * compare or branches. That descent is a mutual recursion between the single-clause and
 * clause-list checks, and the first error ends it.
 */
#include "query/query_validate.h"

#include <algorithm>
#include <span>
#include <vector>

namespace vornix_query::ast {

namespace {

// The functor is passed by lvalue reference through the whole recursion, so one instance gathers
// everything. Blank and Const terms yield nothing.
template <class F>
void term_var(const Term& t, F& f) {
  if (const auto* v = t.get_if<Term::Var>()) f(v->var);
}

template <class F>
void term_vars(std::span<const Term> terms, F& f) {
  for (const Term& t : terms) term_var(t, f);
}

template <class F>
void target_vars(std::span<const BindTarget> targets, F& f) {
  for (const BindTarget& t : targets) {
    if (const auto* v = t.get_if<BindTarget::Var>()) f(v->var);
  }
}

// Calls f on every variable clause_vars counts for `c`, repeats included. Recursion is bounded by
// the parser's clause depth.
template <class F>
void for_each_clause_var(const Clause& c, F& f) {
  if (const auto* p = c.get_if<Clause::Pattern>()) {
    for (const Term* t : {&p->e, &p->a, &p->v, &p->tx, &p->added}) term_var(*t, f);
  } else if (const auto* p = c.get_if<Clause::Pred>()) {
    term_vars(p->args, f);
  } else if (const auto* fn = c.get_if<Clause::Fn>()) {
    term_vars(fn->args, f);
    const Binding& b = fn->binding;
    if (const auto* s = b.get_if<Binding::Scalar>()) {
      f(s->var);
    } else if (const auto* t = b.get_if<Binding::Tuple>()) {
      target_vars(t->targets, f);
    } else if (const auto* coll = b.get_if<Binding::Coll>()) {
      // The single target is viewed as a span of length one, so a Blank is skipped here too.
      target_vars(std::span<const BindTarget>(&coll->target, 1), f);
    } else if (const auto* r = b.get_if<Binding::Rel>()) {
      target_vars(r->targets, f);
    }
  } else if (const auto* n = c.get_if<Clause::Not>()) {
    // The test is for a join list being present, not non-empty. With one, the body is not entered:
    // (not-join [?e] [?e :a ?x]) yields ?e but not ?x.
    if (n->join) {
      for (VarId v : *n->join) f(v);
    } else {
      for (const Clause& inner : n->clauses) for_each_clause_var(inner, f);
    }
  } else if (const auto* o = c.get_if<Clause::Or>()) {
    if (o->join) {
      for (VarId v : *o->join) f(v);
    } else {
      for (const Clauses& branch : o->branches) {
        for (const Clause& inner : branch) for_each_clause_var(inner, f);
      }
    }
  } else if (const auto* r = c.get_if<Clause::Rule>()) {
    term_vars(r->args, f);
  }
}

// The union of the clause variables of a branch, as sorted distinct ids: the cost follows the
// branch's size, not the width of the widest id.
std::vector<VarId> branch_vars(const Clauses& branch) {
  std::vector<VarId> out;
  auto add = [&](VarId v) { out.push_back(v); };
  for (const Clause& c : branch) for_each_clause_var(c, add);
  std::ranges::sort(out);
  // unique drops only adjacent repeats, hence the sort before it: ids 3, 1, 3 become 1, 3.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

QueryResult<void> validate_all(const Clauses& clauses) {
  for (const Clause& c : clauses) {
    auto r = validate_or(c);
    if (!r) return r;
  }
  return {};
}

}  // namespace

VarSet clause_vars(const Clause& clause) {
  VarSet out;
  auto add = [&](VarId v) { out.insert(v); };
  for_each_clause_var(clause, add);
  return out;
}

QueryResult<void> validate(const Query& query) {
  VarSet bound;
  auto add = [&](VarId v) { bound.insert(v); };
  // Db and Rules bindings hold no variables and fall through.
  for (const InSpec& in : query.in) {
    if (const auto* s = in.get_if<InSpec::Scalar>()) {
      add(s->var);
    } else if (const auto* c = in.get_if<InSpec::Coll>()) {
      add(c->var);
    } else if (const auto* t = in.get_if<InSpec::Tuple>()) {
      for (VarId v : t->vars) add(v);
    } else if (const auto* r = in.get_if<InSpec::Rel>()) {
      for (VarId v : r->vars) add(v);
    }
  }
  // All clauses are gathered before any lookup, so clause order does not affect the result.
  for (const Clause& c : query.where) for_each_clause_var(c, add);

  for (const FindElem& e : query.find.elems()) {
    if (!bound.contains(e.var())) {
      return std::unexpected(QueryError::Unbound{query.names.name(e.var())});
    }
  }
  for (VarId v : query.with) {
    if (!bound.contains(v)) return std::unexpected(QueryError::Unbound{query.names.name(v)});
  }
  return validate_all(query.where);
}

QueryResult<void> validate_or(const Clause& clause) {
  if (const auto* n = clause.get_if<Clause::Not>()) return validate_all(n->clauses);
  const auto* o = clause.get_if<Clause::Or>();
  if (o == nullptr) return {};
  // An explicit join list makes the comparison unnecessary, and front() needs at least one branch.
  // Comparing each branch with the first is enough, since equality is transitive. Branches with
  // ids 0, 1 and 0, 2 fail.
  if (!o->join && !o->branches.empty()) {
    const std::vector<VarId> first = branch_vars(o->branches.front());
    for (std::size_t i = 1; i < o->branches.size(); ++i) {
      if (branch_vars(o->branches[i]) != first) {
        return std::unexpected(QueryError::Parse{"or branches must bind the same variables"});
      }
    }
  }
  // Nested clauses are checked even when a join list is present.
  for (const Clauses& branch : o->branches) {
    auto r = validate_all(branch);
    if (!r) return r;
  }
  return {};
}

}  // namespace vornix_query::ast
