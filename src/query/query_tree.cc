/*
 * Gives each query variable a small number and builds the rest of the tree's helpers on those
 * numbers. VarNames issues ids, VarSet uses them as bit positions, and terms intern their
 * variables through the same table. Diagnostics turn ids back into names, so an id means something
 * only together with the VarNames that issued it.
 */
#include "query/query_tree.h"

#include <algorithm>
#include <bit>

namespace vornix_query::ast {

// The id is the name's index in names_, so new names get 0, 1, 2 in order of first appearance and
// a repeated name gets its first id back. Both containers must grow together for that to hold.
VarId VarNames::intern(std::string_view name) {
  auto it = ids_.lower_bound(name);
  if (it != ids_.end() && it->first == name) return it->second;
  auto id = static_cast<VarId>(names_.size());
  ids_.emplace_hint(it, std::string(name), id);
  names_.emplace_back(name);
  return id;
}

std::optional<VarId> VarNames::find(std::string_view name) const {
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void VarSet::insert(VarId id) {
  // Id 70 needs word 1, bit 6, so a one-word set grows to two.
  if (id / 64 >= words_.size()) words_.resize(id / 64 + 1, 0);
  words_[id / 64] |= std::uint64_t{1} << (id % 64);
}

VarSet& VarSet::operator|=(const VarSet& other) {
  if (other.words_.size() > words_.size()) words_.resize(other.words_.size(), 0);
  for (std::size_t i = 0; i < other.words_.size(); ++i) words_[i] |= other.words_[i];
  return *this;
}

bool VarSet::empty() const noexcept {
  return std::ranges::all_of(words_, [](std::uint64_t w) { return w == 0; });
}

std::vector<VarId> VarSet::ids() const {
  std::vector<VarId> out;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    // Clearing the lowest set bit each round yields ids in ascending order: 0b1010 gives 1, then
    // 3.
    for (std::uint64_t w = words_[i]; w != 0; w &= w - 1) {
      out.push_back(static_cast<VarId>(i * 64 + static_cast<std::size_t>(std::countr_zero(w))));
    }
  }
  return out;
}

// Compares members, not storage: extra words in the longer set are allowed as long as they are
// zero.
bool operator==(const VarSet& a, const VarSet& b) {
  const auto& shorter = a.words_.size() <= b.words_.size() ? a.words_ : b.words_;
  const auto& longer = a.words_.size() <= b.words_.size() ? b.words_ : a.words_;
  if (!std::equal(shorter.begin(), shorter.end(), longer.begin())) return false;
  return std::all_of(longer.begin() + static_cast<std::ptrdiff_t>(shorter.size()), longer.end(),
                     [](std::uint64_t w) { return w == 0; });
}

VarId FindElem::var() const {
  return std::visit([](const auto& e) { return e.var; }, data);
}

// The span points into this FindSpec, so it must not outlive it; a single element is viewed as a
// span of length one.
std::span<const FindElem> FindSpec::elems() const {
  struct Elems {
    std::span<const FindElem> operator()(const Rel& r) const { return r.elems; }
    std::span<const FindElem> operator()(const Coll& c) const { return {&c.elem, 1}; }
    std::span<const FindElem> operator()(const Tuple& t) const { return t.elems; }
    std::span<const FindElem> operator()(const Scalar& s) const { return {&s.elem, 1}; }
  };
  return std::visit(Elems{}, data);
}

namespace {

std::string quoted(const std::string& text) { return Edn::make_str(text).to_string(); }

std::string quoted_list(const std::vector<VarId>& vars, const VarNames& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names.name(vars[i]));
  }
  return out + "]";
}

}  // namespace

std::string InSpec::diagnostic(const VarNames& names) const {
  struct Render {
    const VarNames& names;
    std::string operator()(const Db& d) const { return "Db(" + quoted(d.src) + ")"; }
    std::string operator()(const Rules&) const { return "Rules"; }
    std::string operator()(const Scalar& s) const {
      return "Scalar(" + quoted(names.name(s.var)) + ")";
    }
    std::string operator()(const Tuple& t) const {
      return "Tuple(" + quoted_list(t.vars, names) + ")";
    }
    std::string operator()(const Coll& c) const {
      return "Coll(" + quoted(names.name(c.var)) + ")";
    }
    std::string operator()(const Rel& r) const { return "Rel(" + quoted_list(r.vars, names) + ")"; }
  };
  return std::visit(Render{names}, data);
}

// Never fails: whatever is not a blank or a variable becomes a constant, including the symbol _x
// and the string "?x". Blanks are not interned, so two of them never share an id.
Term Term::parse(const Edn& value, VarNames& names) {
  if (value.is(Edn::Kind::Symbol)) {
    const std::string& text = value.as_symbol();
    if (text == "_") return Term{Blank{}};
    if (text.starts_with('?')) return Term{Var{names.intern(text)}};
  }
  return Term{Const{value}};
}

// Out of line: Clause is complete only here.
bool Clause::Not::operator==(const Not&) const = default;
bool Clause::Or::operator==(const Or&) const = default;

}  // namespace vornix_query::ast
