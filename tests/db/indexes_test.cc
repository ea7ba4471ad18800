/*
 * Holds the four datom indexes to one definition of order: the bytes that append_key writes. The
 * earlier tests generate random datoms and check compare_keys, the KeySummary words, the built
 * sets and KeyPrefix against those bytes, with memcmp_sign as the shared yardstick. The later
 * tests apply small hand-written transactions to a database and read the entries back through
 * views, prefix scans, values and lookup. Keys come with or without a suffix for the transaction
 * and the added flag; history views are checked with it, current views without.
 */
#include "db/indexes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "db/db.h"
#include "db_fixture.h"
#include "support/value_gen.h"

namespace vornix_db {
namespace {

using namespace vornix_test;
using vornix_core::Index;
using vornix_core::Schema;
using vornix_core::ValueType;

constexpr Index kAll[] = {Index::Eavt, Index::Aevt, Index::Avet, Index::Vaet};

// Used as an attribute without a schema definition: its datoms are kept and show up in EAVT, but
// ViewSelection expects none of them in AVET.
const EntityId kUndefined = sys(104);

// Reduces a comparison to -1, 0 or 1, so that results of different comparators can be tested for
// equality whatever their type or magnitude.
int memcmp_sign(const ByteBuffer& a, const ByteBuffer& b) {
  auto c = vornix_core::SharedBytes::compare_bytes(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Datoms whose fields often coincide, so that later components decide comparisons.
struct DatomGen {
  ValueGen values{7};
  // Forty values drawn once and then reused. Values drawn afresh for each datom would seldom
  // coincide, and the components that follow the value in a key would hardly ever decide a
  // comparison.
  std::vector<Value> pool;
  DatomGen() {
    for (int i = 0; i < 40; ++i) pool.push_back(values.value());
  }
  EntityId id() {
    // The pair 255 and 256 differs by a carry into the next byte, which exposes a wrong byte
    // order. The ids with bit 63 set have partners without it: as transactions, 0 and 1 << 63
    // leave the same suffix once the top bit is shifted out, so they must compare equal there.
    static const std::uint64_t kIds[] = {0, 1, 255, 256, std::uint64_t{1} << 42, ~std::uint64_t{0},
                                         std::uint64_t{1} << 63, (std::uint64_t{1} << 63) | 1};
    return EntityId(kIds[values.below(std::size(kIds))]);
  }
  Datom datom() {
    return Datom{id(), id(), pool[values.below(pool.size())], id(), values.below(2) == 1};
  }
};

// Compares the direct comparison with the byte order of the written keys. With Txa false the keys
// carry no suffix, so two datoms that differ only in transaction or added flag must compare equal.
template <Index I, bool Txa>
void check_order_equals_key_bytes(DatomGen& gen) {
  for (int i = 0; i < 4000; ++i) {
    Datom x = gen.datom(), y = gen.datom();
    ByteBuffer kx, ky;
    x.append_key(I, kx, Txa);
    y.append_key(I, ky, Txa);
    const int want = memcmp_sign(kx, ky);
    auto c = compare_keys<I, Txa>(x, y);
    ASSERT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), want) << x.debug() << "\n" << y.debug();
  }
}

// The order of the sets must be the byte order of the keys, suffix included
// (even for a transaction with bit 63 set, which the suffix shifts out).
TEST(Indexes, ComponentOrderIsKeyByteOrder) {
  DatomGen gen;
  check_order_equals_key_bytes<Index::Eavt, false>(gen);
  check_order_equals_key_bytes<Index::Aevt, false>(gen);
  check_order_equals_key_bytes<Index::Avet, false>(gen);
  check_order_equals_key_bytes<Index::Vaet, false>(gen);
  check_order_equals_key_bytes<Index::Eavt, true>(gen);
  check_order_equals_key_bytes<Index::Aevt, true>(gen);
  check_order_equals_key_bytes<Index::Avet, true>(gen);
  check_order_equals_key_bytes<Index::Vaet, true>(gen);
}

// The index trees compare words before keys: a smaller word must mean a smaller key and equal keys
// equal words, also for ids and longs at the edges where the words stop telling them apart.
template <Index I>
void check_words_keep_key_order(DatomGen& gen) {
  constexpr std::uint64_t k38 = std::uint64_t{1} << 38;
  static const std::uint64_t kSeqs[] = {0,         5,         (1u << 18) - 2, (1u << 18) - 1,
                                        1u << 18,  (1u << 22) - 2, (1u << 22) - 1,
                                        k38 - 2,   k38 - 1,   k38};
  static const std::int64_t kLongs[] = {0, 1, -1, (1 << 19) - 2, (1 << 19) - 1, 1 << 19,
                                        -(1 << 19), -(1 << 19) - 1, INT64_MIN, INT64_MAX};
  // Ids from five partitions with sequences next to powers of two, where an order kept in fewer
  // bits than the full id is most likely to go wrong.
  auto edge_id = [&] {
    return EntityId::from_parts(gen.values.below(5), kSeqs[gen.values.below(std::size(kSeqs))]);
  };
  // Starts from a pooled datom and replaces parts at random: the entity and the attribute each
  // half of the time, the value by an edge long or an edge ref a third of the time each. Edge
  // cases thus meet ordinary values as well as each other.
  auto datom = [&] {
    Datom d = gen.datom();
    if (gen.values.below(2)) d.e = edge_id();
    if (gen.values.below(2)) d.a = edge_id();
    switch (gen.values.below(3)) {
      case 0: d.v = Value::make_long(kLongs[gen.values.below(std::size(kLongs))]); break;
      case 1: d.v = Value::make_ref(edge_id()); break;
      default: break;
    }
    return d;
  };
  KeySummary<I> word;
  for (int i = 0; i < 20000; ++i) {
    // y shares components with x often, so later components decide.
    Datom x = datom(), y = datom();
    if (gen.values.below(2)) y.e = x.e;
    if (gen.values.below(2)) y.a = x.a;
    if (gen.values.below(2)) y.v = x.v;
    // The words stand for keys without the suffix, so the comparison they are held to leaves it
    // out too.
    const auto c = compare_keys<I, false>(x, y);
    const std::uint64_t wx = word(&x), wy = word(&y);
    // Word order where words differ, key equality where keys are equal.
    const bool sound = wx < wy ? c < 0 : wx > wy ? c > 0 : true;
    // Equal words say nothing about the keys, which is allowed because the full comparison can
    // still decide. Words 5 and 5 with x before y pass; words 5 and 6 pass only if x sorts before
    // y, and fail if the keys are equal or reversed.
    ASSERT_TRUE(sound && (c != 0 || wx == wy)) << x.debug() << "\n" << y.debug();
  }
}

TEST(Indexes, WordsKeepKeyOrder) {
  DatomGen gen;
  check_words_keep_key_order<Index::Eavt>(gen);
  check_words_keep_key_order<Index::Aevt>(gen);
  check_words_keep_key_order<Index::Avet>(gen);
  check_words_keep_key_order<Index::Vaet>(gen);
}

// Builds sort by numeric summaries of the keys before comparing datoms; the result must still be
// in exact key byte order, over values of every variant (signed zeros, NaNs, zero bytes, prefixes).
TEST(Indexes, BuiltIndexesAreInKeyByteOrder) {
  ValueGen gen(5);
  Schema schema;
  // Only sys(1) is defined and indexed, so AVET gets its entries from that attribute, while sys(2)
  // stays undefined. The Long type is no limit here: values of other variants are stored under it
  // as well, which mixes variants within one attribute.
  schema.insert({sys(1), ValueType::Long, vornix_core::Cardinality::Many, std::nullopt, false, true});
  std::vector<Datom> datoms;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    // At least about a quarter of the values are refs, so VAET has enough entries to order.
    Value v = gen.below(4) == 0 ? ref(EntityId(gen.below(50))) : gen.value();
    datoms.push_back(Datom{user(gen.below(40)), sys(1 + gen.below(2)), v, tx(1 + gen.below(3)), gen.below(5) != 0});
  }
  Db d = Db::from_current_snapshot_with_next_user(3, 0, schema, Idents{}, KeywordInterner{}, datoms);
  for (DbView view : {DbView::current(), DbView::history()}) {
    Db v = d.with_view(view);
    // History can hold one fact several times, told apart by transaction and added flag, so its
    // keys need the suffix to be distinct.
    const bool suffix = view == DbView::history();
    for (Index index : kAll) {
      std::vector<Datom> scanned = scan(v, index);
      // Without this check an empty index would pass, since the loop over neighbours would not run
      // at all.
      EXPECT_FALSE(scanned.empty());
      for (std::size_t i = 1; i < scanned.size(); ++i) {
        ByteBuffer a, b;
        scanned[i - 1].append_key(index, a, suffix);
        scanned[i].append_key(index, b, suffix);
        // Strictly less, not less or equal: besides the order this proves that no key occurs
        // twice, although the generator readily repeats an entity, attribute and value under
        // another transaction.
        ASSERT_LT(memcmp_sign(a, b), 0) << scanned[i - 1].debug() << "\n" << scanned[i].debug();
      }
    }
  }
}

// Against the definition: the key cut to the prefix's length compared with the prefix.
int reference_compare(const ByteBuffer& key, const ByteBuffer& prefix) {
  // The minimum keeps the cut inside the key when the prefix is the longer one. For key {1, 2, 3}
  // and prefix {1, 2} the cut is {1, 2} and the result 0, a match; for prefix {1, 3} the result is
  // -1, so the key lies before the matching range.
  ByteBuffer cut(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(std::min(key.size(), prefix.size())));
  return memcmp_sign(cut, prefix);
}

TEST(Indexes, PrefixComparisonIsByteExact) {
  DatomGen gen;
  std::mt19937_64 rng(3);
  for (Index index : kAll) {
    for (bool suffix : {false, true}) {
      for (int i = 0; i < 3000; ++i) {
        Datom d = gen.datom();
        ByteBuffer key;
        d.append_key(index, key, suffix);
        // Prefixes cut from a related key at any byte, sometimes with the last byte nudged (which
        // makes cut or non-canonical value encodings), sometimes longer than any key.
        Datom other = rng() % 3 ? d : gen.datom();
        // Sharing the entity half of the time lets even an unrelated datom agree with d on a whole
        // component.
        other.e = rng() % 2 ? d.e : other.e;
        ByteBuffer source;
        // The source has the suffix even when the compared keys do not, so an almost uncut prefix
        // then reaches past the end of the key.
        other.append_key(index, source, true);
        // The modulus is size + 1, so both the empty prefix, which matches every key, and the
        // whole source can occur.
        ByteBuffer prefix(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(rng() % (source.size() + 1)));
        // The nudge wraps within one byte: 255 + 1 becomes 0 and 0 - 1 becomes 255. The emptiness
        // check must come first, because an empty buffer has no last byte.
        if (!prefix.empty() && rng() % 4 == 0) prefix.back() = static_cast<std::uint8_t>(prefix.back() + (rng() % 2 ? 1 : -1));
        if (rng() % 10 == 0) prefix.push_back(static_cast<std::uint8_t>(rng()));
        KeyPrefix kp(index, suffix, prefix);
        // Equality with the reference requires compare to return exactly -1, 0 or 1, not just a
        // value of the right sign.
        ASSERT_EQ(kp.compare(d), reference_compare(key, prefix))
            << d.debug() << " index " << static_cast<int>(index) << " suffix " << suffix
            << " prefix length " << prefix.size();
      }
    }
  }
}

TEST(Indexes, KeyPrefixStopsAtTheFirstAbsentComponent) {
  const EntityId e(0x0102030405060708), a(0x1112131415161718);
  const Value v = Value::make_bool(true);
  // Ids appear highest byte first, so 0x0102030405060708 becomes the bytes 1 to 8 and numeric
  // order equals byte order.
  const ByteBuffer E = {1, 2, 3, 4, 5, 6, 7, 8}, A = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18},
                   V = {0x10, 0x01};
  auto cat = [](std::initializer_list<ByteBuffer> parts) {
    ByteBuffer out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    Index index;
    std::optional<EntityId> e, a;
    std::optional<Value> v;
    ByteBuffer want;
  };
  // Each index writes components in its own order and stops at the first gap, even if later ones
  // are given. For EAVT with e and v but no a the prefix is E alone: appending V directly would
  // put value bytes where the attribute belongs. A gap in the first place gives an empty prefix,
  // which is a valid answer and not a refusal.
  const Case cases[] = {
      {Index::Eavt, e, a, v, cat({E, A, V})},   {Index::Eavt, e, std::nullopt, v, E},
      {Index::Eavt, std::nullopt, a, v, {}},    {Index::Eavt, std::nullopt, std::nullopt, v, {}},
      {Index::Aevt, e, a, v, cat({A, E, V})},   {Index::Aevt, e, std::nullopt, v, {}},
      {Index::Avet, e, a, v, cat({A, V, E})},   {Index::Avet, e, a, std::nullopt, A},
      {Index::Vaet, e, a, v, cat({V, A, E})},   {Index::Vaet, std::nullopt, a, std::nullopt, {}},
      {Index::Vaet, e, std::nullopt, v, V},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_prefix(c.index, c.e, c.a, c.v), c.want) << static_cast<int>(c.index);
    // The overload taking a raw selector can refuse, and a refusal compares unequal to the wanted
    // bytes, so this also checks that the selector is accepted.
    EXPECT_EQ(key_prefix(static_cast<std::uint8_t>(c.index), c.e, c.a, c.v), c.want);
  }
}

TEST(Indexes, SelectorsOutsideTheFourAreRefused) {
  Db d = test_db().apply_transaction(1, std::vector{add(user(1), kName, str("a"), 1)});
  // The values run from the first one past the valid range to the largest a byte can hold. The
  // cast to int in the messages prints a number where a std::uint8_t would print as a character.
  for (std::uint8_t s : {4, 5, 200, 255}) {
    EXPECT_FALSE(d.datoms_prefix(s, {}).has_value()) << int(s);
    EXPECT_FALSE(key_prefix(s, user(1), kName, std::nullopt).has_value()) << int(s);
  }
  for (std::uint8_t s = 0; s < 4; ++s) EXPECT_TRUE(d.datoms_prefix(s, {}).has_value());
}

TEST(Indexes, ScansOutliveTheValueTheyCameFrom) {
  // Declared outside the block so that it survives both the database and the source vector; the
  // iterator itself must keep alive what it reads.
  std::optional<DatomIter> it;
  {
    std::vector<Datom> datoms;
    for (std::uint64_t i = 0; i < 500; ++i) datoms.push_back(add(user(i), kName, str("name " + std::to_string(i)), 1));
    Db d = Db::from_current_snapshot_with_next_user(1, 0, Schema{}, Idents{}, KeywordInterner{}, datoms);
    // Under a fixed attribute AEVT runs by entity, so the names come back in the order 0, 1, 2 and
    // so on. Ordered by value, "name 10" would come before "name 2" and the loop below would fail.
    it = d.datoms_prefix(Index::Aevt, key_prefix(Index::Aevt, std::nullopt, kName, std::nullopt));
  }
  std::size_t n = 0;
  for (const Datom& d : *it) {
    EXPECT_EQ(d.v, str("name " + std::to_string(n)));
    ++n;
  }
  // Catches a scan that ends early, which the loop alone would accept.
  EXPECT_EQ(n, 500u);
}

TEST(Indexes, AvetCoverage) {
  // An attribute is covered when its index flag is set or it is unique in either way. One that has
  // neither, like sys(1), or that was never inserted, like sys(5), is not.
  Schema s;
  s.insert({sys(1), ValueType::Long});
  s.insert({sys(2), ValueType::Long, vornix_core::Cardinality::One, std::nullopt, false, true});
  s.insert({sys(3), ValueType::Long, vornix_core::Cardinality::One, vornix_core::Unique::Value});
  s.insert({sys(4), ValueType::Long, vornix_core::Cardinality::One, vornix_core::Unique::Identity});
  EXPECT_FALSE(avet_covered(s, sys(1)));
  EXPECT_TRUE(avet_covered(s, sys(2)));
  EXPECT_TRUE(avet_covered(s, sys(3)));
  EXPECT_TRUE(avet_covered(s, sys(4)));
  EXPECT_FALSE(avet_covered(s, sys(5)));
}

// Per view, the EAVT entries of a small log (t 1 to 4).
TEST(Indexes, ViewSelection) {
  const Datom a1 = add(user(1), kName, str("a"), 1);
  const Datom b1 = add(user(1), kName, str("b"), 1);
  const Datom log1 = add(user(1), kLog, str("l"), 1);
  const Datom a2r = retract(user(1), kName, str("a"), 2);
  const Datom age2 = add(user(2), kAge, lng(30), 2);
  const Datom undef2 = add(user(2), kUndefined, ref(user(1)), 2);
  const Datom age3 = add(user(2), kAge, lng(30), 3);  // re-asserted while true
  const Datom log4r = retract(user(1), kLog, str("l"), 4);
  const Datom a4 = add(user(1), kName, str("a"), 4);
  const Datom a4r = retract(user(1), kName, str("a"), 4);
  Db d = test_db();
  d = d.apply_transaction(1, std::vector{a1, b1, log1});
  d = d.apply_transaction(2, std::vector{a2r, age2, undef2});
  d = d.apply_transaction(3, std::vector{age3});
  d = d.apply_transaction(4, std::vector{log4r, a4, a4r});  // same-tx assert then retract: gone
  struct Case {
    DbView view;
    std::vector<Datom> eavt;
  };
  // A since view keeps the facts that still hold and whose datom is later than t: since(1) drops
  // b1 but shows age3, as the re-assertion at 3 replaced age2. At t 4 the name "a" is asserted and
  // retracted at once, so it is in neither current() nor since(3), while history lists both
  // datoms.
  const Case cases[] = {
      {DbView::current(), {b1, age3, undef2}},
      {DbView::as_of(0), {}},
      {DbView::as_of(1), {a1, b1, log1}},
      {DbView::as_of(2), {b1, log1, age2, undef2}},
      {DbView::as_of(3), {b1, log1, age3, undef2}},
      {DbView::since(1), {age3, undef2}},
      {DbView::since(2), {age3}},
      {DbView::since(3), {}},
      // Retraction before assertion within one transaction; no-history attribute left out.
      {DbView::history(), {a1, a2r, a4r, a4, b1, age2, age3, undef2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view.debug());
    Db v = d.with_view(c.view);
    EXPECT_EQ(show(scan(v, Index::Eavt)), show(c.eavt));
    // The undefined attribute is never in AVET; its ref value is in VAET.
    for (const Datom& x : scan(v, Index::Avet)) EXPECT_NE(x.a, kUndefined);
    // undef2 is the only ref in the log, so VAET holds one entry exactly when the view includes
    // it.
    const bool undef = std::find(c.eavt.begin(), c.eavt.end(), undef2) != c.eavt.end();
    EXPECT_EQ(scan(v, Index::Vaet).size(), undef ? 1u : 0u);
  }
}

TEST(Indexes, ValuesAndLookup) {
  Db d = test_db();
  d = d.apply_transaction(1, std::vector{add(user(3), kName, str("x"), 1), add(user(2), kName, str("x"), 1),
                                         add(user(2), kName, str("y"), 1), add(user(5), kAge, lng(7), 1),
                                         add(user(4), kAge, lng(7), 1), add(user(1), kFriend, ref(user(9)), 1)});
  d = d.apply_transaction(2, std::vector{retract(user(2), kName, str("x"), 2)});
  EXPECT_EQ(d.values(user(2), kName), (std::vector{str("y")}));
  EXPECT_EQ(d.values(user(2), kAge), std::vector<Value>{});
  // History does not collapse a fact: "x" appears once for its assertion and once for its
  // retraction.
  EXPECT_EQ(d.history().values(user(2), kName), (std::vector{str("x"), str("x"), str("y")}));
  struct Case {
    DbView view;
    EntityId a;
    Value v;
    std::optional<EntityId> want;
  };
  // The answer is the first match in index order, not in the order of assertion: for age 7,
  // user(5) was written first but user(4) is found.
  const Case cases[] = {
      {DbView::current(), kName, str("x"), user(3)},  // not indexed: found by scanning AEVT
      {DbView::history(), kName, str("x"), user(2)},  // history still holds the retracted one
      {DbView::current(), kAge, lng(7), user(4)},     // indexed: the first AVET entry
      {DbView::current(), kAge, lng(8), std::nullopt},
      {DbView::current(), kFriend, ref(user(9)), user(1)},
      {DbView::current(), kName, lng(7), std::nullopt},
      {DbView::current(), kUndefined, str("x"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.with_view(c.view).lookup(c.a, c.v), c.want) << c.view.debug() << " " << c.v.debug();
  }
}

TEST(Indexes, ReassertionKeepsTheLaterDatomAndCardinalityIsNotConsulted) {
  Db d = test_db();
  d = d.apply_transaction(1, std::vector{add(user(1), kAge, lng(1), 1)});
  d.indexes();  // the next two are patched
  d = d.apply_transaction(2, std::vector{add(user(1), kAge, lng(1), 2), add(user(1), kAge, lng(2), 2)});
  // The set must already be there before any scan asks for it. Otherwise the scans below could
  // build it afresh and the patching would go untested.
  ASSERT_NE(d.index_cell->get(), nullptr);
  for (Index i : {Index::Eavt, Index::Aevt, Index::Avet}) {
    // Age 1 appears once, with transaction 2 in place of 1, and age 2 stands beside it instead of
    // replacing it.
    EXPECT_EQ(show(scan(d, i)), show({add(user(1), kAge, lng(1), 2), add(user(1), kAge, lng(2), 2)}));
  }
}

}  // namespace
}  // namespace vornix_db
