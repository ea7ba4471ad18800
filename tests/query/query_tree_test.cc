/*
 * Checks the value types that make up a parsed query: interned variable names, variable sets, find
 * and in specs, and nested clauses. Variables travel through the tree as small ids, and only the
 * VarNames that issued an id can turn it back into text. The tests share no state and can run in
 * any order.
 */
#include "query/query_tree.h"

#include <gtest/gtest.h>

namespace vornix_query::ast {
namespace {

TEST(QueryTreeTest, VarNamesNumberInOrderOfFirstAppearance) {
  VarNames names;
  EXPECT_EQ(names.intern("?b"), 0u);
  EXPECT_EQ(names.intern("?a"), 1u);
  // A repeated name keeps its first id and uses up no new one.
  EXPECT_EQ(names.intern("?b"), 0u);
  EXPECT_EQ(names.name(1), "?a");
  EXPECT_EQ(names.find("?a"), VarId{1});
  EXPECT_EQ(names.find("?c"), std::nullopt);
}

TEST(QueryTreeTest, VarSetsCompareByMembersOnly) {
  VarSet a, b;
  a.insert(3);
  // 130 does not fit in the 64 bits of one machine word, so the set has to handle ids past that.
  a.insert(130);
  b.insert(3);
  EXPECT_NE(a, b);
  b.insert(130);
  EXPECT_EQ(a, b);
  VarSet wide;
  wide.insert(200);
  VarSet narrow;
  narrow.insert(1);
  // The union goes into a copy, because narrow must still be {1} for the comparison below.
  VarSet c = narrow;
  c |= wide;
  EXPECT_TRUE(c.contains(1) && c.contains(200) && !c.contains(64));
  EXPECT_EQ(c.ids(), (std::vector<VarId>{1, 200}));
  // A set that grew wide and the same members in a narrow set are equal.
  VarSet grown;
  grown.insert(1);
  grown |= VarSet{};
  EXPECT_EQ(narrow, grown);
  EXPECT_TRUE(VarSet{}.empty());
}

TEST(QueryTreeTest, FindElemsOfEveryShape) {
  FindElem x{FindElem::Var{0}}, y{FindElem::Agg{"count", std::nullopt, 1}};
  // The extra parentheses keep the macro from splitting its arguments at the comma in {x, y}.
  EXPECT_EQ((FindSpec{FindSpec::Rel{{x, y}}}.elems().size()), 2u);
  EXPECT_EQ(FindSpec{FindSpec::Tuple{{}}}.elems().size(), 0u);
  EXPECT_EQ(FindSpec{FindSpec::Coll{y}}.elems()[0], y);
  EXPECT_EQ(FindSpec{FindSpec::Scalar{x}}.elems()[0].var(), 0u);
  // For an aggregate, var() is the variable it ranges over.
  EXPECT_EQ(y.var(), 1u);
}

TEST(QueryTreeTest, InSpecDiagnostics) {
  VarNames names;
  VarId a = names.intern("?a"), b = names.intern("?b");
  const std::pair<InSpec, const char*> cases[] = {
      {InSpec{InSpec::Db{"$hist"}}, R"(Db("$hist"))"},
      {InSpec{InSpec::Rules{}}, "Rules"},
      {InSpec{InSpec::Scalar{a}}, R"(Scalar("?a"))"},
      {InSpec{InSpec::Tuple{{a, b}}}, R"(Tuple(["?a", "?b"]))"},
      {InSpec{InSpec::Coll{b}}, R"(Coll("?b"))"},
      {InSpec{InSpec::Rel{{}}}, "Rel([])"},
  };
  for (const auto& [spec, text] : cases) EXPECT_EQ(spec.diagnostic(names), text);
}

TEST(QueryTreeTest, ClausesCompareDeeply) {
  Clause leaf{Clause::Pattern{"$", Term{Term::Var{0}}, Term{Term::Const{Edn::keyword("a")}},
                              Term{Term::Blank{}}, Term{Term::Blank{}}, Term{Term::Blank{}}}};
  Clause other = leaf;
  std::get<Clause::Pattern>(other.data).a = Term{Term::Const{Edn::keyword("b")}};
  // x and y differ in one keyword, inside a Not in the second Or branch, so a comparison that
  // stopped at the outer clause would call them equal.
  Clause x{Clause::Or{"$", std::nullopt, {{leaf}, {Clause{Clause::Not{"$", std::vector<VarId>{0}, {leaf}}}}}}};
  Clause y{Clause::Or{"$", std::nullopt, {{leaf}, {Clause{Clause::Not{"$", std::vector<VarId>{0}, {other}}}}}}};
  EXPECT_EQ(x, x);
  EXPECT_NE(x, y);
}

}  // namespace
}  // namespace vornix_query::ast
