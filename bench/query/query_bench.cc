// Queries over the seeded people-and-movies dataset at 100,000 entities (about 850,000 datoms), each
// run by the evaluator and, in the same iteration on the same facts, by SQLite twice: over a typed
// entity-attribute-value table with (e, a, v) and (a, v, e) indexes, and over ordinary row tables
// with an index per foreign key. Queries are parsed and statements prepared outside the timing.
//
// Targets against the EAV table: point lookups, joins of two to five patterns, predicates and
// aggregates at most 1.0x SQLite's time; recursive ancestry at most 3x SQLite's recursive CTE.
// Against the row tables the ratio is reported only. Each benchmark also reports the datoms the
// evaluator visited and the rows of the result.
//
// The EAV value column has no type affinity, so SQLite uses its (a, v, e) index for a value joined
// to an entity only when the entity side carries no affinity either: such joins are written
// `v = +e`, which gives SQLite the plan it would pick for a typed column.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "query/edn_text.h"
#include "query/query_parser.h"
#include "query/query_run.h"
#include "support/movie_data.h"
#include "support/sqlite_movies.h"

namespace {

using vornix_query::Edn;
using vornix_query::QInput;
using vornix_test::MovieData;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntities = 100'000;
constexpr std::size_t kParams = 64;

struct World {
  MovieData data = vornix_test::make_movie_data(kEntities, 20261217);
  vornix_test::Sqlite eav;
  vornix_test::Sqlite rows;
  World() {
    vornix_test::load_eav(eav, data);
    vornix_test::load_row_tables(rows, data);
    (void)data.db.planner_stats();
  }
};

World& world() {
  static World w;
  return w;
}

std::string a(const char* ident) { return std::to_string(MovieData::attr(ident).value); }

// One parameter per iteration, cycling: a person's name or a year, given to both engines.
struct Param {
  std::string edn;   // the evaluator's input text
  std::string text;  // bound to the SQL statement
  std::int64_t number = 0;
  bool is_text = true;
};

class Statement {
 public:
  Statement(vornix_test::Sqlite& db, const std::string& sql) {
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db.handle()));
      std::abort();
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  std::size_t run(const Param& p) {
    if (sqlite3_bind_parameter_count(stmt_) > 0) {
      if (p.is_text) {
        sqlite3_bind_text(stmt_, 1, p.text.data(), static_cast<int>(p.text.size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_int64(stmt_, 1, p.number);
      }
    }
    std::size_t n = 0;
    while (sqlite3_step(stmt_) == SQLITE_ROW) ++n;
    sqlite3_reset(stmt_);
    return n;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

Edn read_edn(const std::string& text);

struct QueryCase {
  std::string query;  // takes $ and, when `param` is set, one more input
  std::string eav_sql;
  std::string rows_sql;
  std::function<Param(std::size_t)> param;
  std::string rules;  // a rule set given before the parameter, when not empty
};

void run_case(benchmark::State& state, const QueryCase& c) {
  World& w = world();
  auto parsed = vornix_query::ast::parse_query(read_edn(c.query));
  if (!parsed) {
    state.SkipWithError(parsed.error().to_string().c_str());
    return;
  }
  Statement eav(w.eav, c.eav_sql);
  Statement rows(w.rows, c.rows_sql);
  std::vector<Param> params;
  for (std::size_t i = 0; i < kParams; ++i) params.push_back(c.param ? c.param(i) : Param{});
  const Edn rules = c.rules.empty() ? Edn() : read_edn(c.rules);
  double ours = 0, theirs_eav = 0, theirs_rows = 0;
  std::uint64_t visited = 0, results = 0, eav_results = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const Param& p = params[i++ % kParams];
    std::vector<QInput> inputs{QInput::of(w.data.db)};
    if (!c.rules.empty()) inputs.push_back(QInput::of(rules));
    if (c.param) inputs.push_back(QInput::of(read_edn(p.edn)));
    auto t0 = Clock::now();
    auto r = vornix_query::run(*parsed, std::move(inputs), {});
    auto t1 = Clock::now();
    const std::size_t n_eav = eav.run(p);
    auto t2 = Clock::now();
    rows.run(p);
    auto t3 = Clock::now();
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->result);
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs_eav += std::chrono::duration<double>(t2 - t1).count();
    theirs_rows += std::chrono::duration<double>(t3 - t2).count();
    visited += r->visited;
    const Edn& res = r->result;
    results += res.is(Edn::Kind::Vector) ? res.items().size() : (res.is_nil() ? 0 : 1);
    eav_results += n_eav;
    // The whole iteration, so that a slow engine bounds the iteration count.
    state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = 1e6 * ours / n;
  state.counters["eav_us"] = 1e6 * theirs_eav / n;
  state.counters["rows_us"] = 1e6 * theirs_rows / n;
  state.counters["vs_eav"] = ours / theirs_eav;
  state.counters["vs_rows"] = ours / theirs_rows;
  state.counters["visited"] = static_cast<double>(visited) / n;
  state.counters["results"] = static_cast<double>(results) / n;
  state.counters["sql_results"] = static_cast<double>(eav_results) / n;
}

Param person_name(std::size_t i) {
  const auto& p = world().data.people[(i * 7919) % world().data.people.size()];
  return {"\"" + p.name + "\"", p.name, 0, true};
}

Param year(std::size_t i) {
  const std::int64_t y = 1950 + static_cast<std::int64_t>(i % 70);
  return {std::to_string(y), "", y, false};
}

// A person deep in a family, so ancestry chains are long.
Param deep_person(std::size_t i) {
  const auto& people = world().data.people;
  const std::size_t k = ((i * 131) % (people.size() / 50)) * 50 + 49;
  return {"\"" + people[k].name + "\"", people[k].name, 0, true};
}

const std::vector<std::pair<std::string, QueryCase>>& cases() {
  static const std::vector<std::pair<std::string, QueryCase>> list = {
      {"PointLookup",
       {"[:find ?b . :in $ ?n :where [?p :person/name ?n] [?p :person/born ?b]]",
        "SELECT b.v FROM datoms n JOIN datoms b ON b.e = n.e AND b.a = " + a("person/born") +
            " WHERE n.a = " + a("person/name") + " AND n.v = ?1",
        "SELECT born FROM person WHERE name = ?1", person_name, ""}},
      {"Join2",
       {"[:find ?t :in $ ?n :where [?p :person/name ?n] [?m :movie/director ?p] [?m :movie/title ?t]]",
        "SELECT DISTINCT t.v FROM datoms n JOIN datoms d ON d.a = " + a("movie/director") +
            " AND d.v = +n.e JOIN datoms t ON t.e = d.e AND t.a = " + a("movie/title") + " WHERE n.a = " +
            a("person/name") + " AND n.v = ?1",
        "SELECT DISTINCT m.title FROM person p JOIN movie m ON m.director = p.id WHERE p.name = ?1",
        person_name, ""}},
      {"Join3Costars",
       {"[:find ?o :in $ ?n :where [?p :person/name ?n] [?m :movie/cast ?p] [?m :movie/cast ?c] "
        "[?c :person/name ?o]]",
        "SELECT DISTINCT o.v FROM datoms n JOIN datoms c1 ON c1.a = " + a("movie/cast") +
            " AND c1.v = +n.e JOIN datoms c2 ON c2.e = c1.e AND c2.a = " + a("movie/cast") +
            " JOIN datoms o ON o.e = c2.v AND o.a = " + a("person/name") + " WHERE n.a = " +
            a("person/name") + " AND n.v = ?1",
        "SELECT DISTINCT o.name FROM person p JOIN movie_cast c1 ON c1.person = p.id JOIN movie_cast "
        "c2 ON c2.movie = c1.movie JOIN person o ON o.id = c2.person WHERE p.name = ?1",
        person_name, ""}},
      {"Join5",
       {"[:find ?actor ?title :in $ ?y :where [?m :movie/year ?y] [?m :movie/genre :genre/drama] "
        "[?m :movie/director ?d] [?d :person/born ?b] [(< ?b 1950)] [?m :movie/cast ?a] "
        "[?a :person/name ?actor] [?m :movie/title ?title]]",
        "SELECT DISTINCT an.v, t.v FROM datoms y JOIN datoms g ON g.e = y.e AND g.a = " +
            a("movie/genre") + " AND g.v = ':genre/drama' JOIN datoms d ON d.e = y.e AND d.a = " +
            a("movie/director") + " JOIN datoms b ON b.e = d.v AND b.a = " + a("person/born") +
            " JOIN datoms c ON c.e = y.e AND c.a = " + a("movie/cast") +
            " JOIN datoms an ON an.e = c.v AND an.a = " + a("person/name") +
            " JOIN datoms t ON t.e = y.e AND t.a = " + a("movie/title") + " WHERE y.a = " +
            a("movie/year") + " AND y.v = ?1 AND b.v < 1950",
        "SELECT DISTINCT a.name, m.title FROM movie m JOIN movie_genre g ON g.movie = m.id AND g.genre "
        "= ':genre/drama' JOIN person d ON d.id = m.director JOIN movie_cast c ON c.movie = m.id "
        "JOIN person a ON a.id = c.person WHERE m.year = ?1 AND d.born < 1950",
        year, ""}},
      {"Predicates",
       {"[:find ?t ?r :in $ ?y :where [?m :movie/year ?y] [?m :movie/rating ?r] [(> ?r 8.0)] "
        "[?m :movie/title ?t]]",
        "SELECT DISTINCT t.v, r.v FROM datoms y JOIN datoms r ON r.e = y.e AND r.a = " +
            a("movie/rating") + " JOIN datoms t ON t.e = y.e AND t.a = " + a("movie/title") +
            " WHERE y.a = " + a("movie/year") + " AND y.v = ?1 AND r.v > 8.0",
        "SELECT DISTINCT title, rating FROM movie WHERE year = ?1 AND rating > 8.0", year, ""}},
      {"Aggregate",
       {"[:find ?g (count ?m) :in $ ?y :where [?m :movie/year ?y] [?m :movie/genre ?g]]",
        "SELECT g.v, COUNT(*) FROM datoms y JOIN datoms g ON g.e = y.e AND g.a = " +
            a("movie/genre") + " WHERE y.a = " + a("movie/year") + " AND y.v = ?1 GROUP BY g.v",
        "SELECT g.genre, COUNT(*) FROM movie m JOIN movie_genre g ON g.movie = m.id WHERE m.year = ?1 "
        "GROUP BY g.genre",
        year, ""}},
      {"RecursiveAncestry",
       {"[:find ?x :in $ % ?n :where [?p :person/name ?n] (anc ?p ?x)]",
        "WITH RECURSIVE anc(x) AS (SELECT d.v FROM datoms n JOIN datoms d ON d.e = n.e AND d.a = " +
            a("person/parent") + " WHERE n.a = " + a("person/name") +
            " AND n.v = ?1 UNION SELECT d.v FROM datoms d JOIN anc ON d.e = anc.x AND d.a = " +
            a("person/parent") + ") SELECT x FROM anc",
        "WITH RECURSIVE anc(x) AS (SELECT pp.parent FROM person p JOIN person_parent pp ON pp.person "
        "= p.id WHERE p.name = ?1 UNION SELECT pp.parent FROM person_parent pp JOIN anc ON pp.person "
        "= anc.x) SELECT x FROM anc",
        deep_person,
        "[[(anc ?a ?b) [?a :person/parent ?b]] [(anc ?a ?b) [?a :person/parent ?c] (anc ?c ?b)]]"}},
  };
  return list;
}

Edn read_edn(const std::string& text) { return vornix_query::testing::edn(text); }

const bool registered = [] {
  for (const auto& [name, c] : cases()) {
    benchmark::RegisterBenchmark(("Query/" + name).c_str(),
                                 [&c = c](benchmark::State& s) { run_case(s, c); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();
}  // namespace

BENCHMARK_MAIN();
