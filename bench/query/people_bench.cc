// The people queries of the Python benchmark (bench/python/people_bench.py) without Python: each
// run by the evaluator and, in the same iteration on the same facts, by SQLite over a typed
// entity-attribute-value table with (e, a, v) and (a, v, e) indexes and over a row table with an
// index per column. People have five attributes, each indexed: name and last name (eight of each),
// sex (two keywords), age (0-99) and salary (0-99,999). Queries are parsed and statements prepared
// outside the timing; the evaluator's time includes building its EDN result.
//
// The argument is the number of people (20,000, 100,000 and 200,000). Targets: every query at
// most 1.0x SQLite-EAV and 1.5x the row table; `ns_per_row` flat across the sizes.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/db.h"
#include "db/idents.h"
#include "query/edn_text.h"
#include "query/query_parser.h"
#include "query/query_run.h"
#include "support/sqlite_movies.h"

namespace {

using vornix_core::Datom;
using vornix_core::EntityId;
using vornix_core::Value;
using vornix_query::Edn;
using vornix_query::QInput;
using Clock = std::chrono::steady_clock;

// Generates one random set of people, loads it into a Db and two SQLite databases, and times the
// same five queries on all three. Static initialisation registers a benchmark per case; when one
// runs, it asks for the data of its size, which is built on first use and shared by the later
// cases. The query, its input and its two SQL texts come from one table of cases, so they have to
// be changed together. The evaluator's last row count is checked against the EAV statement's, and
// a mismatch turns the benchmark into an error.
constexpr const char* kNames[] = {"Ivan", "Petr", "Sergei", "Oleg", "Yuri", "Dmitry", "Fedor", "Denis"};
constexpr const char* kLasts[] = {"Ivanov", "Petrov",    "Sidorov", "Kovalev",
                                  "Kuznetsov", "Voronoi", "Popov",   "Orlov"};
// Attribute ids, also the attribute numbers of the EAV table.
enum Attr : std::uint64_t { kName = 200, kLast, kSex, kAge, kSalary };
// Person i gets the user-partition id built from 1000 + i, and the same number is the row's key in
// both SQLite databases.
constexpr std::uint64_t kFirstEntity = 1000;

struct People {
  vornix_db::Db db;
  vornix_test::Sqlite eav;
  vornix_test::Sqlite rows;

  // The generator is seeded with n, so a given size produces the same people on every run, while
  // different sizes draw unrelated sequences.
  explicit People(std::size_t n) {
    std::mt19937_64 rng(n);
    vornix_core::Schema schema;
    vornix_db::Idents idents;
    vornix_core::KeywordInterner interner;
    // The order must follow Attr, because the loop below pairs entry k with id kName + k: entry 3,
    // "age", becomes 203, which is kAge.
    const std::pair<const char*, vornix_core::ValueType> defs[] = {
        {"name", vornix_core::ValueType::Str},   {"last", vornix_core::ValueType::Str},
        {"sex", vornix_core::ValueType::Keyword}, {"age", vornix_core::ValueType::Long},
        {"salary", vornix_core::ValueType::Long}};
    for (std::uint64_t k = 0; k < 5; ++k) {
      vornix_core::Attribute a;
      a.id = EntityId(kName + k);
      a.value_type = defs[k].second;
      a.indexed = true;
      schema.insert(a);
      const auto kw = vornix_core::Keyword::parse(defs[k].first);
      idents.insert(kw, a.id);
      interner.intern(kw);
    }
    // Sex values are stored as interned ids, so they must come from the same interner that is
    // later moved into the Db.
    const std::uint64_t male = interner.intern(vornix_core::Keyword::parse("male"));
    const std::uint64_t female = interner.intern(vornix_core::Keyword::parse("female"));
    // The value column is declared without a type, so SQLite keeps text as text and integers as
    // integers, and `v > 50000` compares numerically.
    eav.exec("CREATE TABLE datoms(e INTEGER NOT NULL, a INTEGER NOT NULL, v NOT NULL)");
    rows.exec("CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT, last TEXT, sex TEXT, age INTEGER, "
              "salary INTEGER)");
    // One transaction around the whole load; otherwise every insert would commit on its own.
    eav.exec("BEGIN");
    rows.exec("BEGIN");
    sqlite3_stmt* put_eav = nullptr;
    sqlite3_stmt* put_row = nullptr;
    sqlite3_prepare_v2(eav.handle(), "INSERT INTO datoms VALUES (?1, ?2, ?3)", -1, &put_eav, nullptr);
    sqlite3_prepare_v2(rows.handle(), "INSERT INTO person VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &put_row,
                       nullptr);
    // Inserts one EAV row. The callable binds the value to slot 3, which lets text and number
    // share this path, and the reset makes the statement ready for the next row.
    auto fact = [&](std::uint64_t e, std::uint64_t a, auto bind) {
      sqlite3_bind_int64(put_eav, 1, static_cast<sqlite3_int64>(e));
      sqlite3_bind_int64(put_eav, 2, static_cast<sqlite3_int64>(a));
      bind(put_eav, 3);
      sqlite3_step(put_eav);
      sqlite3_reset(put_eav);
    };
    // SQLITE_TRANSIENT makes SQLite copy the bytes. The row insert below needs that:
    // `text(name)(put_row, 2)` destroys its closure, and the string in it, before the statement is
    // stepped.
    auto text = [](const std::string& s) {
      return [s](sqlite3_stmt* st, int i) { sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); };
    };
    auto number = [](std::int64_t x) { return [x](sqlite3_stmt* st, int i) { sqlite3_bind_int64(st, i, x); }; };
    std::vector<Datom> datoms;
    datoms.reserve(5 * n);
    const EntityId tx = EntityId::tx_entity(1);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t e = EntityId::from_parts(EntityId::kUserPartition, kFirstEntity + i).value;
      // The modulus is the length of kNames and kLasts and has to change with them. Each person
      // takes five draws in a fixed order, so adding or moving one changes all the data that
      // follows. About one person in eight is an Ivan, some 2,500 of 20,000.
      const std::string name = kNames[rng() % 8];
      const std::string last = kLasts[rng() % 8];
      const bool is_male = rng() % 2 == 0;
      const auto age = static_cast<std::int64_t>(rng() % 100);
      const auto salary = static_cast<std::int64_t>(rng() % 100'000);
      datoms.push_back({EntityId(e), EntityId(kName), Value::make_str(name), tx, true});
      datoms.push_back({EntityId(e), EntityId(kLast), Value::make_str(last), tx, true});
      datoms.push_back({EntityId(e), EntityId(kSex), Value::make_keyword(is_male ? male : female), tx, true});
      datoms.push_back({EntityId(e), EntityId(kAge), Value::make_long(age), tx, true});
      datoms.push_back({EntityId(e), EntityId(kSalary), Value::make_long(salary), tx, true});
      // SQLite holds the keyword as text with its colon, which is the form the SQL of q4 compares
      // with.
      const std::string sex = is_male ? ":male" : ":female";
      fact(e, kName, text(name));
      fact(e, kLast, text(last));
      fact(e, kSex, text(sex));
      fact(e, kAge, number(age));
      fact(e, kSalary, number(salary));
      sqlite3_bind_int64(put_row, 1, static_cast<sqlite3_int64>(e));
      text(name)(put_row, 2);
      text(last)(put_row, 3);
      text(sex)(put_row, 4);
      sqlite3_bind_int64(put_row, 5, age);
      sqlite3_bind_int64(put_row, 6, salary);
      sqlite3_step(put_row);
      sqlite3_reset(put_row);
    }
    sqlite3_finalize(put_eav);
    sqlite3_finalize(put_row);
    eav.exec("COMMIT");
    rows.exec("COMMIT");
    // The indexes are built after the load, which is cheaper than maintaining them through every
    // insert, and before ANALYZE, so that it gathers statistics on them.
    eav.exec("CREATE INDEX eav ON datoms(e, a, v)");
    eav.exec("CREATE INDEX ave ON datoms(a, v, e)");
    eav.exec("ANALYZE");
    for (const char* c : {"name", "last", "sex", "age", "salary"}) {
      rows.exec(std::string("CREATE INDEX person_") + c + " ON person(" + c + ")");
    }
    rows.exec("ANALYZE");
    // The second argument is the first id number after the last person: with 20,000 people the
    // numbers run from 1,000 to 20,999 and the next is 21,000.
    db = vornix_db::Db::from_current_snapshot_with_next_user(1, kFirstEntity + n, std::move(schema),
                                                             std::move(idents), std::move(interner),
                                                             std::move(datoms));
    (void)db.planner_stats();
  }
};

// Keeps one data set per size for the life of the process. The library may call a benchmark
// function several times to settle the iteration count, and those calls then reuse the data
// instead of loading it again.
People& people(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<People>> made;
  auto& p = made[n];
  if (!p) p = std::make_unique<People>(n);
  return *p;
}

// Steps through the whole result, so SQLite produces every row, but reads no column. The parameter
// is bound only if the statement has one, so callers can pass a value regardless. The reset lets
// the next iteration run the statement again.
std::size_t run_sql(sqlite3_stmt* st, std::int64_t param) {
  if (sqlite3_bind_parameter_count(st) > 0) sqlite3_bind_int64(st, 1, param);
  std::size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) ++n;
  sqlite3_reset(st);
  return n;
}

struct Case {
  const char* query;
  const char* input;  // EDN of the one input after $, or null
  // Owned, since the text is assembled at run time from attribute numbers; the other members point
  // to literals.
  std::string eav_sql;
  const char* rows_sql;
};

// The attribute number as SQL text, so a(kAge) is "203".
std::string a(Attr x) { return std::to_string(static_cast<std::uint64_t>(x)); }

// Every query returns ?e and a person has one value per attribute, so the SQL yields no duplicate
// rows and needs no DISTINCT for the counts to agree. The list is static because the registered
// benchmarks keep references to its elements.
const std::vector<std::pair<std::string, Case>>& cases() {
  static const std::vector<std::pair<std::string, Case>> list = {
      {"q1",
       {"[:find ?e :where [?e :name \"Ivan\"]]", nullptr,
        "SELECT e FROM datoms WHERE a = " + a(kName) + " AND v = 'Ivan'",
        "SELECT id FROM person WHERE name = 'Ivan'"}},
      {"q2",
       {"[:find ?e ?a :where [?e :name \"Ivan\"] [?e :age ?a]]", nullptr,
        "SELECT n.e, g.v FROM datoms n JOIN datoms g ON g.e = n.e AND g.a = " + a(kAge) +
            " WHERE n.a = " + a(kName) + " AND n.v = 'Ivan'",
        "SELECT id, age FROM person WHERE name = 'Ivan'"}},
      {"q4",
       {"[:find ?e ?l ?a :where [?e :name \"Ivan\"] [?e :last ?l] [?e :age ?a] [?e :sex :male]]", nullptr,
        "SELECT n.e, l.v, g.v FROM datoms n JOIN datoms l ON l.e = n.e AND l.a = " + a(kLast) +
            " JOIN datoms g ON g.e = n.e AND g.a = " + a(kAge) + " JOIN datoms x ON x.e = n.e AND x.a = " +
            a(kSex) + " AND x.v = ':male' WHERE n.a = " + a(kName) + " AND n.v = 'Ivan'",
        "SELECT id, last, age FROM person WHERE name = 'Ivan' AND sex = ':male'"}},
      {"qpred1",
       {"[:find ?e ?s :where [?e :salary ?s] [(> ?s 50000)]]", nullptr,
        "SELECT e, v FROM datoms WHERE a = " + a(kSalary) + " AND v > 50000",
        "SELECT id, salary FROM person WHERE salary > 50000"}},
      {"qpred2",
       {"[:find ?e ?s :in $ ?min :where [?e :salary ?s] [(> ?s ?min)]]", "50000",
        "SELECT e, v FROM datoms WHERE a = " + a(kSalary) + " AND v > ?1",
        "SELECT id, salary FROM person WHERE salary > ?1"}},
  };
  return list;
}

void run_case(benchmark::State& state, const Case& c) {
  People& p = people(static_cast<std::size_t>(state.range(0)));
  auto parsed = vornix_query::ast::parse_query(vornix_query::testing::edn(c.query));
  if (!parsed) {
    state.SkipWithError(parsed.error().to_string().c_str());
    return;
  }
  sqlite3_stmt* eav = nullptr;
  sqlite3_stmt* rows = nullptr;
  sqlite3_prepare_v2(p.eav.handle(), c.eav_sql.c_str(), -1, &eav, nullptr);
  sqlite3_prepare_v2(p.rows.handle(), c.rows_sql, -1, &rows, nullptr);
  const Edn input = c.input ? vornix_query::testing::edn(c.input) : Edn();
  double ours = 0, theirs_eav = 0, theirs_rows = 0;
  std::size_t results = 0, sql_results = 0;
  for (auto _ : state) {
    // Rebuilt in each iteration because run takes the vector by move, and done before t0 so that
    // it isn't timed. The order follows the query's :in clause: $ first, then ?min.
    std::vector<QInput> inputs{QInput::of(p.db)};
    if (c.input) inputs.push_back(QInput::of(input));
    auto t0 = Clock::now();
    auto r = vornix_query::run(*parsed, std::move(inputs), {});
    auto t1 = Clock::now();
    // The 50000 must equal the input text of qpred2, or the two engines answer different
    // questions. Statements without a parameter ignore it.
    sql_results = run_sql(eav, 50000);
    auto t2 = Clock::now();
    run_sql(rows, 50000);
    auto t3 = Clock::now();
    // Checked only after the last clock reading, so it adds nothing to the timings. It leaves by
    // break, not return, so that the statements are still finalized.
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    results = r->result.items().size();
    benchmark::DoNotOptimize(r->result);
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs_eav += std::chrono::duration<double>(t2 - t1).count();
    theirs_rows += std::chrono::duration<double>(t3 - t2).count();
    // The reported time covers all three engines, so a slow one also limits the number of
    // iterations. The evaluator's own time is in the ours_us counter.
    state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
  }
  sqlite3_finalize(eav);
  sqlite3_finalize(rows);
  // Compares the counts of the last iteration, which is enough because every iteration runs the
  // same query on the same data. The row table's count isn't compared.
  if (results != sql_results) {
    state.SkipWithError(("results differ: " + std::to_string(results) + " against SQLite's " +
                         std::to_string(sql_results)).c_str());
    return;
  }
  const double n = static_cast<double>(state.iterations());
  // The sums are in seconds, so 0.5 s over 1,000 iterations gives 500 us. With 2,500 results,
  // ns_per_row is then 200; its divisor is at least 1, so an empty result doesn't divide by zero.
  state.counters["ours_us"] = 1e6 * ours / n;
  state.counters["eav_us"] = 1e6 * theirs_eav / n;
  state.counters["rows_us"] = 1e6 * theirs_rows / n;
  state.counters["vs_eav"] = ours / theirs_eav;
  state.counters["vs_rows"] = ours / theirs_rows;
  state.counters["results"] = static_cast<double>(results);
  state.counters["ns_per_row"] = 1e9 * ours / n / static_cast<double>(std::max<std::size_t>(results, 1));
}

// The variable exists so that its initialiser registers the benchmarks before main starts.
const bool registered = [] {
  for (const auto& [name, c] : cases()) {
    // The init capture holds a reference to the Case in the static list, not to the loop's own
    // variable, so it stays valid when the benchmark runs later. UseManualTime makes the library
    // use the times that run_case sets.
    benchmark::RegisterBenchmark(("People/" + name).c_str(), [&c = c](benchmark::State& s) { run_case(s, c); })
        ->Arg(20'000)
        ->Arg(100'000)
        ->Arg(200'000)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
