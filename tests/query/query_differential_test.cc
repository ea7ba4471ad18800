// Generated queries over the seeded people-and-movies dataset, each run by the evaluator and as SQL
// over the same facts in an entity-attribute-value table; both must give the same set of rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "query/query_fixture.h"
#include "support/movie_data.h"
#include "support/sqlite_movies.h"

namespace vornix_query::testing {
namespace {

using vornix_test::MovieData;
using Table = std::multiset<std::vector<std::string>>;

// Renders one cell as tagged text, so an integer and a double of equal value stay apart: 7 becomes
// "i:7" and 7.0 becomes "d:7". The SQL rows must carry the same tags to match.
std::string cell_text(const Edn& e) {
  switch (e.kind()) {
    case Edn::Kind::Long: return "i:" + std::to_string(e.as_long());
    case Edn::Kind::Double: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "d:%.17g", e.as_double());
      return buf;
    }
    case Edn::Kind::Str: return "s:" + e.as_str();
    // Keywords share the string tag because the generated SQL holds genres as quoted text.
    case Edn::Kind::Keyword: return "s:" + e.as_keyword().to_string();
    default: return "?" + e.to_string();
  }
}

// A multiset ignores the order of rows but counts repeats, so a row that one side returns twice
// and the other once makes the tables differ.
Table table_of(const Edn& result) {
  Table out;
  for (const Edn& row : result.items()) {
    std::vector<std::string> cells;
    for (const Edn& c : row.items()) cells.push_back(cell_text(c));
    out.insert(std::move(cells));
  }
  return out;
}

std::string a(const char* ident) { return std::to_string(MovieData::attr(ident).value); }

struct Case {
  std::string query;
  std::string sql;
  // Inputs after the database, as EDN text.
  std::vector<std::string> args = {};
};

// Query templates; each draws its constants from the dataset.
class Generator {
 public:
  // Keeps a reference, so the data must outlive the generator. Template choice and constants come
  // from one engine, so the seed fixes the whole sequence of cases.
  Generator(const MovieData& data, std::uint64_t seed) : data_(data), rng_(seed) {}

  // Picks a template through a member-function pointer. Adding or reordering entries changes which
  // template a draw selects, and with it the later cases for the same seed.
  Case next() {
    static const std::vector<Case (Generator::*)()> kinds = {
        &Generator::join, &Generator::predicates, &Generator::negation, &Generator::disjunction,
        &Generator::aggregate, &Generator::ancestry, &Generator::sequels, &Generator::costars,
        &Generator::not_join, &Generator::or_join, &Generator::missing, &Generator::count_distinct};
    return (this->*kinds[below(kinds.size())])();
  }

 private:
  // n must not be zero. Plain modulo on mt19937_64 gives the same draws with any standard library,
  // which uniform_int_distribution does not promise.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::string genre() { return ":genre/" + MovieData::genres()[below(MovieData::genres().size())]; }
  std::int64_t year() { return 1950 + static_cast<std::int64_t>(below(70)); }
  std::int64_t born() { return 1900 + static_cast<std::int64_t>(below(100)); }
  const MovieData::Person& person() { return data_.people[below(data_.people.size())]; }
  const MovieData::Movie& movie() { return data_.movies[below(data_.movies.size())]; }

  // Each pattern of the query becomes one alias of the datoms table, joined on e or v where
  // patterns share a variable. DISTINCT is needed because a film with two matching directors would
  // otherwise yield the same actor and title twice.
  Case join() {
    const std::string g = genre();
    const std::int64_t y = born();
    return {"[:find ?actor ?title :where [?m :movie/genre " + g + "] [?m :movie/director ?d] "
            "[?d :person/born ?b] [(< ?b " + std::to_string(y) + ")] [?m :movie/cast ?a] "
            "[?a :person/name ?actor] [?m :movie/title ?title]]",
            "SELECT DISTINCT an.v, t.v FROM datoms g JOIN datoms d ON d.e = g.e AND d.a = " +
                a("movie/director") + " JOIN datoms b ON b.e = d.v AND b.a = " + a("person/born") +
                " JOIN datoms c ON c.e = g.e AND c.a = " + a("movie/cast") +
                " JOIN datoms an ON an.e = c.v AND an.a = " + a("person/name") +
                " JOIN datoms t ON t.e = g.e AND t.a = " + a("movie/title") + " WHERE g.a = " +
                a("movie/genre") + " AND g.v = '" + g + "' AND b.v < " + std::to_string(y)};
  }

  // The upper year is the lower one plus 0 to 14, so the range holds at least one year: 1990 with
  // a draw of 4 gives 1990 to 1994.
  Case predicates() {
    const std::int64_t lo = year();
    const std::int64_t hi = lo + static_cast<std::int64_t>(below(15));
    const std::string r = std::to_string(below(10));
    return {"[:find ?t ?y ?r :where [?m :movie/year ?y] [(>= ?y " + std::to_string(lo) +
                ")] [(<= ?y " + std::to_string(hi) + ")] [?m :movie/rating ?r] [(> ?r " + r +
                ")] [?m :movie/title ?t]]",
            "SELECT DISTINCT t.v, y.v, r.v FROM datoms y JOIN datoms r ON r.e = y.e AND r.a = " +
                a("movie/rating") + " JOIN datoms t ON t.e = y.e AND t.a = " + a("movie/title") +
                " WHERE y.a = " + a("movie/year") + " AND y.v >= " + std::to_string(lo) +
                " AND y.v <= " + std::to_string(hi) + " AND r.v > " + r};
  }

  // ?m occurs only inside the not, so the clause asks whether some film names ?p as director; NOT
  // EXISTS tied to b.e asks the same.
  Case negation() {
    const std::int64_t y = born();
    return {"[:find ?n :where [?p :person/born " + std::to_string(y) +
                "] [?p :person/name ?n] (not [?m :movie/director ?p])]",
            "SELECT DISTINCT n.v FROM datoms b JOIN datoms n ON n.e = b.e AND n.a = " +
                a("person/name") + " WHERE b.a = " + a("person/born") + " AND b.v = " +
                std::to_string(y) + " AND NOT EXISTS (SELECT 1 FROM datoms m WHERE m.a = " +
                a("movie/director") + " AND m.v = b.e)"};
  }

  // UNION inside IN keeps a film that matches both branches from producing two rows. There is no
  // outer DISTINCT, so agreement relies on the matching films having different titles.
  Case disjunction() {
    const std::string g = genre();
    const std::int64_t y = year();
    return {"[:find ?t :where (or [?m :movie/genre " + g + "] [?m :movie/year " +
                std::to_string(y) + "]) [?m :movie/title ?t]]",
            "SELECT t.v FROM datoms t WHERE t.a = " + a("movie/title") +
                " AND t.e IN (SELECT e FROM datoms WHERE a = " + a("movie/genre") + " AND v = '" +
                g + "' UNION SELECT e FROM datoms WHERE a = " + a("movie/year") + " AND v = " +
                std::to_string(y) + ")"};
  }

  // :with ?a keeps actors apart who share a birth year: two actors born in 1950 under one director
  // give a count of 2 and a sum of 3900, where the bare set of years would give 1 and 1950. The
  // inner SELECT DISTINCT carries c.v as aa for the same reason.
  Case aggregate() {
    const std::int64_t y = year();
    static const char* kAggs[][2] = {
        {"count", "COUNT(x)"}, {"max", "MAX(x)"}, {"min", "MIN(x)"}, {"sum", "SUM(x)"}};
    // The bound must equal the number of rows in kAggs.
    const auto& agg = kAggs[below(4)];
    return {"[:find ?d (" + std::string(agg[0]) + " ?b) :with ?a :where [?m :movie/year ?y] [(> ?y " +
                std::to_string(y) + ")] [?m :movie/director ?d] [?m :movie/cast ?a] "
                "[?a :person/born ?b]]",
            "SELECT d, " + std::string(agg[1]) +
                " FROM (SELECT DISTINCT d.v AS d, c.v AS aa, b.v AS x FROM datoms y JOIN datoms d "
                "ON d.e = y.e AND d.a = " + a("movie/director") +
                " JOIN datoms c ON c.e = y.e AND c.a = " + a("movie/cast") +
                " JOIN datoms b ON b.e = c.v AND b.a = " + a("person/born") + " WHERE y.a = " +
                a("movie/year") + " AND y.v > " + std::to_string(y) + ") GROUP BY d"};
  }

  // The query finds its start by name and the SQL by id, so the name must belong to this person
  // alone. UNION, unlike UNION ALL, drops ids already reached, which counts an ancestor on two
  // paths once and ends the recursion.
  Case ancestry() {
    const MovieData::Person& p = person();
    return {"[:find ?n :in $ % :where [?p :person/name \"" + p.name +
                "\"] (anc ?p ?x) [?x :person/name ?n]]",
            "WITH RECURSIVE anc(x) AS (SELECT v FROM datoms WHERE e = " + std::to_string(p.id) +
                " AND a = " + a("person/parent") + " UNION SELECT d.v FROM datoms d JOIN anc ON d.e = "
                "anc.x AND d.a = " + a("person/parent") + ") SELECT n.v FROM anc JOIN datoms n ON "
                "n.e = anc.x AND n.a = " + a("person/name"),
            {"[[(anc ?a ?b) [?a :person/parent ?b]] [(anc ?a ?b) [?a :person/parent ?c] (anc ?c ?b)]]"}};
  }

  // This rule calls itself twice, where anc steps one link and then recurses; the SQL walks link
  // by link. Both reach the transitive closure: with A followed by B and B by C, starting at A
  // gives the titles of B and C.
  Case sequels() {
    const MovieData::Movie& m = movie();
    return {"[:find ?t :in $ % :where [?m :movie/title \"" + m.title +
                "\"] (later ?m ?s) [?s :movie/title ?t]]",
            "WITH RECURSIVE later(x) AS (SELECT v FROM datoms WHERE e = " + std::to_string(m.id) +
                " AND a = " + a("movie/sequel") + " UNION SELECT d.v FROM datoms d JOIN later ON "
                "d.e = later.x AND d.a = " + a("movie/sequel") + ") SELECT t.v FROM later JOIN "
                "datoms t ON t.e = later.x AND t.a = " + a("movie/title"),
            {"[[(later ?a ?b) [?a :movie/sequel ?b]] [(later ?a ?b) (later ?a ?c) (later ?c ?b)]]"}};
  }

  // The name arrives as the ?name input, so its EDN text needs its own quotes, while the SQL uses
  // the id. DISTINCT covers a co-star who shares several films with the person.
  Case costars() {
    const MovieData::Person& p = person();
    return {"[:find ?n :in $ ?name :where [?p :person/name ?name] [?m :movie/cast ?p] "
            "[?m :movie/cast ?o] [(not= ?o ?p)] [?o :person/name ?n]]",
            "SELECT DISTINCT n.v FROM datoms c1 JOIN datoms c2 ON c2.e = c1.e AND c2.a = " +
                a("movie/cast") + " JOIN datoms n ON n.e = c2.v AND n.a = " + a("person/name") +
                " WHERE c1.a = " + a("movie/cast") + " AND c1.v = " + std::to_string(p.id) +
                " AND c2.v != c1.v",
            {"\"" + p.name + "\""}};
  }

  // Only ?m joins the clause to the outside; ?a and ?b stay local. A film is kept when nobody in
  // its cast was born before y, which includes a film with no cast facts.
  Case not_join() {
    const std::int64_t y = born();
    return {"[:find ?t :where [?m :movie/title ?t] (not-join [?m] [?m :movie/cast ?a] "
            "[?a :person/born ?b] [(< ?b " + std::to_string(y) + ")])]",
            "SELECT t.v FROM datoms t WHERE t.a = " + a("movie/title") +
                " AND NOT EXISTS (SELECT 1 FROM datoms c JOIN datoms b ON b.e = c.v AND b.a = " +
                a("person/born") + " WHERE c.e = t.e AND c.a = " + a("movie/cast") + " AND b.v < " +
                std::to_string(y) + ")"};
  }

  // The branches use different variables, ?m in one and ?b in the other, which a plain or would
  // reject; or-join exposes just ?p. Combining the two IN tests with OR yields one row for a
  // person who meets both.
  Case or_join() {
    const std::int64_t y = born();
    const std::string g = genre();
    return {"[:find ?n :where [?p :person/name ?n] (or-join [?p] (and [?m :movie/director ?p] "
            "[?m :movie/genre " + g + "]) (and [?p :person/born ?b] [(> ?b " + std::to_string(y) +
                ")]))]",
            "SELECT n.v FROM datoms n WHERE n.a = " + a("person/name") +
                " AND (n.e IN (SELECT d.v FROM datoms d JOIN datoms g ON g.e = d.e AND g.a = " +
                a("movie/genre") + " AND g.v = '" + g + "' WHERE d.a = " + a("movie/director") +
                ") OR n.e IN (SELECT e FROM datoms WHERE a = " + a("person/born") + " AND v > " +
                std::to_string(y) + "))"};
  }

  Case missing() {
    const std::int64_t y = year();
    return {"[:find ?t :where [?m :movie/year " + std::to_string(y) +
                "] [(missing? $ ?m :movie/sequel)] [?m :movie/title ?t]]",
            "SELECT t.v FROM datoms y JOIN datoms t ON t.e = y.e AND t.a = " + a("movie/title") +
                " WHERE y.a = " + a("movie/year") + " AND y.v = " + std::to_string(y) +
                " AND NOT EXISTS (SELECT 1 FROM datoms s WHERE s.e = y.e AND s.a = " +
                a("movie/sequel") + ")"};
  }

  // ?y is the only plain find variable, so it is the grouping key. A director with two films of
  // the genre in one year adds 1 to that year's count.
  Case count_distinct() {
    const std::string g = genre();
    return {"[:find ?y (count-distinct ?d) :where [?m :movie/genre " + g +
                "] [?m :movie/year ?y] [?m :movie/director ?d]]",
            "SELECT y.v, COUNT(DISTINCT d.v) FROM datoms g JOIN datoms y ON y.e = g.e AND y.a = " +
                a("movie/year") + " JOIN datoms d ON d.e = g.e AND d.a = " + a("movie/director") +
                " WHERE g.a = " + a("movie/genre") + " AND g.v = '" + g + "' GROUP BY y.v"};
  }

  const MovieData& data_;
  std::mt19937_64 rng_;
};

// Both engines work from the same data object, and fixed seeds make a failing case come back on
// the next run.
TEST(Differential, GeneratedQueriesAgreeWithSqlite) {
  const MovieData data = vornix_test::make_movie_data(400, 20261217);
  vornix_test::Sqlite sql;
  vornix_test::load_eav(sql, data);
  Generator gen(data, 99);
  std::size_t nonempty = 0;
  for (int i = 0; i < 300; ++i) {
    const Case c = gen.next();
    // The views point into c.args, so c has to stay alive until run_on returns.
    std::vector<std::string_view> args(c.args.begin(), c.args.end());
    auto r = run_on(data.db, c.query, args);
    ASSERT_TRUE(r) << c.query << "\n" << r.error().to_string();
    std::vector<std::vector<std::string>> expected_rows = sql.rows(c.sql);
    const Table expected(expected_rows.begin(), expected_rows.end());
    const Table actual = table_of(r->result);
    // Two empty tables agree without testing anything, so the final check wants more than 150 of
    // the 300 cases to return rows.
    if (!actual.empty()) ++nonempty;
    ASSERT_EQ(actual, expected) << c.query << "\n" << c.sql;
  }
  // The templates and constants are meant to find rows most of the time.
  EXPECT_GT(nonempty, 150u);
}

}  // namespace
}  // namespace vornix_query::testing
