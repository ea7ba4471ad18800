// The query tree: what a Datalog query, written as an EDN value, becomes once parsed, and the rule
// definitions of a rule set.
//
// Variables are numbered when the tree is built: every occurrence holds a VarId, and the tree's
// VarNames table maps each id back to the name as written ("?e"), for error texts. A query and each
// rule definition number their variables independently, from 0, in order of first appearance.
// Source names keep their leading '$'. A tree owns all of its contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <map>
#include <variant>
#include <vector>

#include "edn/edn.h"

namespace vornix_query::ast {

using VarId = std::uint32_t;

// The names of one tree's variables, indexed by VarId.
class VarNames {
 public:
  // The id of `name`, adding it when new.
  VarId intern(std::string_view name);
  std::optional<VarId> find(std::string_view name) const;
  // REQUIRES: id < size().
  const std::string& name(VarId id) const { return names_[id]; }
  std::size_t size() const noexcept { return names_.size(); }

  // Equal tables hold the same names under the same ids.
  friend bool operator==(const VarNames& a, const VarNames& b) { return a.names_ == b.names_; }

 private:
  std::vector<std::string> names_;
  // Ordered, not hashed: names come from outside, and no chosen set of names can make a lookup
  // cost more than a logarithmic number of comparisons.
  std::map<std::string, VarId, std::less<>> ids_;
};

// A set of variable ids of one tree, as a bit set: membership and union are cheap enough to run
// per clause and per row.
class VarSet {
 public:
  void insert(VarId id);
  bool contains(VarId id) const noexcept {
    return id / 64 < words_.size() && (words_[id / 64] >> (id % 64) & 1) != 0;
  }
  VarSet& operator|=(const VarSet& other);
  bool empty() const noexcept;
  // The members in increasing order.
  std::vector<VarId> ids() const;

  // Sets with the same members are equal, whatever ids were once inserted and how wide they grew.
  friend bool operator==(const VarSet& a, const VarSet& b);

 private:
  std::vector<std::uint64_t> words_;
};

// One find element.
struct FindElem {
  struct Var {
    VarId var;
    bool operator==(const Var&) const = default;
  };
  // An aggregate call: (name ?x) or (name count ?x).
  struct Agg {
    std::string name;
    std::optional<std::int64_t> count;
    VarId var;
    bool operator==(const Agg&) const = default;
  };
  // (pull ?e pattern): the pattern is kept as written; the pull engine parses it when the query
  // runs, against the database it runs on.
  struct Pull {
    VarId var;
    Edn pattern;
    bool operator==(const Pull&) const = default;
  };

  std::variant<Var, Agg, Pull> data;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
  // The variable the element reads: of Var, Agg and Pull alike.
  VarId var() const;
  friend bool operator==(const FindElem&, const FindElem&) = default;
};

// The result shape.
struct FindSpec {
  // :find ?a ?b: a set of tuples.
  struct Rel {
    std::vector<FindElem> elems;
    bool operator==(const Rel&) const = default;
  };
  // :find [?a ...]
  struct Coll {
    FindElem elem;
    bool operator==(const Coll&) const = default;
  };
  // :find [?a ?b]
  struct Tuple {
    std::vector<FindElem> elems;
    bool operator==(const Tuple&) const = default;
  };
  // :find ?a .
  struct Scalar {
    FindElem elem;
    bool operator==(const Scalar&) const = default;
  };

  std::variant<Rel, Coll, Tuple, Scalar> data;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
  // The find elements in order (one for Coll and Scalar).
  std::span<const FindElem> elems() const;
  friend bool operator==(const FindSpec&, const FindSpec&) = default;
};

// One :in binding.
struct InSpec {
  // $, $hist: a database.
  struct Db {
    std::string src;
    bool operator==(const Db&) const = default;
  };
  // %: a rule set.
  struct Rules {
    bool operator==(const Rules&) const = default;
  };
  // ?x
  struct Scalar {
    VarId var;
    bool operator==(const Scalar&) const = default;
  };
  // [?a ?b]
  struct Tuple {
    std::vector<VarId> vars;
    bool operator==(const Tuple&) const = default;
  };
  // [?x ...]
  struct Coll {
    VarId var;
    bool operator==(const Coll&) const = default;
  };
  // [[?a ?b]]
  struct Rel {
    std::vector<VarId> vars;
    bool operator==(const Rel&) const = default;
  };

  std::variant<Db, Rules, Scalar, Tuple, Coll, Rel> data;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
  friend bool operator==(const InSpec&, const InSpec&) = default;

  // The structural form used inside diagnostics, with the names of `names`: Db("$"), Rules,
  // Scalar("?x"), Tuple(["?a", "?b"]).
  std::string diagnostic(const VarNames& names) const;
};

// One position of a clause.
struct Term {
  struct Var {
    VarId var;
    bool operator==(const Var&) const = default;
  };
  // The symbol _.
  struct Blank {
    bool operator==(const Blank&) const = default;
  };
  // Any other value, other symbols included, as written.
  struct Const {
    Edn value;
    bool operator==(const Const&) const = default;
  };

  std::variant<Var, Blank, Const> data;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
  friend bool operator==(const Term&, const Term&) = default;

  // _ is Blank, a symbol starting with '?' a variable (numbered in `names`), anything else a
  // constant. Never fails.
  static Term parse(const Edn& value, VarNames& names);
};

// A target of a binding form: a variable or _.
struct BindTarget {
  struct Var {
    VarId var;
    bool operator==(const Var&) const = default;
  };
  struct Blank {
    bool operator==(const Blank&) const = default;
  };

  std::variant<Var, Blank> data;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
  friend bool operator==(const BindTarget&, const BindTarget&) = default;
};

// The result form of a function clause.
struct Binding {
  // ?x
  struct Scalar {
    VarId var;
    bool operator==(const Scalar&) const = default;
  };
  // [?a _ ?b]
  struct Tuple {
    std::vector<BindTarget> targets;
    bool operator==(const Tuple&) const = default;
  };
  // [?x ...]
  struct Coll {
    BindTarget target;
    bool operator==(const Coll&) const = default;
  };
  // [[?a ?b]]
  struct Rel {
    std::vector<BindTarget> targets;
    bool operator==(const Rel&) const = default;
  };

  std::variant<Scalar, Tuple, Coll, Rel> data;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Clause;
using Clauses = std::vector<Clause>;

struct Clause {
  // [src e a v tx added]; positions not written are Blank.
  struct Pattern {
    std::string src;
    Term e, a, v, tx, added;
    bool operator==(const Pattern&) const = default;
  };
  // [(name args...)]
  struct Pred {
    std::string name;
    std::vector<Term> args;
    bool operator==(const Pred&) const = default;
  };
  // [(name args...) binding]
  struct Fn {
    std::string name;
    std::vector<Term> args;
    Binding binding;
    bool operator==(const Fn&) const = default;
  };
  // (not ...) has no join; (not-join [vars] ...) has one.
  struct Not {
    std::string src;
    std::optional<std::vector<VarId>> join;
    Clauses clauses;
    bool operator==(const Not&) const;
  };
  // (or ...) has no join; (or-join [vars] ...) has one. A branch is a list of clauses.
  struct Or {
    std::string src;
    std::optional<std::vector<VarId>> join;
    std::vector<Clauses> branches;
    bool operator==(const Or&) const;
  };
  // (name args...): a rule call. A source written before the name is dropped.
  struct Rule {
    std::string name;
    std::vector<Term> args;
    bool operator==(const Rule&) const = default;
  };

  std::variant<Pattern, Pred, Fn, Not, Or, Rule> data;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
  friend bool operator==(const Clause&, const Clause&) = default;
};

// The parsed query.
struct Query {
  FindSpec find;
  std::vector<VarId> with;
  // When :in is absent, the single binding Db("$").
  std::vector<InSpec> in;
  Clauses where;
  // The names of every variable above.
  VarNames names;

  friend bool operator==(const Query&, const Query&) = default;
};

// One rule definition; several may share a name (alternatives of one rule). The parameters are
// `required` followed by `vars`; the body's variables are numbered in `names`, head first.
struct RuleDef {
  std::string name;
  std::vector<VarId> required;
  std::vector<VarId> vars;
  Clauses body;
  VarNames names;

  friend bool operator==(const RuleDef&, const RuleDef&) = default;
};

}  // namespace vornix_query::ast
