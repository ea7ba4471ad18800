// The evaluator's form of a query tree and of rule definitions: the same clauses, with every
// variable given a slot of its scope (the query, or one rule definition). Slots are numbered in
// name order, so a row read slot by slot is a row read in name order, and each clause carries the
// set of variables the planner counts it as binding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "edn/edn.h"
#include "query/query_tree.h"

namespace vornix_query::exec {

using SlotId = std::uint32_t;

// A set of slots as bits.
class SlotSet {
 public:
  void insert(SlotId s) {
    if (s / 64 >= words_.size()) words_.resize(s / 64 + 1);
    words_[s / 64] |= std::uint64_t{1} << (s % 64);
  }
  bool contains(SlotId s) const noexcept {
    return s / 64 < words_.size() && (words_[s / 64] >> (s % 64) & 1) != 0;
  }
  SlotSet& operator|=(const SlotSet& o) {
    if (o.words_.size() > words_.size()) words_.resize(o.words_.size());
    for (std::size_t i = 0; i < o.words_.size(); ++i) words_[i] |= o.words_[i];
    return *this;
  }

 private:
  std::vector<std::uint64_t> words_;
};

struct CTerm {
  enum class Kind : std::uint8_t { Var, Blank, Const };
  Kind kind = Kind::Blank;
  SlotId slot = 0;
  // The variable's name, for messages.
  std::string name;
  Edn constant;

  bool is_var() const noexcept { return kind == Kind::Var; }
};

struct CTarget {
  bool blank = true;
  SlotId slot = 0;
};

struct CBinding {
  enum class Kind : std::uint8_t { Scalar, Tuple, Coll, Rel };
  Kind kind = Kind::Scalar;
  // One target for Scalar (a variable) and Coll.
  std::vector<CTarget> targets;
};

struct CClause {
  enum class Kind : std::uint8_t { Pattern, Pred, Fn, Not, Or, Rule };
  Kind kind = Kind::Pattern;
  // Pattern, Not, Or.
  std::string src;
  // Pattern: e, a, v, tx, added.
  std::array<CTerm, 5> pos;
  // Pred, Fn, Rule.
  std::string name;
  std::vector<CTerm> args;
  // Fn.
  CBinding binding;
  // Not and Or: the join variables of not-join and or-join.
  std::optional<std::vector<SlotId>> join;
  // Not.
  std::vector<CClause> clauses;
  // Or.
  std::vector<std::vector<CClause>> branches;
  // The variables the planner counts the clause as binding.
  SlotSet vars;
};

struct CRule {
  std::string name;
  std::size_t required = 0;
  // The head variables' slots: required first, then the others.
  std::vector<SlotId> head;
  std::vector<std::string> head_names;
  std::vector<CClause> body;
  std::uint32_t width = 0;
};

// Slots of one scope: the names in order, and each tree variable's slot.
struct Scope {
  std::vector<std::string> names;
  std::vector<SlotId> slot_of;  // indexed by ast::VarId

  std::uint32_t width() const noexcept { return static_cast<std::uint32_t>(names.size()); }
  static Scope of(const ast::VarNames& names);
};

std::vector<CClause> compile_clauses(const ast::Clauses& clauses, const ast::VarNames& names,
                                     const Scope& scope);
CRule compile_rule(const ast::RuleDef& def);
// Definitions grouped by name, each name keeping its definitions' order.
std::map<std::string, std::vector<CRule>, std::less<>> compile_rules(
    const std::vector<ast::RuleDef>& defs);

}  // namespace vornix_query::exec
