/*
 * Turns a parsed query tree into clauses whose variables are slot numbers. A Scope is built first
 * from the variable names; the clause walk then looks up each variable in it, so clauses and scope
 * must come from the same VarNames. Nested clauses are compiled before the clause that holds them,
 * because the outer variable set may be the union of the inner ones. A rule definition gets a
 * scope of its own, so its slot numbers mean nothing in the query or in another rule.
 */
#include "query/compiled_query.h"

#include <algorithm>
#include <numeric>

namespace vornix_query::exec {

namespace {

// Holds references only, so the names and the scope must outlive it. Nested clauses go through the
// same scope, which gives a variable the same slot inside and outside a not or an or.
struct Compiler {
  const ast::VarNames& names;
  const Scope& scope;

  CTerm term(const ast::Term& t) const {
    CTerm out;
    // A term that is neither a variable nor a constant keeps the default kind, Blank, and so adds
    // nothing to a variable set.
    if (const auto* v = t.get_if<ast::Term::Var>()) {
      out.kind = CTerm::Kind::Var;
      out.slot = scope.slot_of[v->var];
      out.name = names.name(v->var);
    } else if (const auto* c = t.get_if<ast::Term::Const>()) {
      out.kind = CTerm::Kind::Const;
      out.constant = c->value;
    }
    return out;
  }

  CTarget target(const ast::BindTarget& t) const {
    if (const auto* v = t.get_if<ast::BindTarget::Var>()) return {false, scope.slot_of[v->var]};
    // The slot 0 here is a filler: another variable may own slot 0, so blank must be tested before
    // the slot is used.
    return {true, 0};
  }

  std::vector<SlotId> slots(const std::vector<ast::VarId>& vars) const {
    std::vector<SlotId> out;
    for (ast::VarId v : vars) out.push_back(scope.slot_of[v]);
    return out;
  }

  static void add_term_vars(SlotSet& set, const CTerm& t) {
    if (t.is_var()) set.insert(t.slot);
  }

  CClause clause(const ast::Clause& c) const {
    CClause out;
    if (const auto* p = c.get_if<ast::Clause::Pattern>()) {
      out.kind = CClause::Kind::Pattern;
      out.src = p->src;
      out.pos = {term(p->e), term(p->a), term(p->v), term(p->tx), term(p->added)};
      for (const CTerm& t : out.pos) add_term_vars(out.vars, t);
    } else if (const auto* p = c.get_if<ast::Clause::Pred>()) {
      out.kind = CClause::Kind::Pred;
      out.name = p->name;
      for (const ast::Term& t : p->args) out.args.push_back(term(t));
      for (const CTerm& t : out.args) add_term_vars(out.vars, t);
    } else if (const auto* f = c.get_if<ast::Clause::Fn>()) {
      out.kind = CClause::Kind::Fn;
      out.name = f->name;
      for (const ast::Term& t : f->args) out.args.push_back(term(t));
      for (const CTerm& t : out.args) add_term_vars(out.vars, t);
      const ast::Binding& b = f->binding;
      if (const auto* s = b.get_if<ast::Binding::Scalar>()) {
        out.binding.kind = CBinding::Kind::Scalar;
        out.binding.targets.push_back({false, scope.slot_of[s->var]});
      } else if (const auto* t = b.get_if<ast::Binding::Tuple>()) {
        out.binding.kind = CBinding::Kind::Tuple;
        for (const auto& x : t->targets) out.binding.targets.push_back(target(x));
      } else if (const auto* t = b.get_if<ast::Binding::Coll>()) {
        out.binding.kind = CBinding::Kind::Coll;
        out.binding.targets.push_back(target(t->target));
      } else if (const auto* t = b.get_if<ast::Binding::Rel>()) {
        out.binding.kind = CBinding::Kind::Rel;
        for (const auto& x : t->targets) out.binding.targets.push_back(target(x));
      }
      // A function clause counts its arguments as well as its targets. Blank targets are skipped,
      // since their filler slot would otherwise add whichever variable owns slot 0.
      for (const CTarget& t : out.binding.targets) {
        if (!t.blank) out.vars.insert(t.slot);
      }
    } else if (const auto* n = c.get_if<ast::Clause::Not>()) {
      out.kind = CClause::Kind::Not;
      out.src = n->src;
      for (const ast::Clause& x : n->clauses) out.clauses.push_back(clause(x));
      // With a join list only the listed variables show outside, and the others in the body stay
      // out of the set. Without one, every variable of the inner clauses counts.
      if (n->join) {
        out.join = slots(*n->join);
        for (SlotId s : *out.join) out.vars.insert(s);
      } else {
        for (const CClause& x : out.clauses) out.vars |= x.vars;
      }
    } else if (const auto* o = c.get_if<ast::Clause::Or>()) {
      out.kind = CClause::Kind::Or;
      out.src = o->src;
      for (const ast::Clauses& branch : o->branches) {
        std::vector<CClause> b;
        for (const ast::Clause& x : branch) b.push_back(clause(x));
        out.branches.push_back(std::move(b));
      }
      if (o->join) {
        out.join = slots(*o->join);
        for (SlotId s : *out.join) out.vars.insert(s);
      } else {
        // The union runs over all branches, so a variable used in just one of them is counted too.
        for (const auto& b : out.branches) {
          for (const CClause& x : b) out.vars |= x.vars;
        }
      }
    } else if (const auto* r = c.get_if<ast::Clause::Rule>()) {
      out.kind = CClause::Kind::Rule;
      out.name = r->name;
      for (const ast::Term& t : r->args) out.args.push_back(term(t));
      for (const CTerm& t : out.args) add_term_vars(out.vars, t);
    }
    return out;
  }
};

}  // namespace

Scope Scope::of(const ast::VarNames& names) {
  const std::size_t n = names.size();
  std::vector<ast::VarId> ids(n);
  // Tree ids run from 0 to n-1 and are sorted by name. With id 0 named ?y and id 1 named ?x, the
  // sorted ids are 1, 0, so slot_of becomes [1, 0] and names becomes [?x, ?y].
  std::iota(ids.begin(), ids.end(), ast::VarId{0});
  std::sort(ids.begin(), ids.end(),
            [&](ast::VarId x, ast::VarId y) { return names.name(x) < names.name(y); });
  Scope s;
  s.slot_of.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.slot_of[ids[i]] = static_cast<SlotId>(i);
    s.names.push_back(names.name(ids[i]));
  }
  return s;
}

std::vector<CClause> compile_clauses(const ast::Clauses& clauses, const ast::VarNames& names,
                                     const Scope& scope) {
  Compiler c{names, scope};
  std::vector<CClause> out;
  out.reserve(clauses.size());
  for (const ast::Clause& x : clauses) out.push_back(c.clause(x));
  return out;
}

CRule compile_rule(const ast::RuleDef& def) {
  const Scope scope = Scope::of(def.names);
  CRule r;
  r.name = def.name;
  r.required = def.required.size();
  // The head keeps argument order, not slot order. Required [?b] with vars [?a] gives ?a slot 0
  // and ?b slot 1, so head is [1, 0] and required is 1.
  for (const auto* list : {&def.required, &def.vars}) {
    for (ast::VarId v : *list) {
      r.head.push_back(scope.slot_of[v]);
      r.head_names.push_back(def.names.name(v));
    }
  }
  r.body = compile_clauses(def.body, def.names, scope);
  r.width = scope.width();
  return r;
}

std::map<std::string, std::vector<CRule>, std::less<>> compile_rules(
    const std::vector<ast::RuleDef>& defs) {
  std::map<std::string, std::vector<CRule>, std::less<>> out;
  for (const ast::RuleDef& d : defs) out[d.name].push_back(compile_rule(d));
  return out;
}

}  // namespace vornix_query::exec
