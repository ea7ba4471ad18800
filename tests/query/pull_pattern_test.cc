/*
 * Feeds hand-built EDN patterns to the pull pattern parser and compares each outcome, printed as
 * one string, with a literal. The parse helper sends a success through show and a failure through
 * render_error, so a table row needs only an input and the expected text. Most tests are such
 * tables, run against the people database, whose attribute ids 100 to 108 appear in the expected
 * strings. The deep nesting test calls parse_pattern itself and walks the result in a loop,
 * because show calls itself once for each nested pattern.
 */
#include "query/pull_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/pull_fixture.h"
#include "query/test_values.h"

namespace vornix_query::pull {
namespace {

using namespace vornix_query::testing;

// A compact rendering of a parsed pattern: flags, then each spec as direction, id, keyword and
// the options that differ from the defaults.
std::string show(const PullPattern& p) {
  // The flags are printed before the specs, so where * or :db/id stood in the input does not show.
  // The specs keep their parsed order, which the expected strings do check.
  std::string out = "[";
  if (p.wildcard) out += "* ";
  if (p.include_id) out += "id ";
  for (const PullSpec& s : p.specs) {
    // The direction is printed apart from the id because a reverse spec carries the forward
    // attribute's id: :person/_friend shows as "rev 101:person/_friend".
    out += s.attr.is_reverse() ? "rev " : "";
    out += std::to_string(s.attr.id.value) + s.attr.keyword.to_string();
    if (s.output_key) out += " as " + s.output_key->to_string();
    // A limit of any other kind prints nothing, which keeps an unset limit apart from an explicit
    // nil and from a count of 0.
    if (s.limit.kind == PullLimit::Kind::None) out += " limit nil";
    if (s.limit.kind == PullLimit::Kind::Count) out += " limit " + std::to_string(s.limit.count);
    // Tests for presence, not content, so an empty vector as the default still shows as "default
    // []".
    if (s.default_value) out += " default " + s.default_value->to_string();
    switch (s.sub.kind) {
      case SubSelect::Kind::Plain: break;
      case SubSelect::Kind::Recurse:
        // An absent depth means unbounded. Depth 0 is present and prints as " depth 0", so the two
        // cannot be confused.
        out += s.sub.depth ? " depth " + std::to_string(*s.sub.depth) : " ...";
        break;
      case SubSelect::Kind::Pattern: out += " " + show(*s.sub.pattern); break;
    }
    // The separator follows the last spec too, which is why expected strings end in ", ]" whenever
    // there is a spec, and an empty pattern is just "[]".
    out += ", ";
  }
  return out + "]";
}

// An error text starts with its kind, such as "Parse:" or "UnknownIdent:", and a pattern with "[",
// so one string can stand for either outcome. The default argument builds a new people database
// for each call that omits it.
std::string parse(const Edn& pattern, const vornix_db::Db& db = people_db()) {
  auto p = parse_pattern(db, pattern);
  return p ? show(*p) : render_error(p.error());
}

// Each row has a single fault. A set is refused as a pattern, though a list is accepted elsewhere.
// A reverse name is looked up in its forward form, so :person/_nope is reported as :person/nope
// and :person/_ as :person/.
TEST(PullPatternTest, EveryErrorMessageFromAMinimalInput) {
  struct Case {
    Edn pattern;
    const char* want;
  };
  const Case cases[] = {
      {EK("person/name"), "Parse: query parse error: pull pattern must be a vector"},
      {Edn::make_set({EK("person/name")}), "Parse: query parse error: pull pattern must be a vector"},
      {EV({EL(1)}), "Parse: query parse error: bad pull spec 1"},
      {EV({ES("*")}), "Parse: query parse error: bad pull spec \"*\""},
      {EV({ESym("?x")}), "Parse: query parse error: bad pull spec ?x"},
      {EV({ELst({EK("person/name")})}), "Parse: query parse error: bad pull spec (:person/name)"},
      {EV({Edn()}), "Parse: query parse error: bad pull spec nil"},
      {EV({EM({{EK("person/friend"), EL(-1)}})}), "Parse: query parse error: bad recursion depth"},
      {EV({EM({{EK("person/friend"), EK("person/name")}})}),
       "Parse: query parse error: pull pattern must be a vector"},
      {EV({EM({{ES("x"), EV({})}})}), "Parse: query parse error: bad attribute spec \"x\""},
      {EV({EV({ES("x")})}), "Parse: query parse error: bad attribute spec [\"x\"]"},
      {EV({EM({{ELst({EK("person/friend")}), EL(1)}})}),
       "Parse: query parse error: bad attribute spec (:person/friend)"},
      {EV({EV({})}), "Parse: query parse error: empty attribute spec"},
      {EV({EV({EK("person/name"), EK("as")})}),
       "Parse: query parse error: attribute option requires a value"},
      {EV({EV({EK("person/name"), EK("bogus"), EL(1)})}),
       "Parse: query parse error: unknown attribute option :bogus"},
      {EV({EV({EK("person/name"), ES("as"), EL(1)})}),
       "Parse: query parse error: unknown attribute option \"as\""},
      {EV({EV({EK("person/friend"), EK("limit"), EL(-1)})}), "Parse: query parse error: bad :limit value"},
      {EV({EV({EK("person/friend"), EK("limit"), Edn::make_double(1.5)})}),
       "Parse: query parse error: bad :limit value"},
      {EV({EK("person/nope")}), "UnknownIdent: unknown ident :person/nope"},
      {EV({EK("person/_nope")}), "UnknownIdent: unknown ident :person/nope"},
      {EV({EK("person/_")}), "UnknownIdent: unknown ident :person/"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the printed pattern identifies the one that failed.
    SCOPED_TRACE(c.pattern.to_string());
    EXPECT_EQ(parse(c.pattern), c.want);
  }
}

// Where an input has several faults, the first in reading order is reported: a map pair's value
// before its key, an attribute before its options, option pairs left to right.
TEST(PullPatternTest, TheFirstFaultInReadingOrderIsReported) {
  // Each row has at least two faults. In {[:person/nope :bogus 1] -1} the depth -1 wins over both
  // the unknown ident and the unknown option in the key. In [:person/name :bogus] the missing
  // value is reported before the option's name is judged.
  struct Case {
    Edn pattern;
    const char* want;
  };
  const Case cases[] = {
      {EV({EL(1), EK("person/nope")}), "Parse: query parse error: bad pull spec 1"},
      {EV({EK("person/nope"), EL(1)}), "UnknownIdent: unknown ident :person/nope"},
      {EV({EM({{EV({EK("person/nope"), EK("bogus"), EL(1)}), EL(-1)}})}),
       "Parse: query parse error: bad recursion depth"},
      {EV({EM({{EK("person/nope"), EV({EL(1)})}})}), "Parse: query parse error: bad pull spec 1"},
      {EV({EM({{EK("person/nope"), EV({EK("person/name")})}})}),
       "UnknownIdent: unknown ident :person/nope"},
      {EV({EV({EK("person/nope"), EK("bogus"), EL(1)})}), "UnknownIdent: unknown ident :person/nope"},
      {EV({EV({EK("person/name"), EK("bogus")})}),
       "Parse: query parse error: attribute option requires a value"},
      {EV({EV({EK("person/name"), EK("as"), EK("n"), EK("limit")})}),
       "Parse: query parse error: attribute option requires a value"},
      {EV({EV({EK("person/name"), EK("limit"), EL(-1), EK("bogus"), EL(1)})}),
       "Parse: query parse error: bad :limit value"},
      {EV({EV({EK("person/name"), EK("bogus"), EL(1), EK("limit"), EL(-1)})}),
       "Parse: query parse error: unknown attribute option :bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.to_string());
    EXPECT_EQ(parse(c.pattern), c.want);
  }
}

// One map can give several specs, one for each pair, and a nested wildcard prints as "[* ]"
// because it has a flag but no specs. Options may repeat, with the last one kept.
TEST(PullPatternTest, ParsesSpecsOptionsAndSubSelections) {
  struct Case {
    const char* name;
    Edn pattern;
    const char* want;
  };
  const Case cases[] = {
      {"wildcard and :db/id anywhere", EV({EK("person/name"), EK("db/id"), ESym("*")}), "[* id 100:person/name, ]"},
      {"the same, reordered", EV({ESym("*"), EK("person/name"), EK("db/id")}), "[* id 100:person/name, ]"},
      {"a list", ELst({EK("person/name")}), "[100:person/name, ]"},
      {"options", EV({EV({EK("person/tags"), EK("as"), EK("t"), EK("limit"), EL(5), EK("default"), EV({})})}),
       "[103:person/tags as :t limit 5 default [], ]"},
      {"only the option's name counts", EV({EV({EK("person/name"), EK("x/as"), EK("n")})}),
       "[100:person/name as :n, ]"},
      {"later options replace earlier ones",
       EV({EV({EK("person/name"), EK("as"), EK("a"), EK("as"), EK("b"), EK("default"), EL(1),
               EK("default"), EL(2)})}),
       "[100:person/name as :b default 2, ]"},
      {"limit nil", EV({EV({EK("person/friend"), EK("limit"), Edn()})}), "[101:person/friend limit nil, ]"},
      {"limit 0", EV({EV({EK("person/friend"), EK("limit"), EL(0)})}), "[101:person/friend limit 0, ]"},
      {"depth 0", EV({EM({{EK("person/friend"), EL(0)}})}), "[101:person/friend depth 0, ]"},
      {"unbounded", EV({EM({{EK("person/friend"), ESym("...")}})}), "[101:person/friend ..., ]"},
      {"nested list", EV({EM({{EK("person/friend"), ELst({EK("person/name")})}})}),
       "[101:person/friend [100:person/name, ], ]"},
      {"map pairs in stored order, each with its own sub-selection",
       EV({EM({{EK("person/next"), EL(2)}, {EV({EK("person/friend"), EK("as"), EK("f")}), EV({ESym("*")})}})}),
       "[106:person/next depth 2, 101:person/friend as :f [* ], ]"},
      {"reverse with options and recursion",
       EV({EV({EK("person/_friend"), EK("as"), EK("by"), EK("limit"), EL(2), EK("default"), EL(0)}),
           EM({{EK("person/_next"), ESym("...")}})}),
       "[rev 101:person/_friend as :by limit 2 default 0, rev 106:person/_next ..., ]"},
      {"an empty pattern", EV({}), "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.pattern), c.want);
  }
}

TEST(PullPatternTest, DbIdIsOnlySpecialAsAPlainElement) {
  // Inside a vector spec or as a map key, :db/id is looked up like any other attribute, and
  // people_idents does not define it, so both forms fail at first.
  const Edn as_vector = EV({EV({EK("db/id"), EK("as"), EK("id")})});
  const Edn as_key = EV({EM({{EK("db/id"), EV({EK("person/name")})}})});
  EXPECT_EQ(parse(as_vector), "UnknownIdent: unknown ident :db/id");
  EXPECT_EQ(parse(as_key), "UnknownIdent: unknown ident :db/id");

  // Registering an ident is enough to make both forms parse. The schema stays as it was, with no
  // definition for 109.
  vornix_db::Idents idents = people_idents();
  idents.insert(Keyword::parse("db/id"), EntityId(109));
  vornix_db::Db db = people_db({}, people_schema(), idents);
  EXPECT_EQ(parse(as_vector, db), "[109:db/id as :id, ]");
  EXPECT_EQ(parse(as_key, db), "[109:db/id [100:person/name, ], ]");
  // As a plain element the keyword still sets the id flag, even now that an attribute of that name
  // exists.
  EXPECT_EQ(parse(EV({EK("db/id")}), db), "[id ]");
}

// Nested patterns 100,000 deep are parsed and freed without deep native recursion, and the error
// of the innermost one is still the one reported.
TEST(PullPatternTest, DeeplyNestedPatternsParseAndFree) {
  constexpr int kDepth = 100000;
  // Each round wraps the pattern in one map inside one vector, so the result has kDepth
  // sub-selections above the innermost pattern.
  auto nest = [](Edn inner) {
    for (int i = 0; i < kDepth; ++i) {
      // The containers are filled by hand so that inner can be moved. The elements of an
      // initializer_list are const, so EM and EV could only copy the nested value in each round.
      Edn::Pairs pair;
      pair.emplace_back(EK("person/friend"), std::move(inner));
      Edn::Items items;
      items.push_back(Edn::make_map(std::move(pair)));
      inner = Edn::make_vector(std::move(items));
    }
    return inner;
  };
  auto ok = parse_pattern(people_db(), nest(EV({EK("person/name")})));
  ASSERT_TRUE(ok.has_value());
  // This pointer looks into ok, which must outlive the walk.
  const PullPattern* p = &*ok;
  int depth = 0;
  // Stops at the innermost pattern, whose spec is plain and has no sub-pattern. The emptiness test
  // has to come first, as it guards specs[0].
  for (; !p->specs.empty() && p->specs[0].sub.pattern; p = p->specs[0].sub.pattern.get()) ++depth;
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(p->specs[0].attr.id, kName);

  // Only a failing pattern this deep may go through parse, since a success would send show down
  // 100,000 native calls.
  EXPECT_EQ(parse(nest(EV({ESym("?x")}))), "Parse: query parse error: bad pull spec ?x");
}

}  // namespace
}  // namespace vornix_query::pull
