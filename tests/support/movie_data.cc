/*
 * Generates a repeatable movie database from a size and a seed. It first draws plain person and
 * movie records, then builds the schema, idents and keyword interner, and finally turns each
 * record into datoms and loads them into a database value. The records and datoms are returned
 * with the database, so all three describe the same facts. Attribute ids come from one fixed table
 * that the schema, the idents and the datoms share.
 */
#include "support/movie_data.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/idents.h"

namespace vornix_test {

using vornix_core::Attribute;
using vornix_core::Cardinality;
using vornix_core::Datom;
using vornix_core::EntityId;
using vornix_core::Keyword;
using vornix_core::Unique;
using vornix_core::Value;
using vornix_core::ValueType;

namespace {

constexpr std::uint64_t kFirstEntity = 1000;
// People are grouped in blocks of this size, and parents come from the same block, which bounds
// the depth of ancestry.
constexpr std::size_t kFamily = 50;

EntityId user(std::uint64_t seq) { return EntityId::from_parts(EntityId::kUserPartition, seq); }

}  // namespace

const std::vector<MovieData::Attr>& MovieData::attrs() {
  static const std::vector<Attr> list = {
      {"person/name", EntityId(200)},    {"person/born", EntityId(201)},
      {"person/code", EntityId(202)},    {"person/parent", EntityId(203)},
      {"movie/title", EntityId(210)},    {"movie/year", EntityId(211)},
      {"movie/rating", EntityId(212)},   {"movie/genre", EntityId(213)},
      {"movie/director", EntityId(214)}, {"movie/cast", EntityId(215)},
      {"movie/sequel", EntityId(216)},
  };
  return list;
}

// Compares text rather than pointers. An unknown ident gives id 0 instead of an error, so a
// misspelt name passes silently.
EntityId MovieData::attr(const char* ident) {
  for (const Attr& a : attrs()) {
    if (std::strcmp(a.ident, ident) == 0) return a.id;
  }
  return EntityId(0);
}

const std::vector<std::string>& MovieData::genres() {
  static const std::vector<std::string> list = {"drama",  "comedy", "horror",  "action",
                                                "sci-fi", "noir",   "musical", "western"};
  return list;
}

// The same arguments give the same data, because every random choice comes from this one generator
// in a fixed order. Adding, removing or moving a draw changes everything generated after it.
MovieData make_movie_data(std::size_t entities, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto below = [&](std::uint64_t n) { return rng() % n; };
  MovieData out;
  // Half the entities, rounded down, are people, but at least one, as movies need someone to pick.
  // With 5 entities there are 2 people at sequences 1000 and 1001 and 3 movies at 1002 to 1004;
  // with 1 there is no movie.
  const std::size_t n_people = std::max<std::size_t>(entities / 2, 1);
  const std::size_t n_movies = entities > n_people ? entities - n_people : 0;

  for (std::size_t i = 0; i < n_people; ++i) {
    MovieData::Person p;
    p.id = user(kFirstEntity + i).value;
    p.name = "person-" + std::to_string(i);
    p.born = 1900 + static_cast<std::int64_t>(below(100));
    // 7919 is prime, so the codes are a shuffle of 0 to n_people - 1 unless n_people is a multiple
    // of it. For 10 people, persons 1, 2 and 3 get codes 9, 8 and 7.
    p.code = "code-" + std::to_string((i * 7919) % n_people);
    const std::size_t pos = i % kFamily;
    const std::size_t base = i - pos;
    if (pos > 0) {
      // Picks one of up to three people just before this one. Person 123 has pos 23 and base 100,
      // so the parent is 122, 121 or 120; at pos 1 it can only be the block's first member.
      // Parents always have a lower number, so ancestry has no cycles.
      p.parents.push_back(user(kFirstEntity + base + pos - 1 - below(std::min<std::size_t>(pos, 3))).value);
      if (below(4) == 0) {
        // One time in four a second parent is drawn from anyone earlier in the block, and dropped
        // if it repeats the first.
        const std::uint64_t other = user(kFirstEntity + base + below(pos)).value;
        if (other != p.parents[0]) p.parents.push_back(other);
      }
    }
    out.people.push_back(std::move(p));
  }
  for (std::size_t j = 0; j < n_movies; ++j) {
    MovieData::Movie m;
    m.id = user(kFirstEntity + n_people + j).value;
    m.title = "movie-" + std::to_string(j);
    m.year = 1950 + static_cast<std::int64_t>(below(70));
    // Gives 0.0 to 9.9 in steps of a tenth.
    m.rating = static_cast<double>(below(100)) / 10.0;
    const auto& g = MovieData::genres();
    m.genres.push_back(g[below(g.size())]);
    if (below(2) == 0) {
      std::string second = g[below(g.size())];
      if (second != m.genres[0]) m.genres.push_back(second);
    }
    m.director = out.people[below(n_people)].id;
    // Makes 4 to 9 draws, but repeats are dropped, so the cast can be smaller, above all when
    // there are few people.
    const std::size_t cast = 4 + below(6);
    for (std::size_t k = 0; k < cast; ++k) {
      const std::uint64_t p = out.people[below(n_people)].id;
      if (std::find(m.cast.begin(), m.cast.end(), p) == m.cast.end()) m.cast.push_back(p);
    }
    // A sequel is always the next movie, and every fifth movie has none, so a chain such as 0 to 4
    // holds at most five. The last movie is excluded because its successor would not exist. The
    // random draw is made only when the first two tests pass.
    if (j + 1 < n_movies && j % 5 != 4 && below(3) != 0) {
      m.sequel = user(kFirstEntity + n_people + j + 1).value;
    }
    out.movies.push_back(std::move(m));
  }

  vornix_core::Schema schema;
  // By default an attribute holds one value and is neither unique nor indexed; the calls below
  // spell out the exceptions.
  auto def = [&](const char* ident, ValueType t, Cardinality c = Cardinality::One,
                 std::optional<Unique> u = std::nullopt, bool indexed = false) {
    Attribute a;
    a.id = MovieData::attr(ident);
    a.value_type = t;
    a.cardinality = c;
    a.unique = u;
    a.indexed = indexed;
    schema.insert(a);
  };
  def("person/name", ValueType::Str, Cardinality::One, Unique::Identity);
  def("person/born", ValueType::Long, Cardinality::One, std::nullopt, true);
  def("person/code", ValueType::Str);
  def("person/parent", ValueType::Ref, Cardinality::Many);
  def("movie/title", ValueType::Str);
  def("movie/year", ValueType::Long, Cardinality::One, std::nullopt, true);
  def("movie/rating", ValueType::Double);
  def("movie/genre", ValueType::Keyword, Cardinality::Many);
  def("movie/director", ValueType::Ref);
  def("movie/cast", ValueType::Ref, Cardinality::Many);
  def("movie/sequel", ValueType::Ref);

  vornix_db::Idents idents;
  vornix_core::KeywordInterner interner;
  for (const MovieData::Attr& a : MovieData::attrs()) {
    const Keyword k = Keyword::parse(a.ident);
    idents.insert(k, a.id);
    interner.intern(k);
  }
  // Runs parallel to genres(): entry k is the interned id of genre k, which the datom loop below
  // relies on.
  std::vector<std::uint64_t> genre_ids;
  for (const std::string& g : MovieData::genres()) {
    genre_ids.push_back(interner.intern(Keyword::make("genre", g)));
  }

  // All facts belong to transaction 1, the same number the snapshot is given at the end.
  const EntityId tx = EntityId::tx_entity(1);
  auto add = [&](std::uint64_t e, const char* a, Value v) {
    out.datoms.push_back(Datom{EntityId(e), MovieData::attr(a), std::move(v), tx, true});
  };
  for (const MovieData::Person& p : out.people) {
    add(p.id, "person/name", Value::make_str(p.name));
    add(p.id, "person/born", Value::make_long(p.born));
    add(p.id, "person/code", Value::make_str(p.code));
    for (std::uint64_t parent : p.parents) add(p.id, "person/parent", Value::make_ref(EntityId(parent)));
  }
  for (const MovieData::Movie& m : out.movies) {
    add(m.id, "movie/title", Value::make_str(m.title));
    add(m.id, "movie/year", Value::make_long(m.year));
    add(m.id, "movie/rating", Value::make_double(m.rating));
    for (const std::string& g : m.genres) {
      const auto& names = MovieData::genres();
      // The search always succeeds, as the movies' genres were drawn from this same list.
      const std::size_t k = static_cast<std::size_t>(std::find(names.begin(), names.end(), g) - names.begin());
      add(m.id, "movie/genre", Value::make_keyword(genre_ids[k]));
    }
    add(m.id, "movie/director", Value::make_ref(EntityId(m.director)));
    for (std::uint64_t c : m.cast) add(m.id, "movie/cast", Value::make_ref(EntityId(c)));
    if (m.sequel) add(m.id, "movie/sequel", Value::make_ref(EntityId(*m.sequel)));
  }
  // The next free user sequence follows the generated ones: 5 entities use 1000 to 1004, so it is
  // 1005. Schema, idents and interner are moved away here, so nothing may use them afterwards,
  // while the datoms stay in the result.
  out.db = vornix_db::Db::from_current_snapshot_with_next_user(
      1, kFirstEntity + entities, std::move(schema), std::move(idents), std::move(interner),
      out.datoms);
  return out;
}

}  // namespace vornix_test
