/*
 * Tests the translation between EDN data and typed database values in both directions. Tables feed
 * edn_to_value and value_to_edn with a small database built by Named, which supplies the keyword
 * and class names they look up. Reading gives no value for data it does not accept, whereas
 * writing gives some EDN for the values tested, falling back to numbers or a redacted form. The
 * directions are thus not mirror images, and the last test holds values that survive a round trip.
 */
#include "query/boundary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/idents.h"
#include "query/test_values.h"

namespace vornix_query {
namespace {

using boundary::edn_to_value;
using boundary::value_to_edn;
using vornix_core::EntityId;
using vornix_core::Keyword;
using vornix_core::KeywordInterner;
using vornix_core::Sealed;
using vornix_core::SharedBytes;
using vornix_core::Value;
using vornix_core::ValueType;
using namespace vornix_query::testing;

Edn EL(std::int64_t x) { return Edn::make_long(x); }
Edn ES(std::string s) { return Edn::make_str(std::move(s)); }
Edn EK(std::string_view text) { return Edn::keyword(text); }
Edn ET(std::string tag, Edn v) { return Edn::make_tagged(std::move(tag), std::move(v)); }

// Transaction refs start here: the tx tag on 5 reads as ref 2^42 + 5.
constexpr std::uint64_t k2p42 = std::uint64_t{1} << 42;
constexpr std::uint64_t kAllBits = UINT64_MAX;

// A database whose interner holds :person/name (id 0) and whose idents name the class 300.
struct Named {
  vornix_db::Db db;
  Named() {
    // The order of intern calls matters: another keyword interned ahead of person/name would shift
    // its id and break the cases that use K(0).
    KeywordInterner interner;
    interner.intern(Keyword::parse("person/name"));
    vornix_db::Idents idents;
    idents.insert(Keyword::parse("secret/pii"), EntityId(300));
    db = vornix_db::Db().with_naming(std::move(idents), std::move(interner));
  }
};

TEST(BoundaryTest, EdnToValue) {
  Named n;
  struct Case {
    const char* name;
    Edn in;
    // Empty when the input is refused. An unknown keyword is not refused but gets the id kAllBits.
    std::optional<Value> want;
    bool with_db = true;
  };
  // A uuid string is read as one hexadecimal number with an optional plus, then split into two
  // 64-bit halves: +ABCdef gives 0 and 0xabcdef. The limit is on the value, not the digit count,
  // so extra leading zeros pass and 2^128 does not. For tx the low 42 bits are kept and 2^42 is
  // added, so 5 and 2^42 + 5 read as the same ref.
  const std::vector<Case> cases = {
      {"bool", Edn::make_bool(true), B(true)},
      {"long", EL(-7), L(-7)},
      {"double keeps its bits", Edn::make_double(-0.0), D(-0.0)},
      {"string", ES("é"), S("é")},
      {"known keyword", EK("person/name"), K(0)},
      {"unknown keyword", EK("person/age"), K(kAllBits)},
      {"no database", EK("db/ident"), K(kAllBits), false},
      {"inst", ET("inst", EL(1700)), I(1700)},
      {"inst of any sign", ET("inst", EL(-1)), I(-1)},
      {"inst on a double", ET("inst", Edn::make_double(1.0)), std::nullopt},
      {"uuid 0", ET("uuid", ES("0")), U(0, 0)},
      {"uuid upper case, plus sign", ET("uuid", ES("+ABCdef")), U(0, 0xabcdef)},
      {"uuid of 32 digits", ET("uuid", ES("0123456789abcdef0123456789ABCDEF")),
       U(0x0123456789abcdef, 0x0123456789abcdef)},
      {"uuid with leading zeros past 32 digits", ET("uuid", ES("0000ffffffffffffffffffffffffffffffff")),
       U(UINT64_MAX, UINT64_MAX)},
      {"uuid of 2^128", ET("uuid", ES("100000000000000000000000000000000")), std::nullopt},
      {"uuid with hyphens", ET("uuid", ES("01234567-89ab-cdef-0123-456789abcdef")), std::nullopt},
      {"uuid empty", ET("uuid", ES("")), std::nullopt},
      {"uuid lone plus", ET("uuid", ES("+")), std::nullopt},
      {"uuid minus sign", ET("uuid", ES("-1")), std::nullopt},
      {"uuid on a long", ET("uuid", EL(1)), std::nullopt},
      {"eid", ET("eid", EL(5)), R(5)},
      {"eid negative", ET("eid", EL(-1)), std::nullopt},
      {"tx", ET("tx", EL(5)), R(k2p42 + 5)},
      {"tx drops bits from 42 up", ET("tx", EL(static_cast<std::int64_t>(k2p42 + 5))), R(k2p42 + 5)},
      {"tx negative", ET("tx", EL(-1)), std::nullopt},
      {"tags are case-sensitive", ET("Inst", EL(1)), std::nullopt},
      {"bytes is not read back", ET("bytes", ES("00")), std::nullopt},
      {"kw is not read back", ET("kw", EL(1)), std::nullopt},
      {"redacted is not read back", ET("vornix/redacted", Edn::make_map({})), std::nullopt},
      {"nil", Edn(), std::nullopt},
      {"symbol", Edn::make_symbol("?e"), std::nullopt},
      {"vector", Edn::make_vector({EL(1)}), std::nullopt},
      {"map", Edn::make_map({}), std::nullopt},
      {"set", Edn::make_set({}), std::nullopt},
      {"list", Edn::make_list({}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null database is a valid argument; keywords then resolve to the unknown id.
    EXPECT_EQ(edn_to_value(c.with_db ? &n.db : nullptr, c.in), c.want);
  }
}

Value sealed(std::uint64_t class_id, ValueType type) {
  // The epoch and the body can be fixed because the redacted output shows neither, just the class
  // and the type.
  return Value::make_sealed(Sealed{EntityId(class_id), 3, type, SharedBytes(std::string_view("body"))});
}

TEST(BoundaryTest, ValueToEdn) {
  Named n;
  struct Case {
    const char* name;
    Value in;
    std::string want;
  };
  // Ids are unsigned but EDN longs are signed, so values above 2^63 - 1 need a rule, and it
  // differs by kind: a keyword id is written as -1, while refs and class ids are held at
  // 9223372036854775807.
  const std::vector<Case> cases = {
      {"bool", B(false), "false"},
      {"long", L(kMin), "-9223372036854775808"},
      {"double", D(1.5), "1.5"},
      {"instant", I(-1), "#inst -1"},
      {"uuid keeps leading zeros", U(0, 0), "#uuid \"00000000000000000000000000000000\""},
      {"uuid lower case", U(0xABCDEF0000000000, 1), "#uuid \"abcdef00000000000000000000000001\""},
      {"known keyword", K(0), ":person/name"},
      {"unknown keyword id", K(77), "#kw 77"},
      {"keyword id 2^63-1", K(INT64_MAX), "#kw 9223372036854775807"},
      {"keyword id 2^63", K(std::uint64_t{1} << 63), "#kw -1"},
      {"keyword id 2^64-1", K(kAllBits), "#kw -1"},
      {"string", S("a\"b"), "\"a\\\"b\""},
      {"bytes", BY({0x00, 0xAB}), "#bytes \"00ab\""},
      {"no bytes", BY({}), "#bytes \"\""},
      {"ref is a plain long", R(k2p42 + 5), std::to_string(k2p42 + 5)},
      {"ref 2^63", R(std::uint64_t{1} << 63), "9223372036854775807"},
      {"ref 2^64-1", R(kAllBits), "9223372036854775807"},
      {"sealed with a named class", sealed(300, ValueType::Str),
       "#vornix/redacted {:class :secret/pii, :type :db.type/string}"},
      {"sealed with an unnamed class", sealed(301, ValueType::Ref),
       "#vornix/redacted {:class 301, :type :db.type/ref}"},
      {"sealed class above 2^63-1", sealed(kAllBits, ValueType::Bool),
       "#vornix/redacted {:class 9223372036854775807, :type :db.type/boolean}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_to_edn(n.db, c.in).to_string(), c.want);
  }
}

TEST(BoundaryTest, EveryValueTypeNamesItsRedactedType) {
  Named n;
  // Indexed by the numeric value of ValueType, so the order must follow the enum, and a new value
  // type needs a name here because the loop runs to kValueTypeCount.
  const char* names[] = {"boolean", "long", "double", "instant", "uuid", "keyword", "string", "bytes", "ref"};
  for (std::uint8_t t = 0; t < vornix_core::kValueTypeCount; ++t) {
    Edn e = value_to_edn(n.db, sealed(301, static_cast<ValueType>(t)));
    ASSERT_EQ(e.tag(), "vornix/redacted");
    const Edn::Pairs& pairs = e.tagged_value().pairs();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, EK("class"));
    EXPECT_EQ(pairs[1].first, EK("type"));
    EXPECT_LT(pairs[0].first, pairs[1].first);  // stored order is also the EDN order
    EXPECT_EQ(pairs[1].second, Edn::make_keyword(Keyword::make("db.type", names[t])));
  }
}

// Values that have an EDN counterpart come back unchanged.
TEST(BoundaryTest, RoundTripsWhatBothDirectionsRead) {
  Named n;
  // Refs, bytes and sealed values are left out: a ref is written as a plain long and would come
  // back as a Long, and the bytes and redacted tags are refused on reading. K(0) survives because
  // the same database names it.
  const Value values[] = {B(true), L(kMax), D(-2.5), S(""), I(kMin), U(1, 2), K(0)};
  for (const Value& v : values) {
    SCOPED_TRACE(v.debug());
    EXPECT_EQ(edn_to_value(&n.db, value_to_edn(n.db, v)), v);
  }
}

}  // namespace
}  // namespace vornix_query
