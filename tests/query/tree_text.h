// A compact text of a query tree, so that tests can state the expected shape in one line:
// "find=Coll(?x) in=[Db($)] where=[[$ ?e :a _ _ _] (not $ [$ ?e :b _ _ _])]".
#pragma once

#include <string>
#include <vector>

#include "query/query_tree.h"

namespace vornix_query::testing {

// Renders each part of a tree by calling the methods for its smaller parts, down to var(), which
// looks the id up in names_. It holds no other state, so one object can render several parts of
// the same query.
class TreeText {
 public:
  explicit TreeText(const ast::VarNames& names) : names_(names) {}

  std::string var(ast::VarId v) const { return names_.name(v); }

  std::string vars(const std::vector<ast::VarId>& vs) const {
    std::string out;
    // The separator is chosen before the append, so the first name gets none: "?a ?b".
    for (ast::VarId v : vs) out += (out.empty() ? "" : " ") + var(v);
    return out;
  }

  std::string term(const ast::Term& t) const {
    if (const auto* v = t.get_if<ast::Term::Var>()) return var(v->var);
    if (t.get_if<ast::Term::Blank>()) return "_";
    // Const is what remains after Var and Blank. A new kind of term needs its own branch above, or
    // get_if gives null here.
    return t.get_if<ast::Term::Const>()->value.to_string();
  }

  // Puts a space before each term, so the result can directly follow a name: f with ?x and ?y
  // gives "(f ?x ?y)", and no arguments give "(f)".
  std::string terms(const std::vector<ast::Term>& ts) const {
    std::string out;
    for (const auto& t : ts) out += " " + term(t);
    return out;
  }

  std::string target(const ast::BindTarget& t) const {
    if (const auto* v = t.get_if<ast::BindTarget::Var>()) return var(v->var);
    return "_";
  }

  std::string targets(const std::vector<ast::BindTarget>& ts) const {
    std::string out;
    for (const auto& t : ts) out += (out.empty() ? "" : " ") + target(t);
    return out;
  }

  std::string binding(const ast::Binding& b) const {
    if (const auto* s = b.get_if<ast::Binding::Scalar>()) return "Scalar(" + var(s->var) + ")";
    if (const auto* t = b.get_if<ast::Binding::Tuple>()) return "Tuple(" + targets(t->targets) + ")";
    if (const auto* c = b.get_if<ast::Binding::Coll>()) return "Coll(" + target(c->target) + ")";
    return "Rel(" + targets(b.get_if<ast::Binding::Rel>()->targets) + ")";
  }

  // Each clause brings a leading space. Not and rule bodies use it as the separator; Or branches
  // and the where list cut it off.
  std::string clauses(const ast::Clauses& cs) const {
    std::string out;
    for (const auto& c : cs) out += " " + clause(c);
    return out;
  }

  // Calls clauses() for the bodies of Not and Or, which calls back here, so nesting of any depth
  // is rendered.
  std::string clause(const ast::Clause& c) const {
    if (const auto* p = c.get_if<ast::Clause::Pattern>()) {
      return "[" + p->src + " " + term(p->e) + " " + term(p->a) + " " + term(p->v) + " " +
             term(p->tx) + " " + term(p->added) + "]";
    }
    // The square brackets tell a predicate, "[(p ?x)]", from a rule call, "(p ?x)".
    if (const auto* p = c.get_if<ast::Clause::Pred>()) return "[(" + p->name + terms(p->args) + ")]";
    if (const auto* f = c.get_if<ast::Clause::Fn>()) {
      return "[(" + f->name + terms(f->args) + ") " + binding(f->binding) + "]";
    }
    if (const auto* n = c.get_if<ast::Clause::Not>()) {
      // An absent join list and an empty one read differently: "(not $" against "(not-join $ []".
      std::string head = n->join ? "(not-join " + n->src + " [" + vars(*n->join) + "]" : "(not " + n->src;
      return head + clauses(n->clauses) + ")";
    }
    if (const auto* o = c.get_if<ast::Clause::Or>()) {
      std::string out = o->join ? "(or-join " + o->src + " [" + vars(*o->join) + "]" : "(or " + o->src;
      // Drops the leading space of a branch. An empty branch has none, and substr(1) on an empty
      // string would throw, hence the 0.
      for (const auto& b : o->branches) out += " {" + clauses(b).substr(b.empty() ? 0 : 1) + "}";
      return out + ")";
    }
    const auto* r = c.get_if<ast::Clause::Rule>();
    return "(" + r->name + terms(r->args) + ")";
  }

  std::string elem(const ast::FindElem& e) const {
    if (const auto* v = e.get_if<ast::FindElem::Var>()) return var(v->var);
    if (const auto* a = e.get_if<ast::FindElem::Agg>()) {
      // With a count of 3 this gives "(min 3 ?x)", without one "(min ?x)".
      return "(" + a->name + (a->count ? " " + std::to_string(*a->count) : "") + " " + var(a->var) + ")";
    }
    const auto* p = e.get_if<ast::FindElem::Pull>();
    return "(pull " + var(p->var) + " " + p->pattern.to_string() + ")";
  }

  std::string find(const ast::FindSpec& f) const {
    // Must stay in the order of the alternatives in FindSpec's data, since the active index picks
    // the name.
    static const char* kShapes[] = {"Rel", "Coll", "Tuple", "Scalar"};
    std::string out;
    for (const auto& e : f.elems()) out += (out.empty() ? "" : " ") + elem(e);
    return std::string(kShapes[f.data.index()]) + "(" + out + ")";
  }

  std::string in(const ast::InSpec& s) const {
    if (const auto* d = s.get_if<ast::InSpec::Db>()) return "Db(" + d->src + ")";
    if (s.get_if<ast::InSpec::Rules>()) return "Rules";
    if (const auto* x = s.get_if<ast::InSpec::Scalar>()) return "Scalar(" + var(x->var) + ")";
    if (const auto* t = s.get_if<ast::InSpec::Tuple>()) return "Tuple(" + vars(t->vars) + ")";
    if (const auto* c = s.get_if<ast::InSpec::Coll>()) return "Coll(" + var(c->var) + ")";
    return "Rel(" + vars(s.get_if<ast::InSpec::Rel>()->vars) + ")";
  }

 private:
  // Borrowed, so the VarNames must outlive this object.
  const ast::VarNames& names_;
};

// find=... [with=...] in=[...] where=[...]
inline std::string tree_text(const ast::Query& q) {
  TreeText t(q.names);
  std::string out = "find=" + t.find(q.find);
  // Left out when empty, unlike in and where, which are printed even as "[]".
  if (!q.with.empty()) out += " with=[" + t.vars(q.with) + "]";
  std::string ins;
  for (const auto& s : q.in) ins += (ins.empty() ? "" : " ") + t.in(s);
  out += " in=[" + ins + "]";
  return out + " where=[" + t.clauses(q.where).substr(q.where.empty() ? 0 : 1) + "]";
}

// name [required] vars: body
inline std::string tree_text(const ast::RuleDef& r) {
  // A rule definition has its own names, so its ids must not be looked up in those of a query.
  TreeText t(r.names);
  // The body keeps its leading space, which separates it from the colon.
  return r.name + " [" + t.vars(r.required) + "] " + t.vars(r.vars) + ":" + t.clauses(r.body);
}

}  // namespace vornix_query::testing
