// The range scan and the star walk against the literal path (fast paths switched off): the same
// rows or error, the same datoms visited and the same fuel threshold, over generated queries, wrong
// inputs and shapes with many values per entity; and the star walk's budget and stop check where
// its rows would outgrow memory.
#include <gtest/gtest.h>

#include <random>
#include <stop_token>

#include "query/exec_clauses.h"
#include "query/query_fixture.h"
#include "support/movie_data.h"

namespace vornix_query::testing {
namespace {

using vornix_test::MovieData;

const MovieData& movies() {
  static const MovieData data = vornix_test::make_movie_data(600, 33);
  return data;
}

// The movie data after a transaction that retracts some birth years and casts and asserts others,
// so that its history holds retracted values of indexed and many-valued attributes.
const vornix_db::Db& patched() {
  static const vornix_db::Db db = [] {
    const MovieData& d = movies();
    std::vector<vornix_core::Datom> tx;
    const EntityId t = EntityId::tx_entity(d.db.basis_t + 1);
    for (std::size_t i = 0; i < d.people.size(); i += 3) {
      const EntityId p(d.people[i].id);
      tx.push_back({p, MovieData::attr("person/born"), Value::make_long(d.people[i].born), t, false});
      tx.push_back({p, MovieData::attr("person/born"), Value::make_long(2000 + static_cast<std::int64_t>(i % 7)), t, true});
    }
    for (std::size_t i = 0; i < d.movies.size(); i += 4) {
      const EntityId m(d.movies[i].id);
      tx.push_back({m, MovieData::attr("movie/cast"), Value::make_ref(EntityId(d.movies[i].cast[0])), t, false});
      tx.push_back({m, MovieData::attr("movie/cast"), Value::make_ref(EntityId(d.people[i % d.people.size()].id)), t, true});
    }
    return d.db.apply_transaction(d.db.basis_t + 1, tx);
  }();
  return db;
}

struct Views {
  std::vector<std::pair<std::string, vornix_db::Db>> list;
  Views() {
    list.emplace_back("current", movies().db);
    list.emplace_back("history", movies().db.history());
    list.emplace_back("patched", patched());
    list.emplace_back("patched history", patched().history());
  }
};

const Views& views() {
  static const Views v;
  return v;
}

QueryResult<QueryOutput> run_path(const vornix_db::Db& db, const std::string& query,
                                  const std::vector<std::string>& args, bool fast,
                                  std::optional<std::uint64_t> fuel = std::nullopt,
                                  const vornix_db::read::ReadContext& read = {}) {
  std::vector<std::string_view> a(args.begin(), args.end());
  ExecOptions opts;
  opts.fast_paths = fast;
  opts.fuel = fuel;
  opts.read = read;
  return run_on(db, query, a, std::move(opts));
}

// The fast paths the comparisons below took, for the tests to show that they were taken at all.
exec::PathCounts taken;

// Both paths give the same rows or error and visit the same datoms; the fuel that suffices for
// one suffices for the other, and one unit less fails both. Answers the literal path's outcome.
// With rules, whose evaluation may visit fewer datoms than the literal reading, only the rows or
// the error are compared.
std::string expect_agree(const vornix_db::Db& db, const std::string& query,
                         const std::vector<std::string>& args = {}, const std::string& where = "",
                         const vornix_db::read::ReadContext& read = {}) {
  SCOPED_TRACE(query + (args.empty() ? "" : " with " + args[0]) + (where.empty() ? "" : " in " + where));
  auto fast = run_path(db, query, args, true, std::nullopt, read);
  auto literal = run_path(db, query, args, false, std::nullopt, read);
  EXPECT_EQ(show(fast), show(literal));
  if (fast) {
    taken.star += fast->paths.star;
    taken.range += fast->paths.range;
  }
  if (literal) EXPECT_EQ(literal->paths.star + literal->paths.range, 0u);
  if (!literal || !fast || query.find(" % ") != std::string::npos) return show(literal);
  EXPECT_EQ(fast->visited, literal->visited);
  if (literal->visited == 0) return show(literal);
  EXPECT_EQ(show(run_path(db, query, args, true, literal->visited, read)), show(literal));
  EXPECT_EQ(show(run_path(db, query, args, true, literal->visited - 1, read)), "query fuel exhausted");
  EXPECT_EQ(show(run_path(db, query, args, false, literal->visited - 1, read)), "query fuel exhausted");
  return show(literal);
}

// Star and range shapes drawn from the movie data: entities bound by a pattern or by inputs (with
// repeats and values that are no entity), arms of many-valued, single-valued, absent and constant
// attributes, and comparisons of every kind on either side.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::pair<std::string, std::vector<std::string>> next() { return below(3) == 0 ? range() : star(); }

 private:
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  const MovieData::Movie& movie() { return movies().movies[below(movies().movies.size())]; }

  std::pair<std::string, std::vector<std::string>> star() {
    std::string in;
    std::string where;
    std::vector<std::string> args;
    switch (below(4)) {
      case 0: where = "[?m :movie/year " + std::to_string(movie().year) + "] "; break;
      case 1: where = "[?m :movie/genre :genre/" + MovieData::genres()[below(8)] + "] "; break;
      case 2: where = "[?d :person/born " + std::to_string(1900 + below(100)) + "] [?m :movie/director ?d] "; break;
      default: {
        in = " :in $ [?m ...]";
        std::string list = "[";
        for (std::size_t k = 0, n = 1 + below(5); k < n; ++k) {
          const std::size_t pick = below(12);
          list += pick == 0 ? "\"x\" " : pick == 1 ? "-1 " : std::to_string(movie().id) + " ";
        }
        if (below(2) == 0) list += std::to_string(movies().movies[0].id) + " " + std::to_string(movies().movies[0].id);
        args.push_back(list + "]");
      }
    }
    static const std::vector<std::string> arms = {
        "[?m :movie/cast ?c1]", "[?m :movie/cast ?c2]", "[?m :movie/genre ?g]", "[?m :movie/title ?t]",
        "[?m :movie/genre :genre/drama]", "[?m :movie/cast _]", "[?m :movie/sequel ?s]",
        "[?m :movie/rating ?r]", "[?m :person/name ?n]", "[?m :movie/cast ?c1]", "[?m :movie/genre]",
        "[?m :movie/year ?y]",
    };
    std::string find = "?m";
    for (std::size_t k = 0, n = 1 + below(4); k < n; ++k) {
      const std::string& arm = arms[below(arms.size())];
      where += arm + " ";
      const std::size_t var = arm.find(" ?", 4);
      if (var != std::string::npos) {
        const std::string name = arm.substr(var + 1, arm.size() - var - 2);
        if (find.find(name) == std::string::npos) find += " " + name;
      }
    }
    return {"[:find " + find + in + " :where " + where + "]", args};
  }

  std::pair<std::string, std::vector<std::string>> range() {
    static const std::vector<std::string> ops = {"<", "<=", ">", ">="};
    static const std::vector<std::string> bounds = {"1950", "1900", "1999", "2003", "-9223372036854775808",
                                                    "9223372036854775807", "0"};
    const std::string op = ops[below(ops.size())];
    const std::string b = bounds[below(bounds.size())];
    std::string in;
    std::vector<std::string> args;
    std::string other = b;
    if (below(3) == 0) {
      in = " :in $ [?x ...]";
      other = "?x";
      args.push_back("[" + b + " 1950 " + b + "]");
    }
    const std::string cmp = below(2) == 0 ? "[(" + op + " ?b " + other + ")]" : "[(" + op + " " + other + " ?b)]";
    const std::string before = below(3) == 0 ? "[?q :person/code \"code-" + std::to_string(below(300)) + "\"] " : "";
    return {"[:find ?p ?b" + std::string(before.empty() ? "" : " ?q") + in + " :where " + before +
                "[?p :person/born ?b] " + cmp + "]",
            args};
  }

  std::mt19937_64 rng_;
};

TEST(FastPaths, GeneratedQueriesAgreeWithTheLiteralPath) {
  Generator gen(20261218);
  taken = {};
  for (int i = 0; i < 400; ++i) {
    auto [query, args] = gen.next();
    for (const auto& [name, db] : views().list) expect_agree(db, query, args, name);
  }
  EXPECT_GT(taken.star, 100u);
  EXPECT_GT(taken.range, 100u);
}

// Every comparison on either side, bounds at the ends of the longs, a bound from an input (one
// value, and several with a repeat), and comparisons the range scan leaves to the literal path.
TEST(FastPaths, RangeScanAgreesWithTheLiteralPath) {
  const std::string top = "9223372036854775807";
  const std::string bottom = "-9223372036854775808";
  struct Case {
    std::string in;
    std::string pred;
    std::vector<std::string> args = {};
  };
  const std::vector<Case> cases = {
      {"", "[(< ?b 1950)]"}, {"", "[(<= ?b 1950)]"}, {"", "[(> ?b 1950)]"}, {"", "[(>= ?b 1950)]"},
      {"", "[(> 1950 ?b)]"}, {"", "[(<= 1999 ?b)]"}, {"", "[(> ?b " + top + ")]"},
      {"", "[(< ?b " + bottom + ")]"}, {"", "[(>= ?b " + bottom + ")]"}, {"", "[(<= ?b " + top + ")]"},
      {"", "[(>= ?b 1.5)]"}, {"", "[(< ?b 1950 2000)]"},
      {":in $ ?x", "[(< ?b ?x)]", {"1930"}},
      {":in $ [?x ...]", "[(>= ?b ?x)]", {"[1990 1920 1990]"}},
  };
  taken = {};
  for (const Case& c : cases) {
    const std::string query = "[:find ?p ?b " + c.in + " :where [?p :person/born ?b] " + c.pred + "]";
    for (const auto& [name, db] : views().list) expect_agree(db, query, c.args, name);
  }
  EXPECT_GE(taken.range, 10 * views().list.size());
}

// A small value with a retracted and a repeated value, an attribute that is absent from some
// entities, a many-valued ref attribute, a long attribute holding a double, and a hidden one.
struct SmallDb {
  TinyDb t;
  vornix_db::Db db;
  std::string e1 = std::to_string(user_id(1).value);
  std::string e2 = std::to_string(user_id(2).value);
  SmallDb() {
    t.attr("a/name", ValueType::Str)
        .attr("a/age", ValueType::Long, /*indexed=*/true)
        .attr("a/friend", ValueType::Ref, false, /*many=*/true)
        .attr("a/code", ValueType::Str, false, false, /*unique=*/true)
        .attr("a/count", ValueType::Long)
        .attr("a/level", ValueType::Long, /*indexed=*/true)
        .attr("a/secret", ValueType::Str);
    t.add(user_id(1), "a/name", Value::make_str("ann"))
        .add(user_id(1), "a/age", Value::make_long(5))
        .add(user_id(1), "a/friend", Value::make_ref(user_id(2)))
        .add(user_id(1), "a/friend", Value::make_ref(user_id(1)))
        .add(user_id(1), "a/code", Value::make_str("A-1"))
        .add(user_id(1), "a/count", Value::make_long(5))
        .add(user_id(1), "a/level", Value::make_long(3))
        .add(user_id(1), "a/secret", Value::make_str("s1"))
        .add(user_id(2), "a/name", Value::make_str("bob"))
        .add(user_id(2), "a/age", Value::make_long(7))
        .add(user_id(2), "a/friend", Value::make_ref(EntityId(42)))
        .add(user_id(2), "a/level", Value::make_double(2.5))
        .add(user_id(2), "a/name", Value::make_str("bob"), 2, false)
        .add(user_id(2), "a/name", Value::make_str("rob"), 2)
        .add(user_id(2), "a/age", Value::make_long(7), 3, false)
        .add(user_id(2), "a/age", Value::make_long(8), 3)
        .add(user_id(3), "a/name", Value::make_str("cy"))
        .add(user_id(3), "a/age", Value::make_long(5));
    db = t.build();
  }
};

// Star shapes on bound entities: entities in and out of order, repeated and not entities at all;
// arms with constants, blanks, repeated attributes and values that repeat in history.
TEST(FastPaths, StarWalkAgreesWithTheLiteralPath) {
  const MovieData& data = movies();
  SmallDb f;
  taken = {};
  const std::string person = std::to_string(data.people[7].id);
  const std::string born = std::to_string(data.people[3].born);
  auto year = [&](std::size_t i) { return std::to_string(data.movies[i].year); };
  const std::vector<std::string> movie_queries = {
      "[:find ?p ?n ?b :where [?p :person/born " + born + "] [?p :person/name ?n] [?p :person/born ?b]]",
      "[:find ?m ?g ?c ?t :where [?m :movie/year " + year(1) + "] [?m :movie/genre ?g] [?m :movie/cast ?c] "
      "[?m :movie/title ?t]]",
      "[:find ?m ?a ?b :where [?m :movie/year " + year(2) + "] [?m :movie/cast ?a] [?m :movie/cast ?b]]",
      "[:find ?m ?s :where [?m :movie/genre :genre/drama] [?m :movie/sequel ?s]]",
      "[:find ?n ?x :in $ ?p :where [?p :person/name ?n] [?p :person/parent ?x]]",
      "[:find ?a ?n ?c :where [?a :person/born ?b] [?a :person/name ?n] [?a :person/code ?c]]",
      "[:find ?p ?x :where [?p :person/name ?n] [?p :person/parent ?x] [?p :person/code ?c]]",
      "[:find ?m :where [?m :movie/year " + year(3) + "] [?m :movie/genre :genre/drama] [?m :movie/genre :genre/drama]]",
  };
  for (const std::string& q : movie_queries) {
    for (const auto& [name, db] : views().list) {
      expect_agree(db, q, q.find(":in") == std::string::npos ? std::vector<std::string>{} : std::vector{person}, name);
    }
  }
  // Entities out of order and repeated; then also values that are no entity, which leave the
  // patterns to the literal path.
  const std::vector<std::string> lists = {"[" + f.e2 + " " + f.e1 + " " + f.e2 + " " + f.e1 + " 42]",
                                          "[" + f.e2 + " " + f.e1 + " \"x\" -1 " + f.e1 + "]"};
  const std::vector<std::string> small_queries = {
      "[:find ?e ?n ?a ?x :in $ [?e ...] :where [?e :a/age ?a] [?e :a/name ?n] [?e :a/friend ?x]]",
      "[:find ?e ?c :in $ [?e ...] :where [?e :a/name] [?e :a/age 5] [?e :a/count ?c]]",
      "[:find ?e ?x ?y :in $ [?e ...] :where [?e :a/friend ?x] [?e :a/friend ?y] [?e :a/friend _]]",
      "[:find ?e ?n :in $ [?e ...] :where [?e :a/name ?n] [?e :a/name \"rob\"] [?e :a/name \"bob\"]]",
      "[:find ?e :in $ [?e ...] :where [?e :a/age 7] [?e :a/age 7] [?e :a/age 8]]",
      "[:find ?e ?x :in $ [?e ...] :where [?e :a/friend ?x] [?x :a/name ?n] [?x :a/friend ?x]]",
  };
  for (const std::string& q : small_queries) {
    for (const std::string& list : lists) {
      expect_agree(f.db, q, {list}, "current");
      expect_agree(f.db.history(), q, {list}, "history");
    }
  }
  EXPECT_GT(taken.star, 20u);
}

// Inputs that a check of the literal path refuses or that match nothing, through shapes the star
// walk and the range scan take: each fails, or comes out empty, as on the literal path.
TEST(FastPaths, WrongInputsFailAsOnTheLiteralPath) {
  SmallDb f;
  const auto hidden = std::make_shared<const vornix_db::read::AttrVisibility>(
      vornix_db::read::AttrVisibility{f.t.id("a/secret"), f.t.id("a/level")});
  const vornix_db::read::ReadContext hiding(nullptr, hidden);
  struct Case {
    std::string query;
    std::vector<std::string> args;
    std::string expected;
    bool hide = false;
  };
  const std::string e1 = f.e1, e2 = f.e2, e3 = std::to_string(user_id(3).value);
  const std::string e1_age = "[[" + e1 + " 5] [" + e1 + " 6]]";
  const std::string rules = "[[(named ?e ?n ?a) [?e :a/name ?n] [?e :a/age ?a]]"
                            " [(young [?e] ?a) [?e :a/name ?n] [?e :a/age ?a] [(< ?a 6)]]"
                            " [(loose ?e ?z) [?e :a/name ?n] [?e :a/age ?a]]"
                            " [(aged ?e ?a) [?e :a/age ?a] [(< ?a 6)]]]";
  const std::vector<Case> cases = {
      // Star: the first and a later arm naming no attribute, a bad and a negative attribute
      // constant, an attribute as an "eid" tag, a lookup ref in the value, a value that converts
      // to nothing, entities that are none, an unknown source, a hidden attribute.
      {"[:find ?n :in $ ?e :where [?e :no/such ?n]]", {e1}, "unknown ident :no/such"},
      {"[:find ?n :in $ ?e :where [?e :a/name ?n] [?e :no/such ?x]]", {e1}, "unknown ident :no/such"},
      {"[:find ?e :in $ ?e :where [?e :a/name \"nobody\"] [?e :no/such ?x]]", {e1}, "[]"},
      {"[:find ?n :in $ ?e :where [?e :a/name ?n] [?e \"a/age\" ?x]]", {e1}, "[]"},
      {"[:find ?n :in $ ?e :where [?e :a/name ?n] [?e -1 ?x]]", {e1}, "[]"},
      {"[:find ?n ?x :in $ ?e :where [?e :a/name ?n] [?e #eid 101 ?x]]", {e1}, "[[\"ann\" 5]]"},
      {"[:find ?n :in $ ?e :where [?e :a/name ?n] [?e :a/friend [:a/code \"A-1\"]]]", {e1}, "[[\"ann\"]]"},
      {"[:find ?n :in $ ?e :where [?e :a/name ?n] [?e :a/friend [:no/such 1]]]", {e1}, "unknown ident :no/such"},
      {"[:find ?n :in $ ?e :where [?e :a/name ?n] [?e :a/friend #what 1]]", {e1}, "[]"},
      {"[:find ?n :in $ [?e ...] :where [?e :a/name ?n] [?e :a/age ?a]]", {"[\"x\" -1 1.5]"}, "[]"},
      {"[:find ?n :in $ ?e :where [$h ?e :a/name ?n] [$h ?e :a/age ?a]]", {e1}, "unknown database source $h"},
      {"[:find ?n ?s :in $ ?e :where [?e :a/name ?n] [?e :a/secret ?s]]", {e1}, "[]", true},
      {"[:find ?n ?a :in $ [[?e ?a]] :where [?e :a/name ?n] [?e :a/age ?a]]", {e1_age}, "[[\"ann\" 5]]"},
      // Range: no attribute, a bad attribute constant, a bound that is no long, an attribute
      // holding a double, a hidden attribute, an unknown source.
      {"[:find ?p :where [?p :no/such ?b] [(< ?b 5)]]", {}, "unknown ident :no/such"},
      {"[:find ?p :where [?p \"a/age\" ?b] [(< ?b 5)]]", {}, "[]"},
      {"[:find ?p :in $ ?x :where [?p :a/age ?b] [(< ?b ?x)]]", {"\"6\""}, "type error: cannot compare Long(5) with Str(\"6\")"},
      {"[:find ?p ?b :in $ ?x :where [?p :a/age ?b] [(< ?b ?x)]]", {"7.5"}, "[[" + e1 + " 5] [" + e3 + " 5]]"},
      {"[:find ?p ?b :where [?p :a/level ?b] [(> ?b 1)]]", {}, "[[" + e1 + " 3] [" + e2 + " 2.5]]"},
      {"[:find ?p ?b :where [?p :a/age ?b] [(> ?b 1)]]", {}, "[[" + e1 + " 5] [" + e2 + " 8] [" + e3 + " 5]]", true},
      {"[:find ?p ?b :where [?p :a/level ?b] [(> ?b 1)]]", {}, "[]", true},
      {"[:find ?p :where [$h ?p :a/age ?b] [(< ?b 5)]]", {}, "unknown database source $h"},
      // Rule bodies of both shapes called with the wrong number of arguments, without a required
      // argument, and with a head variable the body leaves unbound.
      {"[:find ?n :in $ % :where [?e :a/code] (named ?e ?n)]", {rules}, "arity error: rule named expects 3 arguments"},
      {"[:find ?a :in $ % :where (young ?e ?a)]", {rules}, "unbound variable rule young requires its first 1 arguments bound"},
      {"[:find ?e ?a :in $ % :where [?e :a/code] (young ?e ?a)]", {rules}, "[[" + e1 + " 5]]"},
      {"[:find ?z :in $ % :where [?e :a/code] (loose ?e ?z)]", {rules}, "unbound variable ?z"},
      {"[:find ?e :in $ % :where (aged ?e)]", {rules}, "arity error: rule aged expects 2 arguments"},
  };
  for (const Case& c : cases) {
    const std::string got = expect_agree(f.db, c.query, c.args, "", c.hide ? hiding : vornix_db::read::ReadContext());
    EXPECT_EQ(got, c.expected) << c.query;
  }
}

// One entity with a name and kValues values of a many-valued attribute: four patterns on it
// would make kValues^3 rows.
constexpr std::uint64_t kValues = 300;
constexpr std::string_view kCubeQuery =
    "[:find ?a ?b ?c :where [?m :s/name \"m\"] [?m :s/v ?a] [?m :s/v ?b] [?m :s/v ?c]]";

vornix_db::Db cube_db() {
  TinyDb t;
  t.attr("s/name", ValueType::Str).attr("s/v", ValueType::Long, false, /*many=*/true);
  t.add(user_id(1), "s/name", Value::make_str("m"));
  for (std::uint64_t i = 0; i < kValues; ++i) t.add(user_id(1), "s/v", Value::make_long(static_cast<std::int64_t>(i)));
  return t.build();
}

struct Evaluated {
  std::string outcome;
  std::uint64_t visited = 0;
  // Datoms read and rows made, as the stop check counts them.
  std::uint64_t work = 0;
};

// The query's clauses evaluated by themselves, so that the context's counters stay readable after
// an error.
Evaluated evaluate(const vornix_db::Db& db, std::string_view query, bool fast,
                   std::optional<std::uint64_t> fuel, std::stop_token stop = {}) {
  auto q = ast::parse_query(edn(query));
  EXPECT_TRUE(q) << query;
  const exec::Scope scope = exec::Scope::of(q->names);
  exec::ExecCtx ctx = exec::ExecCtx::make({{"$", &db}}, {});
  ctx.fast_paths = fast;
  if (fuel) ctx.fuel = *fuel;
  ctx.stop = stop;
  const std::vector<exec::CClause> where = exec::compile_clauses(q->where, q->names, scope);
  exec::Rows rows(scope.width());
  rows.push_empty();
  auto r = exec::eval_clauses(ctx, where, std::move(rows));
  return {r ? std::to_string(r->size()) + " rows" : r.error().to_string(), ctx.visited, ctx.work};
}

TEST(StarWalk, FuelRunsOutBeforeTheRowsAreMade) {
  const vornix_db::Db db = cube_db();
  const Evaluated literal = evaluate(db, kCubeQuery, false, 20000);
  const Evaluated fast = evaluate(db, kCubeQuery, true, 20000);
  EXPECT_EQ(literal.outcome, "query fuel exhausted");
  EXPECT_EQ(fast.outcome, "query fuel exhausted");
  EXPECT_EQ(fast.visited, literal.visited);
  EXPECT_EQ(fast.visited, 20000u);
  // The walk reads the entity's datoms once and is refused the charge for all its rows before
  // making any of them.
  EXPECT_LT(fast.work, kValues * kValues * kValues);
  EXPECT_LE(fast.work, 20000u);
}

TEST(StarWalk, StopsWhenCancelled) {
  const vornix_db::Db db = cube_db();
  std::stop_source source;
  source.request_stop();
  for (bool fast : {true, false}) {
    const Evaluated e = evaluate(db, kCubeQuery, fast, std::nullopt, source.get_token());
    EXPECT_EQ(e.outcome, "unsupported: operation cancelled") << fast;
    EXPECT_LE(e.work, 2 * kStopCheckEvery) << fast;
  }
}

// Arms on the attributes either side of one with many values: the walk seeks past its datoms
// rather than reading them. An arm that no row reaches, after one that finds nothing, is not read
// either. Only what the arms' scans charge is read.
TEST(StarWalk, ReadsOnlyWhatTheArmsCharge) {
  TinyDb t;
  t.attr("s/name", ValueType::Str).attr("s/a", ValueType::Long).attr("s/many", ValueType::Long, false, true)
      .attr("s/c", ValueType::Long);
  t.add(user_id(1), "s/name", Value::make_str("m")).add(user_id(1), "s/a", Value::make_long(1))
      .add(user_id(1), "s/c", Value::make_long(3));
  for (int i = 0; i < 5000; ++i) t.add(user_id(1), "s/many", Value::make_long(i));
  const vornix_db::Db db = t.build();
  constexpr std::string_view query = "[:find ?x ?y :where [?m :s/name \"m\"] [?m :s/a ?x] [?m :s/c ?y]]";
  const Evaluated fast = evaluate(db, query, true, std::nullopt);
  EXPECT_EQ(fast.outcome, "1 rows");
  EXPECT_EQ(fast.visited, 3u);
  EXPECT_LT(fast.work, 100u);
  const Evaluated unreached =
      evaluate(db, "[:find ?x :where [?m :s/name \"m\"] [?m :s/a 2] [?m :s/many ?x]]", true, std::nullopt);
  EXPECT_EQ(unreached.outcome, "0 rows");
  EXPECT_EQ(unreached.visited, 1u);
  EXPECT_LT(unreached.work, 100u);
}

// Entities with many repeated values, and a clique of references that the stars walk from every
// side: rows, visits and fuel threshold as on the literal path.
TEST(StarWalk, ManyValuesAgreeWithTheLiteralPath) {
  TinyDb t;
  t.attr("s/name", ValueType::Str).attr("s/v", ValueType::Long, false, true).attr("s/w", ValueType::Ref, false, true);
  for (std::uint64_t e = 1; e <= 4; ++e) {
    t.add(user_id(e), "s/name", Value::make_str("m"));
    for (std::uint64_t i = 0; i < 12 * e; ++i) t.add(user_id(e), "s/v", Value::make_long(static_cast<std::int64_t>(i % 17)));
    // A clique of references among the entities, each to itself too.
    for (std::uint64_t f = 1; f <= 4; ++f) t.add(user_id(e), "s/w", Value::make_ref(user_id(f)));
  }
  const vornix_db::Db db = t.build();
  for (const std::string& q : {
           std::string("[:find ?m ?a ?b ?c :where [?m :s/name \"m\"] [?m :s/v ?a] [?m :s/v ?b] [?m :s/v ?c]]"),
           std::string("[:find ?m ?x ?y :where [?m :s/name \"m\"] [?m :s/w ?x] [?x :s/w ?y] [?y :s/w ?m] [?m :s/v ?a]]"),
           std::string("[:find ?m ?x ?y ?z :where [?m :s/w ?x] [?m :s/w ?y] [?m :s/w ?z] [?x :s/w ?m]]"),
       }) {
    expect_agree(db, q, {}, "clique");
  }
}

}  // namespace
}  // namespace vornix_query::testing
