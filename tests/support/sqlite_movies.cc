/*
 * Loads the movie dataset into an in-memory SQLite database and reads query results back as
 * comparable text. Both loaders create their tables, fill them inside one transaction through
 * insert_all, and then build indexes and run ANALYZE. insert_all prepares one statement and lets a
 * callback bind each row, while Sqlite::rows and SqliteStatement run queries over the result.
 * Errors that are checked end in fail, which prints SQLite's message and aborts.
 */
#include "support/sqlite_movies.h"

#include <cstdio>
#include <cstdlib>

namespace vornix_test {

namespace {

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  std::fprintf(stderr, "sqlite: %s: %s\n", what.c_str(), sqlite3_errmsg(db));
  std::abort();
}

// The tag keeps storage classes apart, so the integer 1 reads "i:1" and the real 1.0 reads "d:1".
std::string cell(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: return "i:" + std::to_string(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: {
      char buf[40];
      // Seventeen significant digits identify a double exactly, so equal text means equal values:
      // 1.5 gives "d:1.5" and 0.1 gives "d:0.10000000000000001".
      std::snprintf(buf, sizeof buf, "d:%.17g", sqlite3_column_double(stmt, col));
      return buf;
    }
    case SQLITE_NULL: return "null";
    default:
      // The explicit length keeps bytes after an embedded NUL, which a plain C string would lose.
      return "s:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
  }
}

// Inserts rows through one prepared statement; `bind` fills the parameters of one row.
template <class Bind>
void insert_all(Sqlite& db, const std::string& sql, std::size_t n, Bind bind) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    fail(db.handle(), sql);
  }
  for (std::size_t i = 0; i < n; ++i) {
    bind(stmt, i);
    // An INSERT returns no rows, so a successful step goes straight to SQLITE_DONE.
    if (sqlite3_step(stmt) != SQLITE_DONE) fail(db.handle(), sql);
    sqlite3_reset(stmt);
    // Resetting keeps the old bindings. Clearing them turns a parameter the next row leaves
    // unbound into NULL, which the movie loader needs for a missing sequel.
    sqlite3_clear_bindings(stmt);
  }
  sqlite3_finalize(stmt);
}

void bind_text(sqlite3_stmt* s, int i, const std::string& t) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call; callers pass temporary strings
  // that are gone before the statement steps.
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

// SQLite integers are signed, so ids from 2^63 upwards are stored as negative numbers but remain
// distinct.
std::int64_t id64(std::uint64_t id) { return static_cast<std::int64_t>(id); }

}  // namespace

Sqlite::Sqlite() {
  if (sqlite3_open(":memory:", &db_) != SQLITE_OK) fail(db_, "open");
}

// Statements on this connection must be finalized first, because sqlite3_close refuses to close
// while one is open. A SqliteStatement therefore has to be destroyed before its Sqlite.
Sqlite::~Sqlite() { sqlite3_close(db_); }

// The text may hold several statements separated by semicolons, as the table definitions below do;
// result rows are discarded.
void Sqlite::exec(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, sql);
}

std::vector<std::vector<std::string>> Sqlite::rows(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) fail(db_, sql);
  std::vector<std::vector<std::string>> out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) row.push_back(cell(stmt, c));
    out.push_back(std::move(row));
  }
  // The loop also stops on an error, so the last code tells a complete result from one that broke
  // off.
  if (rc != SQLITE_DONE) fail(db_, sql);
  sqlite3_finalize(stmt);
  return out;
}

SqliteStatement::SqliteStatement(Sqlite& db, const std::string& sql) {
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
    fail(db.handle(), sql);
  }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

std::size_t SqliteStatement::count_rows() {
  std::size_t n = 0;
  while (sqlite3_step(stmt_) == SQLITE_ROW) ++n;
  // Rewinds the statement so that the next call counts from the first row again.
  sqlite3_reset(stmt_);
  return n;
}

void load_eav(Sqlite& db, const MovieData& data) {
  // Column v has no declared type, so SQLite keeps each value in the storage class it was bound
  // with instead of converting it.
  db.exec("CREATE TABLE datoms(e INTEGER NOT NULL, a INTEGER NOT NULL, v NOT NULL)");
  // One transaction around the load spares a commit per row.
  db.exec("BEGIN");
  const auto& ds = data.datoms;
  const auto rating = MovieData::attr("movie/rating");
  const auto genre = MovieData::attr("movie/genre");
  insert_all(db, "INSERT INTO datoms VALUES (?, ?, ?)", ds.size(), [&](sqlite3_stmt* s, std::size_t i) {
    const vornix_core::Datom& d = ds[i];
    sqlite3_bind_int64(s, 1, id64(d.e.value));
    sqlite3_bind_int64(s, 2, id64(d.a.value));
    // Longs and refs are recognised by the type they hold. The remaining values are told apart by
    // attribute: rating must hold a double, genre a keyword, and anything else a string.
    if (const auto* x = d.v.get_if<std::int64_t>()) {
      sqlite3_bind_int64(s, 3, *x);
    } else if (const auto* r = d.v.get_if<vornix_core::EntityId>()) {
      sqlite3_bind_int64(s, 3, id64(r->value));
    } else if (d.a == rating) {
      sqlite3_bind_double(s, 3, d.v.get_if<vornix_core::TotalF64>()->value);
    } else if (d.a == genre) {
      // A keyword value holds just an interner id, so its name comes from the dataset's own
      // database and is given the printed form, such as ":genre/drama".
      bind_text(s, 3, ":genre/" + data.db.interner->resolve(d.v.get_if<vornix_core::KeywordId>()->id)->name);
    } else {
      bind_text(s, 3, std::string(d.v.get_if<vornix_core::Str>()->view()));
    }
  });
  db.exec("COMMIT");
  // Building the indexes after the rows avoids updating them on each insert; ANALYZE then gives
  // the query planner its statistics.
  db.exec("CREATE INDEX datoms_eav ON datoms(e, a, v)");
  db.exec("CREATE INDEX datoms_ave ON datoms(a, v, e)");
  db.exec("ANALYZE");
}

void load_row_tables(Sqlite& db, const MovieData& data) {
  db.exec(
      "CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, born INTEGER, "
      "code TEXT);"
      "CREATE TABLE person_parent(person INTEGER NOT NULL, parent INTEGER NOT NULL);"
      "CREATE TABLE movie(id INTEGER PRIMARY KEY, title TEXT, year INTEGER, rating REAL, "
      "director INTEGER, sequel INTEGER);"
      "CREATE TABLE movie_genre(movie INTEGER NOT NULL, genre TEXT NOT NULL);"
      "CREATE TABLE movie_cast(movie INTEGER NOT NULL, person INTEGER NOT NULL);");
  db.exec("BEGIN");
  const auto& ps = data.people;
  insert_all(db, "INSERT INTO person VALUES (?, ?, ?, ?)", ps.size(), [&](sqlite3_stmt* s, std::size_t i) {
    sqlite3_bind_int64(s, 1, id64(ps[i].id));
    bind_text(s, 2, ps[i].name);
    sqlite3_bind_int64(s, 3, ps[i].born);
    bind_text(s, 4, ps[i].code);
  });
  // Nested lists are flattened to one pair per link first, because insert_all addresses rows by
  // index: person 7 with parents 3 and 4 gives (7, 3) and (7, 4).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> parents, cast;
  std::vector<std::pair<std::uint64_t, std::string>> genres;
  for (const auto& p : ps) {
    for (std::uint64_t q : p.parents) parents.emplace_back(p.id, q);
  }
  const auto& ms = data.movies;
  for (const auto& m : ms) {
    for (const std::string& g : m.genres) genres.emplace_back(m.id, ":genre/" + g);
    for (std::uint64_t c : m.cast) cast.emplace_back(m.id, c);
  }
  auto pairs = [&](const std::string& sql, const auto& list) {
    insert_all(db, sql, list.size(), [&](sqlite3_stmt* s, std::size_t i) {
      sqlite3_bind_int64(s, 1, id64(list[i].first));
      // The branch is chosen at compile time, since the lambda serves both text and id lists and
      // the other branch would not compile.
      if constexpr (std::is_same_v<std::decay_t<decltype(list[i].second)>, std::string>) {
        bind_text(s, 2, list[i].second);
      } else {
        sqlite3_bind_int64(s, 2, id64(list[i].second));
      }
    });
  };
  pairs("INSERT INTO person_parent VALUES (?, ?)", parents);
  pairs("INSERT INTO movie_genre VALUES (?, ?)", genres);
  pairs("INSERT INTO movie_cast VALUES (?, ?)", cast);
  insert_all(db, "INSERT INTO movie VALUES (?, ?, ?, ?, ?, ?)", ms.size(), [&](sqlite3_stmt* s, std::size_t i) {
    sqlite3_bind_int64(s, 1, id64(ms[i].id));
    bind_text(s, 2, ms[i].title);
    sqlite3_bind_int64(s, 3, ms[i].year);
    sqlite3_bind_double(s, 4, ms[i].rating);
    sqlite3_bind_int64(s, 5, id64(ms[i].director));
    // Without a sequel the sixth parameter stays unbound and the column becomes NULL.
    if (ms[i].sequel) sqlite3_bind_int64(s, 6, id64(*ms[i].sequel));
  });
  db.exec("COMMIT");
  db.exec(
      "CREATE INDEX person_born ON person(born);"
      "CREATE INDEX person_parent_person ON person_parent(person);"
      "CREATE INDEX person_parent_parent ON person_parent(parent);"
      "CREATE INDEX movie_year ON movie(year);"
      "CREATE INDEX movie_director ON movie(director);"
      "CREATE INDEX movie_sequel ON movie(sequel);"
      "CREATE INDEX movie_genre_movie ON movie_genre(movie);"
      "CREATE INDEX movie_genre_genre ON movie_genre(genre);"
      "CREATE INDEX movie_cast_movie ON movie_cast(movie);"
      "CREATE INDEX movie_cast_person ON movie_cast(person);"
      "ANALYZE;");
}

}  // namespace vornix_test
