// The people-and-movies dataset in SQLite, in memory, in two layouts: one typed
// entity-attribute-value table with (e, a, v) and (a, v, e) indexes, and ordinary row tables with
// an index per foreign key. A fixture for trusted SQL: it aborts on any SQLite error.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/movie_data.h"

namespace vornix_test {

class Sqlite {
 public:
  Sqlite();
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void exec(const std::string& sql);
  // Every row of a query, each cell as text tagged by its storage class: "i:5", "d:1.5", "s:x".
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement that is stepped to the end and reset, for benchmarks.
class SqliteStatement {
 public:
  SqliteStatement(Sqlite& db, const std::string& sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  // The number of rows the statement yields.
  std::size_t count_rows();

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Table datoms(e, a, v): refs and longs as integers, ratings as reals, strings as text, genre
// keywords as text in their printed form (":genre/drama").
void load_eav(Sqlite& db, const MovieData& data);
// person, person_parent, movie, movie_genre (genre as ":genre/drama"), movie_cast.
void load_row_tables(Sqlite& db, const MovieData& data);

}  // namespace vornix_test
