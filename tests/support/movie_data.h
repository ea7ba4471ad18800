// A seeded dataset of people and movies, built as a database value and kept as plain records so
// that the same facts can be loaded elsewhere (SQLite, for differential tests and benchmarks).
//
// People have a unique name (indexed), a birth year (indexed), a code (not indexed) and zero to two
// parents inside a family of 50, so ancestry chains are tens of links deep. Movies have a title, a
// year (indexed), a rating, one or two genre keywords, a director, four to nine cast members and
// sometimes a sequel, which chains movies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/datom.h"
#include "db/db.h"

namespace vornix_test {

struct MovieData {
  struct Person {
    std::uint64_t id;
    std::string name;
    std::int64_t born;
    std::string code;
    std::vector<std::uint64_t> parents;
  };
  struct Movie {
    std::uint64_t id;
    std::string title;
    std::int64_t year;
    double rating;
    std::vector<std::string> genres;  // keyword names in the genre namespace
    std::uint64_t director;
    std::vector<std::uint64_t> cast;
    std::optional<std::uint64_t> sequel;
  };
  struct Attr {
    const char* ident;  // "person/name"
    vornix_core::EntityId id;
  };

  std::vector<Person> people;
  std::vector<Movie> movies;
  std::vector<vornix_core::Datom> datoms;
  vornix_db::Db db;

  // The attributes in a fixed order, with their ids.
  static const std::vector<Attr>& attrs();
  static vornix_core::EntityId attr(const char* ident);
  static const std::vector<std::string>& genres();
};

// `entities` people and movies together, from `seed`; the same arguments give the same facts.
MovieData make_movie_data(std::size_t entities, std::uint64_t seed);

}  // namespace vornix_test
