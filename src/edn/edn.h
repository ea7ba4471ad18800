// The EDN value: queries, pull patterns, inputs, results, transaction forms and every value that
// crosses the wire or the Python boundary.
//
// A value owns all of its contents and a copy is deep. Maps and sets are plain sequences in stored
// order: nothing here hashes, sorts or de-duplicates their members, so {:a 1 :b 2} and
// {:b 2 :a 1} are different values.
//
// Values from outside may be deeply nested. Copying, destruction, comparison, hashing and both text
// forms walk the tree with an explicit stack, so their native stack use does not grow with depth.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/keyword.h"
#include "core/total_f64.h"

namespace vornix_query {

class Edn {
 public:
  // Declaration order is the rank of the total order.
  enum class Kind : std::uint8_t {
    Nil = 0,
    Bool = 1,
    Long = 2,
    Double = 3,
    Str = 4,
    Keyword = 5,
    Symbol = 6,
    List = 7,
    Vector = 8,
    Map = 9,
    Set = 10,
    Tagged = 11,
  };

  using Items = std::vector<Edn>;
  using Pair = std::pair<Edn, Edn>;
  using Pairs = std::vector<Pair>;

  // Nil.
  Edn() noexcept = default;
  Edn(const Edn& other);
  // The source is left Nil.
  Edn(Edn&& other) noexcept;
  Edn& operator=(const Edn& other);
  Edn& operator=(Edn&& other) noexcept;
  ~Edn();

  static Edn make_nil() { return Edn(); }
  static Edn make_bool(bool b);
  static Edn make_long(std::int64_t x);
  static Edn make_double(double d);
  static Edn make_str(std::string text);
  static Edn make_keyword(vornix_core::Keyword k);
  // The keyword that Keyword::parse makes of `text`; a leading colon is kept as part of the text.
  static Edn keyword(std::string_view text);
  // The whole text of the symbol ("?e", "_", "$", "...").
  static Edn make_symbol(std::string text);
  static Edn make_list(Items items);
  static Edn make_vector(Items items);
  // Pairs stay in the given order; repeated keys are kept.
  static Edn make_map(Pairs pairs);
  // Members stay in the given order; repeats are kept.
  static Edn make_set(Items items);
  // `tag` without the leading '#'.
  static Edn make_tagged(std::string tag, Edn value);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is(Kind k) const noexcept { return kind() == k; }
  bool is_nil() const noexcept { return kind() == Kind::Nil; }

  // Accessors. REQUIRES: the value is of the named kind (else std::bad_variant_access).
  bool as_bool() const { return std::get<1>(data_); }
  std::int64_t as_long() const { return std::get<2>(data_); }
  double as_double() const { return std::get<3>(data_).value; }
  const std::string& as_str() const { return std::get<4>(data_); }
  const vornix_core::Keyword& as_keyword() const { return std::get<5>(data_); }
  const std::string& as_symbol() const { return std::get<6>(data_); }
  // The members of a List, Vector or Set.
  const Items& items() const;
  Items& items();
  // The pairs of a Map.
  const Pairs& pairs() const { return std::get<9>(data_); }
  Pairs& pairs() { return std::get<9>(data_); }
  // The tag and the value of a Tagged.
  const std::string& tag() const { return std::get<11>(data_).tag; }
  const Edn& tagged_value() const { return *std::get<11>(data_).value; }
  Edn& tagged_value() { return *std::get<11>(data_).value; }

  // For a Map, the value of the first pair in stored order whose key equals `key`; for any other
  // kind, or when no key matches, nullptr. A linear scan.
  const Edn* get(const Edn& key) const;

  // The total order: rank first (a Long never equals a Double), then the payload; doubles by IEEE
  // 754 totalOrder, texts bytewise, sequences element by element with a prefix first.
  friend std::strong_ordering operator<=>(const Edn& a, const Edn& b);
  // Agrees exactly with the order.
  friend bool operator==(const Edn& a, const Edn& b);

  // Consistent with equality.
  std::size_t hash() const;

  // The EDN text: {:a 1, :b "x"}, #{1 2}, #inst 1700, [1.0 NaN].
  std::string to_string() const;
  // The structural form used inside diagnostics:
  // Vector([Long(1), Keyword(Keyword { namespace: Some("db"), name: "ident" })]).
  std::string diagnostic() const;

  void swap(Edn& other) noexcept { data_.swap(other.data_); }

 private:
  struct TaggedData {
    std::string tag;
    std::unique_ptr<Edn> value;  // never null
  };
  // Alternative index == Kind; several kinds share a payload type, so access is by index only.
  using Data = std::variant<std::monostate, bool, std::int64_t, vornix_core::TotalF64, std::string,
                            vornix_core::Keyword, std::string, Items, Items, Pairs, Items, TaggedData>;

  template <std::size_t I, class... Args>
  static Edn make(Args&&... args) {
    Edn e;
    e.data_.template emplace<I>(std::forward<Args>(args)...);
    return e;
  }
  const Items* sequence() const noexcept;
  Items* sequence() noexcept;
  bool has_children() const noexcept;
  void copy_from(const Edn& other);

  Data data_;

  friend struct EdnAccess;
};

}  // namespace vornix_query

template <>
struct std::hash<vornix_query::Edn> {
  std::size_t operator()(const vornix_query::Edn& e) const { return e.hash(); }
};
