/*
 * Checks how EDN data becomes typed transaction input: hex text, scalars, sealed values,
 * attributes, entity positions and value positions. Most tests walk a table of cases, turn each
 * result into text through the render overloads and compare that with the expected string, so
 * successes and errors fit in one column. The later tests build on the earlier ones, as a value
 * position for a ref attribute is read as an entity position first. Keyword ids depend on the
 * interner's contents, so several tests also check which table grew and which did not.
 */
#include "forms/txforms.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "forms/forms_fixture.h"

namespace vornix_forms {
namespace {

using namespace vornix_test::forms;  // NOLINT: the table builders
using vornix_core::KeywordInterner;
using vornix_core::SharedBytes;

std::string kind_name(TxFormError::Kind k) {
  // The table is indexed by the enumerator's numeric value, so its order must follow the enum and
  // a new kind needs its own entry here.
  static constexpr std::array<const char*, 5> kNames = {"BadForm", "UnknownOp", "UnknownAttribute",
                                                        "BadEntityPosition", "BadValue"};
  return kNames[static_cast<std::size_t>(k)];
}

// The kind is printed before the message, so a case fails when the right text comes with the wrong
// kind.
std::string render(const TxFormError& e) { return kind_name(e.kind) + ": " + e.to_string(); }

std::string render(const std::optional<Value>& v) { return v ? v->debug() : "none"; }

std::string render(const TxFormResult<Value>& r) { return r ? r->debug() : render(r.error()); }

// Two alternatives are probed with get_if and the rest is taken to be a lookup ref; std::get
// throws if the variant holds something else, so a new alternative needs its own branch.
std::string render(const TxFormResult<EntityRef>& r) {
  if (!r) return render(r.error());
  if (auto* id = std::get_if<EntityRef::Id>(&r->data)) return "Id(" + id->id.to_string() + ")";
  if (auto* t = std::get_if<EntityRef::Tempid>(&r->data)) return "Tempid(" + t->text + ")";
  const auto& l = std::get<EntityRef::LookupRef>(r->data);
  return "LookupRef(" + l.attribute.to_string() + ", " + l.value.debug() + ")";
}

TEST(TxFormErrorTest, DisplaysEachVariantAroundItsText) {
  EXPECT_EQ(TxFormError::bad_form("x").to_string(), "bad transaction form: x");
  EXPECT_EQ(TxFormError::unknown_op(":db/nope").to_string(), "unknown transaction op :db/nope");
  EXPECT_EQ(TxFormError::unknown_attribute(":a/b").to_string(), "unknown attribute :a/b");
  EXPECT_EQ(TxFormError::bad_entity_position("nil").to_string(), "bad entity position: nil");
  EXPECT_EQ(TxFormError::bad_value("nil").to_string(), "bad value nil");
}

TEST(TxFormsTest, DecodeHexReadsDigitPairsOrNothing) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // Empty text is valid and gives no bytes, which differs from nullopt. "abc" fails for its odd
  // length, while "+1" has an even length and fails because a sign is not a digit. The last
  // literal is written in two parts because "b" is a hex digit and would otherwise be taken into
  // the escape before it.
  const Case cases[] = {
      {"0aFF", std::vector<std::uint8_t>{0x0A, 0xFF}},
      {"", std::vector<std::uint8_t>{}},
      {"00ff7F", std::vector<std::uint8_t>{0x00, 0xFF, 0x7F}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0g", std::nullopt},
      {"+1", std::nullopt},
      {"\xC3\xA9", std::nullopt},  // one two-byte character: a piece, but no digits
      {"a\xC3\xA9" "b", std::nullopt},  // pieces split the character
  };
  for (const Case& c : cases) EXPECT_EQ(decode_hex(c.text), c.bytes) << c.text;
}

TEST(TxFormsTest, ValueTypeNamesAreTheNineSchemaNames) {
  struct Case {
    const char* name;
    std::optional<ValueType> type;
  };
  // Names match exactly, including case, so near misses such as "str", "String" and "bool" give no
  // type.
  const Case cases[] = {
      {"boolean", ValueType::Bool},   {"long", ValueType::Long},   {"double", ValueType::Double},
      {"instant", ValueType::Instant}, {"uuid", ValueType::Uuid},  {"keyword", ValueType::Keyword},
      {"string", ValueType::Str},     {"bytes", ValueType::Bytes}, {"ref", ValueType::Ref},
      {"str", std::nullopt},          {"String", std::nullopt},    {"", std::nullopt},
      {"bool", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(value_type_named(c.name), c.type) << c.name;
}

TEST(TxFormsTest, ScalarValueTypesEachEdnKindAndBoundaryTag) {
  struct Case {
    Edn edn;
    std::string value;
  };
  const std::string sealed = "Sealed(Sealed { class: EntityId(9), epoch: 2, vtype: Str, body: [10, 255] })";
  // A uuid is read as one hexadecimal number of at most 128 bits, not as fixed text. "1" is padded
  // with zeros on the left, 33 digits pass when the first is zero, and a 1 followed by 32 zeros is
  // 2^128 and no longer fits. Dashes are refused. An #eid needs a long of zero or more. Nil,
  // symbols and untagged collections are not scalars and give "none".
  const Case cases[] = {
      {Edn::make_bool(true), "Bool(true)"},
      {L(-3), "Long(-3)"},
      {D(2.5), "Double(TotalF64(2.5))"},
      {S("hi"), "Str(\"hi\")"},
      {T("eid", L(5)), "Ref(EntityId(5))"},
      {T("eid", L(0)), "Ref(EntityId(0))"},
      {T("eid", L(-1)), "none"},
      {T("eid", S("5")), "none"},
      {T("inst", L(-5)), "Instant(-5)"},
      {T("inst", S("2020")), "none"},
      {T("uuid", S("0123456789abcdefFEDCBA9876543210")),
       "Uuid(01234567-89ab-cdef-fedc-ba9876543210)"},
      {T("uuid", S("1")), "Uuid(00000000-0000-0000-0000-000000000001)"},
      {T("uuid", S("0ffffffffffffffffffffffffffffffff")),  // 33 digits, leading zero
       "Uuid(ffffffff-ffff-ffff-ffff-ffffffffffff)"},
      {T("uuid", S("100000000000000000000000000000000")), "none"},  // 2^128
      {T("uuid", S("01234567-89ab-cdef-fedc-ba9876543210")), "none"},
      {T("uuid", S("")), "none"},
      {T("uuid", L(1)), "none"},
      {T("bytes", S("0aFF")), "Bytes([10, 255])"},
      {T("bytes", S("abc")), "none"},
      {T("vornix/sealed",
         M({{K("class"), L(9)}, {K("epoch"), L(2)}, {K("vtype"), K("db.type/string")}, {K("body"), S("0aff")}})),
       sealed},
      {T("vornix/sealed", S("0aff")), "none"},
      {T("Inst", L(1)), "none"},  // tags are compared exactly
      {T("point", L(1)), "none"},
      {Edn::make_nil(), "none"},
      {Sym("x"), "none"},
      {Lst({L(1)}), "none"},
      {V({L(1)}), "none"},
      {M({{K("a"), L(1)}}), "none"},
      {St({L(1)}), "none"},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty interner, which must remain empty. That covers the sealed
    // value too: its map keys and its vtype are keywords, yet reading them adds nothing to the
    // table.
    KeywordInterner interner;
    EXPECT_EQ(render(scalar_value(c.edn, interner)), c.value) << c.edn.to_string();
    EXPECT_EQ(interner.size(), 0u) << c.edn.to_string();
  }
}

TEST(TxFormsTest, ScalarKeywordTakesTheTablesIdOrItsNextOne) {
  // Ids count up from 0 in order of interning: red is 0 and green is 1. Green is therefore found
  // as 1, while blue is new and takes 2, which leaves three entries.
  KeywordInterner interner;
  interner.intern(Keyword::parse("color/red"));
  interner.intern(Keyword::parse("color/green"));
  EXPECT_EQ(render(scalar_value(K("color/green"), interner)), "Keyword(1)");
  EXPECT_EQ(render(scalar_value(K("color/blue"), interner)), "Keyword(2)");
  EXPECT_EQ(interner.get(Keyword::parse("color/blue")), 2u);
  EXPECT_EQ(interner.size(), 3u);
}

TEST(TxFormsTest, SealedValueReadsTheFourKeysOrNothing) {
  // Builds the four-key map from its values, so that a case can spoil one of them and leave the
  // others valid.
  auto map = [](Edn cls, Edn epoch, Edn vtype, Edn body) {
    return M({{K("class"), std::move(cls)}, {K("epoch"), std::move(epoch)},
              {K("vtype"), std::move(vtype)}, {K("body"), std::move(body)}});
  };
  const std::string str_value =
      "Sealed(Sealed { class: EntityId(9), epoch: 4294967295, vtype: Str, body: [1] })";
  struct Case {
    const char* what;
    Edn edn;
    std::string value;
  };
  // The epoch has to fit 32 bits: 4294967295 is accepted, while 4294967296 and -1 are not. For the
  // vtype just the name part counts, so "db.type/string", "other/string" and "string" agree. The
  // body may be plain hex text or text tagged as bytes. One wrong or missing key rejects the whole
  // value, whereas an unknown extra key is ignored.
  const Case cases[] = {
      {"vtype in db.type", map(L(9), L(4294967295), K("db.type/string"), S("01")), str_value},
      {"vtype in another namespace", map(L(9), L(4294967295), K("other/string"), S("01")), str_value},
      {"vtype without namespace", map(L(9), L(4294967295), K("string"), S("01")), str_value},
      {"body tagged bytes", map(L(9), L(4294967295), K("string"), T("bytes", S("01"))), str_value},
      {"empty body", map(L(0), L(0), K("db.type/ref"), S("")),
       "Sealed(Sealed { class: EntityId(0), epoch: 0, vtype: Ref, body: [] })"},
      {"epoch 2^32", map(L(9), L(4294967296), K("string"), S("01")), "none"},
      {"epoch -1", map(L(9), L(-1), K("string"), S("01")), "none"},
      {"class -1", map(L(-1), L(0), K("string"), S("01")), "none"},
      {"class as a string", map(S("9"), L(0), K("string"), S("01")), "none"},
      {"odd body", map(L(9), L(0), K("string"), S("012")), "none"},
      {"body tagged otherwise", map(L(9), L(0), K("string"), T("hex", S("01"))), "none"},
      {"unknown type name", map(L(9), L(0), K("db.type/text"), S("01")), "none"},
      {"vtype as a string", map(L(9), L(0), S("string"), S("01")), "none"},
      {"missing class", M({{K("epoch"), L(0)}, {K("vtype"), K("string")}, {K("body"), S("")}}), "none"},
      {"missing epoch", M({{K("class"), L(1)}, {K("vtype"), K("string")}, {K("body"), S("")}}), "none"},
      {"missing vtype", M({{K("class"), L(1)}, {K("epoch"), L(0)}, {K("body"), S("")}}), "none"},
      {"missing body", M({{K("class"), L(1)}, {K("epoch"), L(0)}, {K("vtype"), K("string")}}), "none"},
      {"not a map", V({K("class"), L(1)}), "none"},
      {"extra key, first of a repeated key",
       M({{K("class"), L(9)}, {K("class"), L(-1)}, {K("extra"), Sym("x")}, {K("epoch"), L(4294967295)},
          {K("vtype"), K("string")}, {K("body"), S("01")}}),
       str_value},
  };
  for (const Case& c : cases) EXPECT_EQ(render(sealed_value(c.edn)), c.value) << c.what;
}

TEST(TxFormsTest, SealedToEdnWritesSortedKeysAndReadsBack) {
  const std::uint8_t body[] = {0x0A, 0xFF, 0x00};
  // An EDN long is signed, so a class above 2^63 - 1 is written as 9223372036854775807. This value
  // would come back with another class, which is why it is checked as text and not read back.
  Sealed top{EntityId(std::numeric_limits<std::uint64_t>::max()), 7, ValueType::Str, SharedBytes(body)};
  Edn edn = sealed_to_edn(top);
  EXPECT_EQ(edn.to_string(),
            "#vornix/sealed {:body \"0aff00\", :class 9223372036854775807, :epoch 7, "
            ":vtype :db.type/string}");
  ASSERT_TRUE(edn.is(Edn::Kind::Tagged));
  const Edn::Pairs& pairs = edn.tagged_value().pairs();
  // The strict comparison demands ascending order and rules out a repeated key as well.
  for (std::size_t i = 1; i < pairs.size(); ++i) EXPECT_LT(pairs[i - 1].first, pairs[i].first);

  // Every type name survives the trip, with the class below 2^63 intact.
  for (std::uint8_t code = 0; code < vornix_core::kValueTypeCount; ++code) {
    // Class and epoch sit at the largest values that survive the trip: 2^63 - 1 for a signed long
    // and 4294967295 for 32 bits.
    Sealed s{EntityId((std::uint64_t{1} << 63) - 1), 4294967295u, static_cast<ValueType>(code),
             SharedBytes(body)};
    Edn e = sealed_to_edn(s);
    // The value is read back by both routes: from the bare map inside the tag, and from the whole
    // tagged form through scalar_value.
    EXPECT_EQ(sealed_value(e.tagged_value()), Value::make_sealed(s)) << e.to_string();
    KeywordInterner interner;
    EXPECT_EQ(scalar_value(e, interner), Value::make_sealed(s)) << e.to_string();
  }
}

TEST(TxFormsTest, CoerceWidensLongsOnly) {
  struct Case {
    Value value;
    ValueType type;
    std::string result;
  };
  // A long becomes a double, an instant or a ref when the attribute asks for it; what cannot be
  // widened is returned unchanged, not reported. -7 stays a long because an entity id cannot be
  // negative. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it rounds to
  // 9007199254740992. Doubles and strings are not turned into longs.
  const Case cases[] = {
      {Value::make_long(7), ValueType::Double, "Double(TotalF64(7.0))"},
      {Value::make_long(7), ValueType::Instant, "Instant(7)"},
      {Value::make_long(7), ValueType::Ref, "Ref(EntityId(7))"},
      {Value::make_long(0), ValueType::Ref, "Ref(EntityId(0))"},
      {Value::make_long(-7), ValueType::Ref, "Long(-7)"},
      {Value::make_long(7), ValueType::Long, "Long(7)"},
      {Value::make_long(7), ValueType::Str, "Long(7)"},
      {Value::make_long(9007199254740993), ValueType::Double, "Double(TotalF64(9007199254740992.0))"},
      {Value::make_double(7), ValueType::Long, "Double(TotalF64(7.0))"},
      {Value::make_str("7"), ValueType::Long, "Str(\"7\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(coerce(c.value, c.type).debug(), c.result) << c.result;
}

TEST(TxFormsTest, AttrOfAcceptsIdentKeywordsOnly) {
  vornix_db::Db db = forms_db();
  struct Case {
    Edn edn;
    std::string result;
  };
  // A raw id is refused as an attribute even where a number would identify one. ":db/ident"
  // resolves although the fixture's own attribute list does not name it. ":name" is looked up as
  // written and is not matched with ":person/name".
  const Case cases[] = {
      {K("person/name"), "106"},
      {K("db/ident"), "10"},
      {L(72), "BadForm: bad transaction form: attribute position 72"},
      {S("person/name"), "BadForm: bad transaction form: attribute position \"person/name\""},
      {K("person/nope"), "UnknownAttribute: unknown attribute :person/nope"},
      {K("name"), "UnknownAttribute: unknown attribute :name"},
  };
  for (const Case& c : cases) {
    auto r = attr_of(*db.idents, c.edn);
    EXPECT_EQ(r ? r->to_string() : render(r.error()), c.result) << c.edn.to_string();
  }
}

TEST(TxFormsTest, EntityRefClassifiesEachPosition) {
  vornix_db::Db db = forms_db();
  // Classifying a position must not add keywords to the database's table, so its size is taken
  // here and compared after the cases have run.
  const std::size_t keywords_before = db.interner->size();
  struct Case {
    Edn edn;
    std::string result;
  };
  // The value in a lookup ref is coerced to its attribute's type, so 3 becomes 3.0 for the score
  // and an entity for the friend. A keyword the table lacks gets 18446744073709551615, the largest
  // 64-bit number, instead of a new id. ":person/undefined" does resolve as an ident, but the
  // schema has no such attribute, so the error names the id 111 and not the keyword.
  const Case cases[] = {
      {L(5), "Id(5)"},
      {L(0), "Id(0)"},
      {S("tmp"), "Tempid(tmp)"},
      {K("db/current-tx"), "Tempid(" + std::string(kCurrentTxTempid) + ")"},
      {K("person/name"), "Id(106)"},
      {K("current-tx"), "UnknownAttribute: unknown attribute :current-tx"},
      {K("person/nope"), "UnknownAttribute: unknown attribute :person/nope"},
      {T("eid", L(12)), "Id(12)"},
      {V({K("person/email"), S("ann@example.com")}),
       "LookupRef(109, Str(\"ann@example.com\"))"},
      {V({K("person/score"), L(3)}), "LookupRef(102, Double(TotalF64(3.0)))"},
      {V({K("person/friend"), L(3)}), "LookupRef(108, Ref(EntityId(3)))"},
      {V({K("person/color"), K("color/red")}), "LookupRef(105, Keyword(0))"},
      {V({K("person/color"), K("color/never")}), "LookupRef(105, Keyword(18446744073709551615))"},
      {V({K("person/born"), T("inst", L(9))}), "LookupRef(103, Instant(9))"},
      {V({K("person/email"), Edn::make_nil()}),
       "BadValue: bad value [:person/email nil]"},
      {V({L(109), S("x")}), "BadForm: bad transaction form: attribute position 109"},
      {V({K("person/nope"), S("x")}), "UnknownAttribute: unknown attribute :person/nope"},
      {V({K("person/undefined"), S("x")}), "UnknownAttribute: unknown attribute EntityId(111)"},
      {L(-1), "BadEntityPosition: bad entity position: -1"},
      {Edn::make_nil(), "BadEntityPosition: bad entity position: nil"},
      {Edn::make_bool(true), "BadEntityPosition: bad entity position: true"},
      {D(1.0), "BadEntityPosition: bad entity position: 1.0"},
      {Sym("e"), "BadEntityPosition: bad entity position: e"},
      {Lst({K("person/email"), S("x")}),
       "BadEntityPosition: bad entity position: (:person/email \"x\")"},
      {M({{K("a"), L(1)}}), "BadEntityPosition: bad entity position: {:a 1}"},
      {St({L(1)}), "BadEntityPosition: bad entity position: #{1}"},
      {V({K("person/email")}), "BadEntityPosition: bad entity position: [:person/email]"},
      {V({K("person/email"), S("a"), S("b")}),
       "BadEntityPosition: bad entity position: [:person/email \"a\" \"b\"]"},
      {T("eid", L(-1)), "BadEntityPosition: bad entity position: #eid -1"},
      {T("inst", L(1)), "BadEntityPosition: bad entity position: #inst 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(entity_ref(db, c.edn)), c.result) << c.edn.to_string();
  // The unknown color was accepted in a lookup ref above; equal sizes and the failed lookup show
  // that it was not interned on the way.
  EXPECT_EQ(db.interner->size(), keywords_before);
  EXPECT_FALSE(db.interner->get(Keyword::parse("color/never")));
}

TEST(TxFormsTest, TxValueTypesAValuePositionForItsAttribute) {
  vornix_db::Db db = forms_db();
  // Both tempid cases share this beginning; each adds its own tempid and the end of the message.
  const std::string tempid_text = "BadValue: bad value value-position tempid \"";
  struct Case {
    EntityId attribute;
    Edn edn;
    std::string result;
  };
  // For a ref attribute the form is read as an entity position, so a string means a tempid and is
  // refused, while the same kind of form is plain text for the name. Lookup refs are resolved to
  // an entity at once, and one without a match is an error. The age 40 finds the person although
  // the fixture does not mark that attribute unique.
  const Case cases[] = {
      {kScore, L(7), "Double(TotalF64(7.0))"},
      {kFriend, L(7), "Ref(EntityId(7))"},
      {kFriend, L(-7), "BadEntityPosition: bad entity position: -7"},
      {kFriend, S("t1"), tempid_text + "t1\" must be resolved by the client"},
      {kFriend, K("db/current-tx"),
       tempid_text + std::string(kCurrentTxTempid) + "\" must be resolved by the client"},
      {kFriend, K("person/name"), "Ref(EntityId(106))"},
      {kFriend, T("eid", L(3)), "Ref(EntityId(3))"},
      {kFriend, V({K("person/email"), S("ann@example.com")}), "Ref(" + kPerson.debug() + ")"},
      {kFriend, V({K("person/color"), K("color/red")}), "Ref(" + kPerson.debug() + ")"},
      {kFriend, V({K("person/age"), L(40)}), "Ref(" + kPerson.debug() + ")"},
      {kFriend, V({K("person/email"), S("bob@example.com")}),
       "BadValue: bad value lookup ref [:person/email \"bob@example.com\"] did not resolve"},
      {kFriend, V({K("person/color"), K("color/never")}),
       "BadValue: bad value lookup ref [:person/color :color/never] did not resolve"},
      {kFriend, K("person/nope"), "UnknownAttribute: unknown attribute :person/nope"},
      {kBorn, T("inst", L(-5)), "Instant(-5)"},
      {kBorn, L(-5), "Instant(-5)"},
      {kId, T("uuid", S("0123456789abcdef0123456789ABCDEF")),
       "Uuid(01234567-89ab-cdef-0123-456789abcdef)"},
      {kId, T("uuid", S("01234567-89ab-cdef-0123-456789abcdef")),
       "BadValue: bad value #uuid \"01234567-89ab-cdef-0123-456789abcdef\""},
      {kName, Edn::make_nil(), "BadValue: bad value nil"},
      {kName, V({S("a"), S("b")}), "BadValue: bad value [\"a\" \"b\"]"},
      // Types are not checked here: sealing refuses the mismatch later.
      {kAge, S("12"), "Str(\"12\")"},
      {kBlob, T("bytes", S("0aff")), "Bytes([10, 255])"},
      {kOk, Edn::make_bool(false), "Bool(false)"},
      {EntityId(72), L(1), "UnknownAttribute: unknown attribute EntityId(72)"},
      {kUndefined, S("x"), "UnknownAttribute: unknown attribute EntityId(111)"},
  };
  for (const Case& c : cases) {
    // tx_value may add to the interner it is given, so each case works on its own copy of the
    // database's table and cannot influence the ids seen by a later one.
    KeywordInterner interner = *db.interner;
    EXPECT_EQ(render(tx_value(db, interner, c.attribute, c.edn)), c.result) << c.edn.to_string();
  }
}

TEST(TxFormsTest, TxValueInternsNewKeywordsIntoTheCallersTableOnly) {
  vornix_db::Db db = forms_db();
  KeywordInterner interner = *db.interner;
  // The id the next new keyword will get is read before any call. The known red must keep its id 0
  // and leave this number free for blue.
  const std::uint64_t next = interner.next();
  EXPECT_EQ(render(tx_value(db, interner, kColor, K("color/red"))), "Keyword(0)");
  EXPECT_EQ(render(tx_value(db, interner, kColor, K("color/blue"))),
            "Keyword(" + std::to_string(next) + ")");
  EXPECT_EQ(interner.get(Keyword::parse("color/blue")), next);
  EXPECT_FALSE(db.interner->get(Keyword::parse("color/blue")));
  // A failed call adds nothing.
  const std::size_t size = interner.size();
  // The keyword sits inside a vector, which is no value for a keyword attribute. The call fails
  // without having interned green.
  EXPECT_FALSE(tx_value(db, interner, kColor, V({K("color/green")})));
  EXPECT_EQ(interner.size(), size);
}

}  // namespace
}  // namespace vornix_forms
