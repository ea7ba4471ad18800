/*
 * Checks how EDN queries, rule sets and single clauses become syntax trees, mostly by comparing
 * text with tables of expected strings. Input goes through edn() into the parser and comes out as
 * the printed tree or the error's message, so one string comparison covers success and failure.
 * The tables fix which message a fault gives, which fault wins when there are several, how
 * variables are numbered and what validation accepts. The last tests build very deep and very long
 * inputs in code to check the nesting limit and large flat queries.
 */
#include "query/query_parser.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "query/query_validate.h"
#include "query/edn_text.h"
#include "query/tree_text.h"

namespace vornix_query::ast {
namespace {

using testing::edn;
using testing::tree_text;

// The tree's text, or the error's display text.
std::string parsed(std::string_view query) {
  // parse_query also validates, so messages such as "unbound variable ?x" come back through here
  // as well as syntax errors.
  auto q = parse_query(edn(query));
  return q ? tree_text(*q) : q.error().to_string();
}

std::string parsed_rules(std::string_view rule_set) {
  Edn rules = edn(rule_set);
  auto defs = parse_rules(rules.items());
  if (!defs) return defs.error().to_string();
  std::string out;
  // Definitions are joined with " | ", and an empty set gives an empty string.
  for (const RuleDef& r : *defs) out += (out.empty() ? "" : " | ") + tree_text(r);
  return out;
}

// (head inner), moving `inner` in: an initializer list would copy it.
Edn wrap(const char* head, Edn inner) {
  Edn::Items items;
  items.push_back(Edn::make_symbol(head));
  items.push_back(std::move(inner));
  return Edn::make_list(std::move(items));
}

// (not (not ... [?x :a] ...)) with `levels` clauses in all.
Edn nested_nots(std::size_t levels) {
  // The innermost pattern counts as the first level, so the loop starts at 1: three levels give
  // (not (not [?x :a])). Building from the inside out needs no recursion here, even for 30000
  // levels.
  Edn clause = edn("[?x :a]");
  for (std::size_t i = 1; i < levels; ++i) clause = wrap("not", std::move(clause));
  return clause;
}

// Builds [:find ?x :where clause after]. The default second clause binds ?x whatever the first one
// does, and a caller can pass a faulty one to see which of the two is reported.
Edn query_with_where(Edn clause, Edn after = edn("[?x :b]")) {
  Edn::Items items;
  items.push_back(Edn::keyword("find"));
  items.push_back(Edn::make_symbol("?x"));
  items.push_back(Edn::keyword("where"));
  items.push_back(std::move(clause));
  items.push_back(std::move(after));
  return Edn::make_vector(std::move(items));
}

TEST(QueryParserTest, EachErrorFromAMinimalInput) {
  struct Case {
    const char* input;
    const char* error;
    bool rule_set = false;  // the input is a rule set for parse_rules, not a query
  };
  const Case cases[] = {
      {"(:find ?x)", "query parse error: query must be a map or vector"},
      {"#{:find}", "query parse error: query must be a map or vector"},
      {"[:db/find ?e]", "query parse error: vector query must start with a keyword"},
      {"[?e :find ?e]", "query parse error: vector query must start with a keyword"},
      {"[]", "query parse error: query requires :find"},
      {"{:where []}", "query parse error: query requires :find"},
      {"{:find ?x}", "query parse error: :find must be a vector"},
      {"[:find]", "query parse error: :find requires at least one element"},
      {"{:find ()}", "query parse error: :find requires at least one element"},
      {"[:find [...]]", "query parse error: collection find takes one element"},
      {"[:find [?x ?y ...]]", "query parse error: collection find takes one element"},
      {"{:find [?x] :with ?x}", "query parse error: :with must be a vector"},
      {"{:find [?x] :in $}", "query parse error: :in must be a vector"},
      {"{:find [?x] :in [?x] :where {}}", "query parse error: :where must be a vector"},
      {"[:find ?x :with x]", "query parse error: expected variable, got x"},
      {"[:find (count 5)]", "query parse error: expected variable, got 5"},
      {"[:find (count \"?x\")]", "query parse error: expected variable, got \"?x\""},
      {"[:find ()]", "query parse error: empty find call"},
      {"[:find (1 ?x)]", "query parse error: find call must start with a symbol"},
      {"[:find (pull ?e)]", "query parse error: pull takes an entity variable and a pattern"},
      {"[:find (pull ?e [:a] 1)]", "query parse error: pull takes an entity variable and a pattern"},
      {"[:find (pull e [:a])]", "query parse error: expected variable, got e"},
      {"[:find (max ?n ?x)]", "query parse error: malformed aggregate (max \u2026)"},
      {"[:find (count)]", "query parse error: malformed aggregate (count \u2026)"},
      {"[:find (sample 1 ?x ?y)]", "query parse error: malformed aggregate (sample \u2026)"},
      {"[:find x]", "query parse error: bad find element x"},
      {"[:find {:a \"q\\\"\"}]", "query parse error: bad find element {:a \"q\\\"\"}"},
      {"[:find ?x :in [?x ?y ...]]", "query parse error: collection binding takes one variable"},
      {"[:find ?x :in [...]]", "query parse error: collection binding takes one variable"},
      {"[:find ?x :in [?x :a]]", "query parse error: expected variable, got :a"},
      {"[:find ?x :in [[?x _]]]", "query parse error: expected variable, got _"},
      {"[:find ?x :in %rules]", "query parse error: bad :in binding %rules"},
      {"[:find ?x :in (?x)]", "query parse error: bad :in binding (?x)"},
      {"[:find ?x :in ?x :where 1]", "query parse error: bad clause 1"},
      {"[:find ?x :in ?x :where ()]", "query parse error: empty list clause"},
      {"[:find ?x :in ?x :where ($db)]", "query parse error: empty list clause"},
      {"[:find ?x :in ?x :where (1 ?x)]", "query parse error: list clause must start with a symbol"},
      {"[:find ?x :in ?x :where (and [?x :a])]", "query parse error: (and \u2026) is only valid inside or"},
      {"[:find ?x :in ?x :where (or-join ?x [?x :a])]", "query parse error: or-join requires a variable vector"},
      {"[:find ?x :in ?x :where (or-join)]", "query parse error: or-join requires a variable vector"},
      {"[:find ?x :in ?x :where (not-join)]", "query parse error: not-join requires a variable vector"},
      {"[:find ?x :in ?x :where (not-join [x])]", "query parse error: expected variable, got x"},
      {"[:find ?x :in ?x :where [()]]", "query parse error: empty call clause"},
      {"[:find ?x :in ?x :where [(1 ?x)]]", "query parse error: call must start with a symbol"},
      {"[:find ?x :in ?x :where [(f ?x) ?y ?z]]", "query parse error: function clause takes one binding form"},
      {"[:find ?x :in ?x :where [(f ?x) _]]", "query parse error: bad binding form _"},
      {"[:find ?x :in ?x :where [(f ?x) (?y)]]", "query parse error: bad binding form (?y)"},
      {"[:find ?x :in ?x :where [(f ?x) [?y ?z ...]]]", "query parse error: collection binding takes one target"},
      {"[:find ?x :in ?x :where [(f ?x) [1 ?y]]]", "query parse error: bad binding target 1"},
      {"[:find ?x :in ?x :where [(f ?x) [[?y x]]]]", "query parse error: bad binding target x"},
      {"[:find ?x :in ?x :where [$hist]]", "query parse error: data pattern takes one to five positions"},
      {"[:find ?x :in ?x :where []]", "query parse error: data pattern takes one to five positions"},
      {"[:find ?x :in ?x :where [?x 2 3 4 5 6]]", "query parse error: data pattern takes one to five positions"},
      // Rule sets.
      {"[1]", "query parse error: rule definition must be a vector", true},
      {"[[]]", "query parse error: rule definition requires a head", true},
      {"[[[r ?a] [?a :x]]]", "query parse error: rule head must be a list", true},
      {"[[()]]", "query parse error: rule head requires a name", true},
      {"[[(\"r\" ?a)]]", "query parse error: rule name must be a symbol", true},
      {"[[(r [?a] b)]]", "query parse error: expected variable, got b", true},
      {"[[(r [a])]]", "query parse error: expected variable, got a", true},
      {"[[(r ?a) 1]]", "query parse error: bad clause 1", true},
      // Validation.
      {"[:find ?x]", "unbound variable ?x"},
      {"[:find ?x :in ?x :where (or [?x :a 1] [?y :b 2])]",
       "query parse error: or branches must bind the same variables"},
  };
  for (const Case& c : cases) {
    // The flag picks the parser, since a rule set is a bare vector of definitions with no
    // sections. Printing the input names the failing row, as the rows share one assertion.
    EXPECT_EQ(c.rule_set ? parsed_rules(c.input) : parsed(c.input), c.error) << c.input;
  }
}

// Fixes the order of checks through inputs with several faults. Reordering the checks would change
// the message even though the input is still refused.
TEST(QueryParserTest, TheFirstFaultInCheckOrderIsReported) {
  struct Case {
    const char* query;
    const char* error;
  };
  // An aggregate's variable is its last argument and is checked before the number in front of it:
  // (count 5 6) complains about 6, not 5. Parsing finishes before validation begins, so an unbound
  // variable is reported only once the syntax holds.
  const Case cases[] = {
      // Sections are read :find, :with, :in, :where, whatever order the map stores them in.
      {"{:where 1 :in 2 :with 3 :find 4}", "query parse error: :find must be a vector"},
      {"{:where 1 :in 2 :with 3 :find [?x]}", "query parse error: :with must be a vector"},
      {"{:where 1 :in 2 :find [?x]}", "query parse error: :in must be a vector"},
      {"[:where 1 :in 2 :with 3 :find x]", "query parse error: bad find element x"},
      {"[:where 1 :in x :with ?y :find ?x]", "query parse error: bad :in binding x"},
      // Only the first section of a name is read.
      {"{:find [?x] :in [?x] :where [] :where 1}", "find=Rel(?x) in=[Scalar(?x)] where=[]"},
      // The find shape before its elements, elements in order.
      {"[:find [x y ...]]", "query parse error: collection find takes one element"},
      {"[:find x (1)]", "query parse error: bad find element x"},
      {"[:find (pull 1)]", "query parse error: pull takes an entity variable and a pattern"},
      {"[:find (count 5 6)]", "query parse error: expected variable, got 6"},
      // Clauses in order; inside a clause, its own shape before its parts.
      {"[:find ?x :in ?x :where 1 ()]", "query parse error: bad clause 1"},
      {"[:find ?x :in ?x :where ($db 1)]", "query parse error: list clause must start with a symbol"},
      {"[:find ?x :in ?x :where [() ?y ?z]]", "query parse error: empty call clause"},
      {"[:find ?x :in ?x :where [(f) _ ?z]]", "query parse error: function clause takes one binding form"},
      {"[:find ?x :in ?x :where [(f) [1 2 ...]]]", "query parse error: collection binding takes one target"},
      {"[:find ?x :in ?x :where (or-join [1] (and))]", "query parse error: expected variable, got 1"},
      {"[:find ?x :in ?x :where (or [?x] ($db and [?x]))]", "query parse error: (and \u2026) is only valid inside or"},
      {"[:find ?x :in [?x 1 ...] :where 1]", "query parse error: collection binding takes one variable"},
      // Every parse check before validation; find variables, then :with, then or.
      {"[:find ?unbound :where (and)]", "query parse error: (and \u2026) is only valid inside or"},
      {"[:find ?a :with ?b]", "unbound variable ?a"},
      {"[:find ?x ?y :with ?w]", "unbound variable ?x"},
      {"[:find ?x :with ?w :in ?x :where (or [?x :a] [?y :b])]", "unbound variable ?w"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.query), c.error) << c.query;
}

// Each row gives one query in both forms. In several rows the map lists its sections in another
// order, which must not change the tree.
TEST(QueryParserTest, MapAndVectorFormsGiveEqualTrees) {
  struct Case {
    const char* vector_form;
    const char* map_form;
    const char* tree;
  };
  // The printed trees spell out defaults. Without :in the input is Db($), and a pattern gets
  // source $ and blanks up to five positions, so [?e :a ?v] prints as [$ ?e :a ?v _ _]. A symbol
  // such as _x is kept as written, and the source in front of a rule call does not show in the
  // text.
  const Case cases[] = {
      // Find shapes and elements.
      {"[:find ?x ?y :in ?x ?y]", "{:in [?x ?y] :find [?x ?y]}",
       "find=Rel(?x ?y) in=[Scalar(?x) Scalar(?y)] where=[]"},
      {"[:find [?x ...] :in ?x]", "{:find [[?x ...]] :in [?x]}", "find=Coll(?x) in=[Scalar(?x)] where=[]"},
      {"[:find [?x ?y] :in ?x ?y]", "{:find [[?x ?y]] :in [?x ?y]}",
       "find=Tuple(?x ?y) in=[Scalar(?x) Scalar(?y)] where=[]"},
      {"[:find [] :where]", "{:find [[]] :where []}", "find=Tuple() in=[Db($)] where=[]"},
      {"[:find ?x . :in ?x]", "{:find (?x .) :in (?x)}", "find=Scalar(?x) in=[Scalar(?x)] where=[]"},
      {"[:find (count ?x) (max 3 ?x) (min -1 ?x) (pull ?e [:a {:b [*]}]) :in ?x ?e]",
       "{:find [(count ?x) (max 3 ?x) (min -1 ?x) (pull ?e [:a {:b [*]}])] :in [?x ?e]}",
       "find=Rel((count ?x) (max 3 ?x) (min -1 ?x) (pull ?e [:a {:b [*]}])) in=[Scalar(?x) Scalar(?e)] "
       "where=[]"},
      {"[:find (sum ?v) . :with ?e :where [?e :a ?v]]", "{:with [?e] :find [(sum ?v) .] :where [[?e :a ?v]]}",
       "find=Scalar((sum ?v)) with=[?e] in=[Db($)] where=[[$ ?e :a ?v _ _]]"},
      // Every :in kind.
      {"[:find ?x :in $ $hist % ?x [?y ...] [[?a ?b]] [?c ?d] []]",
       "{:find [?x] :in [$ $hist % ?x [?y ...] [[?a ?b]] [?c ?d] []]}",
       "find=Rel(?x) in=[Db($) Db($hist) Rules Scalar(?x) Coll(?y) Rel(?a ?b) Tuple(?c ?d) Tuple()] where=[]"},
      // Every clause kind.
      {"[:find ?e :where [?e :name] [$hist ?e :name ?v ?tx false] [?e :a _x]]",
       "{:find [?e] :where [[?e :name] [$hist ?e :name ?v ?tx false] [?e :a _x]]}",
       "find=Rel(?e) in=[Db($)] where=[[$ ?e :name _ _ _] [$hist ?e :name ?v ?tx false] [$ ?e :a _x _ _]]"},
      {"[:find ?x :in ?x :where [(> ?x 1)] [(f ?x \"s\" _) ?y] [(g) [_ ?z]] [(h) [?w ...]] [(k) [[?p _]]]]",
       "{:where [[(> ?x 1)] [(f ?x \"s\" _) ?y] [(g) [_ ?z]] [(h) [?w ...]] [(k) [[?p _]]]] :in [?x] :find [?x]}",
       "find=Rel(?x) in=[Scalar(?x)] where=[[(> ?x 1)] [(f ?x \"s\" _) Scalar(?y)] [(g) Tuple(_ ?z)] "
       "[(h) Coll(?w)] [(k) Rel(?p _)]]"},
      {"[:find ?x :in ?x :where (not [?x :a]) ($h not-join [?x] [?x :b ?y] [?y :c])]",
       "{:find [?x] :in [?x] :where [(not [?x :a]) ($h not-join [?x] [?x :b ?y] [?y :c])]}",
       "find=Rel(?x) in=[Scalar(?x)] where=[(not $ [$ ?x :a _ _ _]) "
       "(not-join $h [?x] [$ ?x :b ?y _ _] [$ ?y :c _ _ _])]"},
      {"[:find ?x :where (or [?x :a 1] (and [?x :b 2] [?x :c 3])) ($db or-join [?x] [?y :d] (and))]",
       "{:find [?x] :where [(or [?x :a 1] (and [?x :b 2] [?x :c 3])) ($db or-join [?x] [?y :d] (and))]}",
       "find=Rel(?x) in=[Db($)] where=[(or $ {[$ ?x :a 1 _ _]} {[$ ?x :b 2 _ _] [$ ?x :c 3 _ _]}) "
       "(or-join $db [?x] {[$ ?y :d _ _ _]} {})]"},
      {"[:find ?x :in % ?x :where ($db my-rule ?x _ 1) (other)]",
       "{:find [?x] :in [% ?x] :where [($db my-rule ?x _ 1) (other)]}",
       "find=Rel(?x) in=[Rules Scalar(?x)] where=[(my-rule ?x _ 1) (other)]"},
  };
  for (const Case& c : cases) {
    auto from_vector = parse_query(edn(c.vector_form));
    auto from_map = parse_query(edn(c.map_form));
    // Stops here on an error, since the checks below dereference both results.
    ASSERT_TRUE(from_vector) << c.vector_form << ": " << from_vector.error().to_string();
    ASSERT_TRUE(from_map) << c.map_form << ": " << from_map.error().to_string();
    // The text pins the vector form, and the comparison after it ties the map form to the same
    // tree, so the expected string is written once.
    EXPECT_EQ(tree_text(*from_vector), c.tree);
    EXPECT_EQ(*from_vector, *from_map) << c.vector_form;
  }
}

// A keyword without a namespace at the top level of the vector opens a section, and what follows
// up to the next such keyword belongs to it. That is why :limit 10 is dropped as a unit and the
// :where after it is still read.
TEST(QueryParserTest, VectorFormSectionQuirks) {
  struct Case {
    const char* query;
    const char* tree;
  };
  const Case cases[] = {
      // A repeated section is not read; an unknown one is ignored.
      {"[:find ?e :where [?e :a 1] :where [?e :b 2]]", "find=Rel(?e) in=[Db($)] where=[[$ ?e :a 1 _ _]]"},
      {"[:find ?e :limit 10 :where [?e :a]]", "find=Rel(?e) in=[Db($)] where=[[$ ?e :a _ _ _]]"},
      // Keywords with a namespace are elements of the section they are in.
      {"[:find ?e :where [?e :db/ident :x/y]]", "find=Rel(?e) in=[Db($)] where=[[$ ?e :db/ident :x/y _ _]]"},
      {"[:find ?e :in ?e :where]", "find=Rel(?e) in=[Scalar(?e)] where=[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.query), c.tree) << c.query;
}

// Sections come out ordered by name, find before in before where, and the two :where entries keep
// their written order. That stability makes the first section of a name the first one written. An
// :in with nothing after it becomes an empty vector.
TEST(QueryParserTest, NormalizeToMapSortsSectionsStably) {
  auto m = normalize_to_map(edn("[:where [?e :a] :find ?e :where 1 :in]"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->to_string(), "{:find [?e], :in [], :where [[?e :a]], :where [1]}");
  // An empty vector is an acceptable empty map at this stage; the missing :find is reported later,
  // by parse_query.
  EXPECT_EQ(normalize_to_map(edn("[]"))->to_string(), "{}");
  EXPECT_EQ(normalize_to_map(edn("[?e :find]")).error().to_string(),
            "query parse error: vector query must start with a keyword");
}

// Numbers follow first appearance, with :find read first, so ?b gets 0 and ?a gets 1, and ?c gets
// 2 from the second clause. Later uses, including those inside not, reuse the number, which leaves
// three names.
TEST(QueryParserTest, VariablesAreNumberedOncePerQuery) {
  auto q = parse_query(edn("[:find ?b ?a :in ?a :where [?a :r ?b] [?b :r ?c] (not [?c :z ?a])]"));
  ASSERT_TRUE(q);
  ASSERT_EQ(q->names.size(), 3u);
  EXPECT_EQ(q->names.name(0), "?b");
  EXPECT_EQ(q->names.name(1), "?a");
  EXPECT_EQ(q->names.name(2), "?c");
  // where[1] is [?b :r ?c], so its entity and value are variables 0 and 2.
  const auto& p = std::get<Clause::Pattern>(q->where[1].data);
  EXPECT_EQ(p.e, (Term{Term::Var{0}}));
  EXPECT_EQ(p.v, (Term{Term::Var{2}}));
}

// Definitions print as the name, the required variables in brackets, the other head variables,
// then the body. A vector in the head, as in (ancestor [?a] ?b), holds the required ones; without
// it the brackets are empty.
TEST(QueryParserTest, RuleDefinitions) {
  struct Case {
    const char* rules;
    const char* defs;
  };
  const Case cases[] = {
      {"[[(ancestor [?a] ?b) [?a :parent ?b]]]", "ancestor [?a] ?b: [$ ?a :parent ?b _ _]"},
      {"[[(r ?a)]]", "r [] ?a:"},
      {"[((r []) (q))]", "r [] : (q)"},
      {"[[(r ?a ?b) [?a :x ?b]] [(r ?a ?b) (r ?b ?a) (or [?a :y] [?a :z])]]",
       "r [] ?a ?b: [$ ?a :x ?b _ _] | r [] ?a ?b: (r ?b ?a) (or $ {[$ ?a :y _ _ _]} {[$ ?a :z _ _ _]})"},
      // An or inside a rule body is not validated.
      {"[[(r ?a) (or [?a :y] [?b :z])]]", "r [] ?a: (or $ {[$ ?a :y _ _ _]} {[$ ?b :z _ _ _]})"},
      {"[]", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed_rules(c.rules), c.defs) << c.rules;

  // Each definition numbers its own variables, head first.
  auto defs = parse_rules(edn("[[(r ?x ?y) [?z :a ?x]] [(r [?y] ?x) [?x :a ?y]]]").items());
  ASSERT_TRUE(defs);
  // ?x and ?y take 0 and 1 from the head, so ?z from the body gets 2.
  EXPECT_EQ((*defs)[0].vars, (std::vector<VarId>{0, 1}));
  EXPECT_EQ((*defs)[0].names.name(2), "?z");
  // Numbering starts again: ?y is 0 here because it comes first in this head, though it was 1 in
  // the definition before.
  EXPECT_EQ((*defs)[1].required, (std::vector<VarId>{0}));
  EXPECT_EQ((*defs)[1].names.name(0), "?y");
}

TEST(QueryParserTest, ValidationBindsAndChecksOr) {
  struct Case {
    const char* query;
    const char* result;  // "ok" or the error text
  };
  // Validation counts a variable as bound when some clause exposes it, without asking whether the
  // clause could produce a value, so [(> ?x 1)] or a rule call is enough for ?x. A not exposes its
  // inner variables, while not-join and or-join expose just those in their vector. An or with no
  // branches has nothing to compare and passes.
  const Case cases[] = {
      {"[:find ?x :where [?e :a ?v]]", "unbound variable ?x"},
      {"[:find ?x :in $ ?x]", "ok"},
      {"[:find ?a ?b ?c ?d :in [?a ...] [[?b]] [?c ?d]]", "ok"},
      {"[:find (count ?v) :with ?w :where [?e :a ?v]]", "unbound variable ?w"},
      {"[:find (pull ?e [:a]) :where [?e :a]]", "ok"},
      {"[:find (pull ?e [:a]) :where [?x :a]]", "unbound variable ?e"},
      {"[:find ?x :where [(> ?x 1)]]", "ok"},
      {"[:find ?x :where (my-rule ?x)]", "ok"},
      {"[:find ?y ?z ?w ?p :where [(f) ?y] [(f) [_ ?z]] [(f) [?w ...]] [(f) [[?p]]]]", "ok"},
      {"[:find ?y :where [(f) [_ ...]]]", "unbound variable ?y"},
      {"[:find ?y :where [?x :a] (not [?x :b ?y])]", "ok"},
      {"[:find ?y :where [?x :a] (not-join [?x] [?x :b ?y])]", "unbound variable ?y"},
      {"[:find ?x :where (or-join [?x] [?x :a 1] [?y :b 2])]", "ok"},
      {"[:find ?y :where [?x :a] (or-join [?x] [?y :b])]", "unbound variable ?y"},
      {"[:find ?x :where (or [?x :a 1] [?x :b 2])]", "ok"},
      {"[:find ?x :where [?x] (or [?x :a 1] [?y :b 2])]", "query parse error: or branches must bind the same variables"},
      {"[:find ?x :where [?x] (or [?x :a 1] (and))]", "query parse error: or branches must bind the same variables"},
      {"[:find ?x :where [?x] (or)]", "ok"},
      // Repeats and order within a branch do not matter.
      {"[:find ?x :where (or (and [?x :a ?y] [?y :b ?x]) [?y :c ?x])]", "ok"},
      // Nested in a not, in a branch of an or, in an or-join.
      {"[:find ?x :where [?x] (not (or [?x :a] [?y :b]))]", "query parse error: or branches must bind the same variables"},
      {"[:find ?x :where (or (and [?x] (or [?x :a] [?y :b])) (and [?x] [?y]))]",
       "query parse error: or branches must bind the same variables"},
      {"[:find ?x :where [?x] (or-join [?x] (or [?x :a] [?y :b]))]", "query parse error: or branches must bind the same variables"},
  };
  for (const Case& c : cases) {
    auto q = parse_query(edn(c.query));
    EXPECT_EQ(q ? std::string("ok") : q.error().to_string(), c.result) << c.query;
  }
}

TEST(QueryParserTest, ClauseVarsByKind) {
  struct Case {
    const char* clause;
    const char* vars;
  };
  // Sources, constants, blanks and the called name are left out. not and or report what is nested
  // in them, but the join forms report their vector alone: (or-join [?x ?w] [?x :a ?y]) gives ?w
  // and ?x, with ?w unused in the branch and ?y hidden.
  const Case cases[] = {
      {"[$h ?e ?a ?v ?t ?op]", "?a ?e ?op ?t ?v"},
      {"[?e :a _ 5]", "?e"},
      {"[(> ?x ?y 1 _)]", "?x ?y"},
      {"[(f ?x) ?r]", "?r ?x"},
      {"[(f ?x) [?r _ ?s]]", "?r ?s ?x"},
      {"[(f) [?r ...]]", "?r"},
      {"[(f) [_ ...]]", ""},
      {"[(f) [[?r ?s]]]", "?r ?s"},
      {"(not [?x :a ?y] [(f ?z)])", "?x ?y ?z"},
      {"(not-join [?x] [?x :a ?y])", "?x"},
      {"(or [?x :a] (and [?y :b] (not [?z])))", "?x ?y ?z"},
      {"(or-join [?x ?w] [?x :a ?y])", "?w ?x"},
      {"(r ?x _ 1 ?y)", "?x ?y"},
  };
  for (const Case& c : cases) {
    // Each clause gets a fresh table; parse_clause fills it, and the ids from clause_vars have
    // meaning only against that same table.
    VarNames names;
    auto clause = parse_clause(edn(c.clause), names);
    ASSERT_TRUE(clause) << c.clause;
    std::vector<std::string> got;
    for (VarId v : clause_vars(*clause).ids()) got.push_back(names.name(v));
    // Ids follow the order of appearance, so the names are sorted to match the alphabetical
    // expected text.
    std::ranges::sort(got);
    std::string text;
    for (const auto& n : got) text += (text.empty() ? "" : " ") + n;
    EXPECT_EQ(text, c.vars) << c.clause;
  }
}

TEST(QueryParserTest, ClauseNestingIsBoundedAndDeepValuesAreNot) {
  // The limit is inclusive: kMaxClauseDepth levels parse, and one more is refused below.
  EXPECT_TRUE(parse_query(query_with_where(nested_nots(kMaxClauseDepth))));
  const std::string too_deep = "query parse error: clauses nested deeper than " + std::to_string(kMaxClauseDepth);
  auto over = parse_query(query_with_where(nested_nots(kMaxClauseDepth + 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), too_deep);
  // The depth check is reached in check order: a fault after the deep clause is not reported.
  auto far = parse_query(query_with_where(nested_nots(30000), Edn::make_long(1)));
  // The trailing 1 alone would give "bad clause 1"; getting the depth message instead shows that
  // parsing stopped inside the first clause.
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().to_string(), too_deep);

  // Branches of or nest too.
  Edn clause = edn("[?x :a]");
  // Each round adds an or and an and, so 30000 rounds nest 60000 lists around one pattern.
  for (int i = 0; i < 30000; ++i) {
    clause = wrap("or", wrap("and", std::move(clause)));
  }
  EXPECT_EQ(parse_query(query_with_where(std::move(clause))).error().to_string(), too_deep);

  // A deep constant is only copied.
  Edn deep = Edn::make_long(1);
  for (int i = 0; i < 30000; ++i) {
    Edn::Items one;
    // Moving the inner value in keeps each step cheap; a copy would repeat the whole depth built
    // so far.
    one.push_back(std::move(deep));
    deep = Edn::make_vector(std::move(one));
  }
  // The initializer list copies deep, which is wanted because the checks below still need it. The
  // vector is a pattern with deep as its value, so the depth sits in a constant and the clause
  // limit does not apply.
  auto q = parse_query(query_with_where(Edn::make_vector({Edn::make_symbol("?x"), Edn::keyword("a"), deep})));
  ASSERT_TRUE(q);
  // Compares the constant down to its innermost 1, so a truncated copy would fail.
  EXPECT_EQ(std::get<Clause::Pattern>(q->where[0].data).v, (Term{Term::Const{deep}}));
  // And printed whole in an error text.
  Edn::Items one;
  // Copied again, not moved, because deep.to_string() is part of the expected text. A set is no
  // valid clause, so it ends up in the message.
  one.push_back(deep);
  auto bad = parse_query(query_with_where(Edn::make_set(std::move(one))));
  EXPECT_EQ(bad.error().to_string(), "query parse error: bad clause #{" + deep.to_string() + "}");
}

TEST(QueryParserTest, LongFlatQueries) {
  // Many clauses, branches and distinct variables: everything stays in one pass over the input.
  const int n = 20000;
  Edn::Items where;
  // One or clause gathers a branch from each round of the loop. Each branch uses ?x alone, so the
  // check that branches bind the same variables has 20000 branches to go through and passes.
  Edn::Items branches = {Edn::make_symbol("or")};
  for (int i = 0; i < n; ++i) {
    std::string v = "?v" + std::to_string(i);
    where.push_back(Edn::make_vector({Edn::make_symbol("?x"), Edn::keyword("a"), Edn::make_symbol(v)}));
    branches.push_back(Edn::make_vector({Edn::make_symbol("?x"), Edn::make_long(i)}));
  }
  where.push_back(Edn::make_list(std::move(branches)));
  // ?v19999 is the variable of the last round, n - 1; with a smaller n it would be unbound and the
  // query would fail validation.
  Edn query = Edn::make_map({{Edn::keyword("find"), edn("[?x ?v19999]")},
                             {Edn::keyword("where"), Edn::make_vector(std::move(where))}});
  auto q = parse_query(query);
  ASSERT_TRUE(q);
  // ?x plus the n numbered variables; the clause count below is n patterns plus the one or.
  EXPECT_EQ(q->names.size(), static_cast<std::size_t>(n + 1));
  EXPECT_EQ(q->where.size(), static_cast<std::size_t>(n + 1));
}

}  // namespace
}  // namespace vornix_query::ast
