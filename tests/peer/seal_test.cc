/*
 * Tests how seal_forms turns the plain values of protected attributes in transaction forms into
 * sealed ones and leaves the rest of a form unchanged. protected_schema and held_keys supply a
 * matching schema and key, and forms_db turns the schema into a database. Table tests go through
 * run_cases, which seals one form per case and compares text: Shower opens the sealed values again
 * for a form, render names the kind of an error. Tests on determinism, byte identity, values
 * sealed beforehand and nesting depth call seal_forms themselves, because they compare or walk the
 * returned forms rather than their opened text.
 */
#include "peer/seal.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forms/forms_fixture.h"
#include "forms/txforms.h"
#include "protocol/codec.h"
#include "support/test_keyring.h"

namespace vornix_peer {
namespace {

using namespace vornix_test::forms;  // NOLINT: the table builders
using vornix_core::Value;

const EntityId kClass{200};
// The schema's current epoch and the single entry in held_keys both use this number. They have to
// move together, or held_keys would no longer hold the key of the class's current epoch.
constexpr std::uint32_t kEpoch = 3;

// The class 200 (key "k1", epoch 3) protects the name, age, color, friend and nick attributes; the
// born attribute was protected once and is no longer. Email and knows are unprotected.
vornix_core::Schema protected_schema() {
  vornix_core::Schema s = forms_schema();
  s.insert_class({kClass, "k1"});
  s.classes[kClass].current_epoch = kEpoch;
  // A single entry {1, kClass} with nothing after it leaves the attribute protected. Shower::open
  // repeats this list of attributes, so an attribute added here has to be added there too.
  for (EntityId a : {kName, kAge, kColor, kFriend, kNick}) s.set_protection(a, {{{1, kClass}}});
  // The second entry, with no class, ends at 2 what the first began at 1. That is why the
  // "protection removed" case expects the plain 5 back.
  s.set_protection(kBorn, {{{1, kClass}, {2, std::nullopt}}});
  return s;
}

// Builds a new map on each call, always from test_key(7). Shower makes its own map this way, so a
// value sealed with one call's result can be opened with another's.
SealKeys held_keys() {
  SealKeys keys;
  keys.emplace(std::pair{kClass, kEpoch}, std::make_shared<const vornix_crypt::SecretKey>(vornix_test::test_key(7)));
  return keys;
}

Edn sealed_tag(Edn inner) { return T("vornix/sealed", std::move(inner)); }

// The form as text, each sealed value shown as <the value it opens to>; keywords by their text.
class Shower {
 public:
  // Keeps a reference to the database, which therefore has to outlive the Shower. The keys come
  // from held_keys whatever keys the test sealed with, so a value sealed under a different key
  // would show as unopened.
  explicit Shower(const vornix_db::Db& db) : db_(db), keys_(held_keys()) {}

  std::string show(const Edn& e) const { return rewrite(e).to_string(); }

 private:
  // Rebuilds the form from its leaves upwards, keeping the kind of each container and the order of
  // its items and pairs, which the expected texts depend on. It recurses once per nesting level,
  // so it suits the shallow case tables and not the deep nesting test.
  Edn rewrite(const Edn& e) const {
    switch (e.kind()) {
      case Edn::Kind::List:
      case Edn::Kind::Vector:
      case Edn::Kind::Set: {
        Edn::Items items;
        for (const Edn& x : e.items()) items.push_back(rewrite(x));
        if (e.is(Edn::Kind::List)) return Edn::make_list(std::move(items));
        if (e.is(Edn::Kind::Set)) return Edn::make_set(std::move(items));
        return Edn::make_vector(std::move(items));
      }
      case Edn::Kind::Map: {
        Edn::Pairs pairs;
        for (const auto& [k, v] : e.pairs()) pairs.emplace_back(rewrite(k), rewrite(v));
        return Edn::make_map(std::move(pairs));
      }
      case Edn::Kind::Tagged:
        // A symbol prints its text bare, giving <Str("s")>, where a string would be printed inside
        // quotes.
        if (e.tag() == "vornix/sealed") return Edn::make_symbol("<" + open(e) + ">");
        // Other tags are returned whole without looking inside, so #eid 106 prints as it was
        // written.
        return e;
      default:
        return e;
    }
  }

  // The associated data binds the attribute, so only the attribute it was sealed for opens it.
  std::string open(const Edn& e) const {
    auto sealed = vornix_forms::sealed_value(e.tagged_value());
    if (!sealed) return "malformed";
    // Works on a copy because opening a keyword such as :color/new adds it to the interner it is
    // given. The database's own table stays as it was, and the id found in the opened value has to
    // be resolved through this same copy.
    vornix_core::KeywordInterner interner = *db_.interner;
    for (EntityId a : {kName, kAge, kColor, kFriend, kNick}) {
      // Opening fails for each attribute but the right one, so a failed attempt here is normal and
      // the loop moves on. Only when all five have failed is the value reported as unopened.
      auto opened = vornix_db::protect::open_value(db_.schema, keys_, a,
                                                   std::get<vornix_core::Sealed>(sealed->data), interner);
      if (!opened) continue;
      // A keyword is shown by its text because its id depends on what the interner already held,
      // which would tie the expected strings to the fixture's table.
      if (const auto* k = opened->get_if<vornix_core::KeywordId>()) {
        return "Keyword(" + interner.resolve(k->id)->to_string() + ")";
      }
      return opened->debug();
    }
    return "unopened";
  }

  const vornix_db::Db& db_;
  SealKeys keys_;
};

struct Case {
  const char* what;
  Edn form;
  std::string result;  // the rewritten form, or the error text
};

// The kind, then the peer error's text: "TxForm: bad value nil".
std::string render(const PeerError& e) {
  // The prefix separates error kinds whose messages could read alike. A kind without a branch here
  // shows as "other", so a case that expects a further kind needs one added.
  const char* kind = e.is<PeerError::TxForm>()           ? "TxForm"
                     : e.is<PeerError::MissingSealKey>() ? "MissingSealKey"
                     : e.is<PeerError::Protect>()        ? "Protect"
                                                         : "other";
  return std::string(kind) + ": " + e.to_string();
}

// Each case gets a seal_forms call of its own, so a form that fails cannot hide the cases after
// it. The same result field holds either the expected form or the expected error, and a case that
// fails unexpectedly therefore prints the error text beside the form it wanted.
void run_cases(const vornix_db::Db& db, const SealKeys& keys, std::span<const Case> cases) {
  Shower shower(db);
  for (const Case& c : cases) {
    auto out = seal_forms(db, keys, {c.form});
    if (!out) {
      EXPECT_EQ(render(out.error()), c.result) << c.what;
      continue;
    }
    // front() below needs a form to be there. A failed ASSERT leaves run_cases at once and skips
    // the remaining cases.
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(shower.show(out->front()), c.result) << c.what;
  }
}

// In a vector form the attribute sits at index 2 and the value at index 3, with a second value at
// index 4 for :db/cas. Only :db/add, :db/retract and :db/cas written as keywords are sealed. Any
// other head, a missing value or an attribute that does not resolve leaves the form unchanged
// instead of raising an error.
TEST(SealFormsTest, VectorFormsSealTheValuePositionsOfTheirOperation) {
  vornix_db::Db db = forms_db(protected_schema());
  const Case cases[] = {
      {"add", V({K("db/add"), L(1), K("person/name"), S("s")}), R"([:db/add 1 :person/name <Str("s")>])"},
      {"retract", V({K("db/retract"), S("e"), K("person/name"), S("s")}),
       R"([:db/retract "e" :person/name <Str("s")>])"},
      {"cas seals old and new", V({K("db/cas"), L(1), K("person/age"), L(1), L(2)}),
       "[:db/cas 1 :person/age <Long(1)> <Long(2)>]"},
      {"cas without new", V({K("db/cas"), L(1), K("person/age"), L(1)}), "[:db/cas 1 :person/age <Long(1)>]"},
      {"add without value", V({K("db/add"), L(1), K("person/name")}), "[:db/add 1 :person/name]"},
      {"other db operation", V({K("db/retractEntity"), L(1), K("person/name"), S("s")}),
       R"([:db/retractEntity 1 :person/name "s"])"},
      {"operation without namespace", V({K("add"), L(1), K("person/name"), S("s")}),
       R"([:add 1 :person/name "s"])"},
      {"operation not a keyword", V({S("db/add"), L(1), K("person/name"), S("s")}),
       R"(["db/add" 1 :person/name "s"])"},
      {"empty", V({}), "[]"},
      {"unknown ident", V({K("db/add"), L(1), K("person/nope"), S("s")}), R"([:db/add 1 :person/nope "s"])"},
      {"attribute as a string", V({K("db/add"), L(1), S("person/name"), S("s")}),
       R"([:db/add 1 "person/name" "s"])"},
      {"unprotected", V({K("db/add"), L(1), K("person/email"), S("s")}), R"([:db/add 1 :person/email "s"])"},
      {"protection removed", V({K("db/add"), L(1), K("person/born"), L(5)}), "[:db/add 1 :person/born 5]"},
      {"long attribute given a number", V({K("db/add"), L(1), K("person/age"), L(12)}),
       "[:db/add 1 :person/age <Long(12)>]"},
      {"long attribute given digits", V({K("db/add"), L(1), K("person/age"), S("12")}),
       "Protect: attribute 101 holds Long values; this one is not"},
      {"untypable value", V({K("db/add"), L(1), K("person/name"), Edn::make_nil()}), "TxForm: bad value nil"},
      {"new keyword", V({K("db/add"), L(1), K("person/color"), K("color/new")}),
       "[:db/add 1 :person/color <Keyword(:color/new)>]"},
      {"ref given an id", V({K("db/add"), L(1), K("person/friend"), L(5)}),
       "[:db/add 1 :person/friend <Ref(EntityId(5))>]"},
      {"ref given a lookup ref in position 3", V({K("db/add"), L(1), K("person/friend"), V({K("person/email"), S("ann@example.com")})}),
       "[:db/add 1 :person/friend <Ref(" + kPerson.debug() + ")>]"},
      {"ref given a tempid", V({K("db/add"), L(1), K("person/friend"), S("tmp")}),
       R"(TxForm: bad value value-position tempid "tmp" must be resolved by the client)"},
  };
  run_cases(db, held_keys(), cases);
}

// In a map form each pair is judged by its own key, and a vector under a protected attribute means
// many values, each sealed separately. A list is not split up; it counts as one value and then
// fails the typing of :person/nick.
TEST(SealFormsTest, MapFormsSealProtectedPairsAndManyValuesElementWise) {
  vornix_db::Db db = forms_db(protected_schema());
  const Case cases[] = {
      {"only the protected pair", M({{K("db/id"), S("t")}, {K("person/name"), S("s")}, {K("person/email"), S("e")}}),
       R"({:db/id "t", :person/name <Str("s")>, :person/email "e"})"},
      {"many values", M({{K("person/nick"), V({S("a"), S("b")})}}),
       R"({:person/nick [<Str("a")> <Str("b")>]})"},
      {"a list is one value", M({{K("person/nick"), Lst({S("a")})}}), R"(TxForm: bad value ("a"))"},
      {"a ref vector is taken element-wise, not as a lookup ref",
       M({{K("person/friend"), V({K("person/email"), S("ann@example.com")})}}),
       R"(TxForm: bad value value-position tempid "ann@example.com" must be resolved by the client)"},
      {"ref ids element-wise", M({{K("person/friend"), V({L(5), K("person/email")})}}),
       "{:person/friend [<Ref(EntityId(5))> <Ref(EntityId(109))>]}"},
      {"key not a keyword", M({{S("person/name"), S("s")}}), R"({"person/name" "s"})"},
      {"unknown key", M({{K("person/nope"), S("s")}}), R"({:person/nope "s"})"},
  };
  run_cases(db, held_keys(), cases);
}

// Attributes may also be given as a number or an #eid tag, and the form keeps the spelling it came
// with. A negative number such as -106 names no attribute, so its value stays plain.
TEST(SealFormsTest, ListFormsIdAttributesAndNestedMapsAreSealedToo) {
  vornix_db::Db db = forms_db(protected_schema());
  // Nested maps are entered only where they can be entities: under a ref attribute, alone or as
  // elements of a vector, and in a form whose operation is one that seals. The same map under
  // :person/email or :db/fn keeps its plain name. An error found inside a nested map becomes the
  // error of the whole call.
  const Case cases[] = {
      {"list form", Lst({K("db/add"), L(1), K("person/name"), S("s")}), R"((:db/add 1 :person/name <Str("s")>))"},
      {"list cas", Lst({K("db/cas"), L(1), K("person/age"), L(1), L(2)}),
       "(:db/cas 1 :person/age <Long(1)> <Long(2)>)"},
      {"list with another operation", Lst({K("db/fn"), L(1), K("person/name"), S("s")}),
       R"((:db/fn 1 :person/name "s"))"},
      {"attribute as a number", V({K("db/add"), L(1), L(106), S("s")}), R"([:db/add 1 106 <Str("s")>])"},
      {"attribute as an eid tag", V({K("db/retract"), L(1), T("eid", L(106)), S("s")}),
       R"([:db/retract 1 #eid 106 <Str("s")>])"},
      {"attribute number in a map", M({{L(110), V({S("a")})}}), R"({110 [<Str("a")>]})"},
      {"unprotected attribute number", V({K("db/add"), L(1), L(109), S("s")}), R"([:db/add 1 109 "s"])"},
      {"negative attribute number", V({K("db/add"), L(1), L(-106), S("s")}), R"([:db/add 1 -106 "s"])"},
      {"nested under a ref", M({{K("db/id"), S("p")}, {K("person/knows"), M({{K("person/name"), S("s")}})}}),
       R"({:db/id "p", :person/knows {:person/name <Str("s")>}})"},
      {"nested three deep",
       M({{K("person/knows"), M({{K("person/knows"), M({{K("person/knows"), M({{K("person/age"), L(3)}})}})}})}}),
       "{:person/knows {:person/knows {:person/knows {:person/age <Long(3)>}}}}"},
      {"nested in a ref vector",
       M({{K("person/knows"), V({M({{K("person/name"), S("a")}}), L(5), M({{K("person/nick"), V({S("b")})}})})}}),
       R"({:person/knows [{:person/name <Str("a")>} 5 {:person/nick [<Str("b")>]}]})"},
      {"nested in a vector form", V({K("db/add"), L(1), K("person/knows"), M({{K("person/name"), S("s")}})}),
       R"([:db/add 1 :person/knows {:person/name <Str("s")>}])"},
      {"nested in a list form under an id attribute", Lst({K("db/add"), L(1), L(112), M({{L(106), S("s")}})}),
       R"((:db/add 1 112 {106 <Str("s")>}))"},
      {"nested error", M({{K("person/knows"), M({{K("person/age"), S("x")}})}}),
       "Protect: attribute 101 holds Long values; this one is not"},
      {"map under a non-ref attribute", M({{K("person/email"), M({{K("person/name"), S("s")}})}}),
       R"({:person/email {:person/name "s"}})"},
      {"map under an unknown operation", V({K("db/fn"), L(1), K("person/knows"), M({{K("person/name"), S("s")}})}),
       R"([:db/fn 1 :person/knows {:person/name "s"}])"},
  };
  run_cases(db, held_keys(), cases);
}

TEST(SealFormsTest, AMissingKeyFailsUnlessTheValueIsAlreadySealed) {
  vornix_db::Db db = forms_db(protected_schema());
  const Edn pre = sealed_tag(M({{K("whatever"), L(1)}}));  // not examined
  const Case cases[] = {
      {"vector form", V({K("db/add"), L(1), K("person/name"), S("s")}),
       "MissingSealKey: cannot seal for protection class 200: this peer holds no key for it"},
      {"nested map", M({{K("person/knows"), M({{K("person/name"), S("s")}})}}),
       "MissingSealKey: cannot seal for protection class 200: this peer holds no key for it"},
  };
  // With no keys at all, the first plain value that needs sealing is an error, at the top level
  // and inside a nested map alike.
  run_cases(db, SealKeys{}, cases);
  // Covers a single value, the elements of a many-valued vector and both cas values. Comparing
  // whole forms shows that the tag and its payload pass through untouched, which Shower's text
  // would not show.
  for (const Edn& form : {V({K("db/add"), L(1), K("person/name"), pre}), M({{K("person/nick"), V({pre, pre})}}),
                          Lst({K("db/cas"), L(1), L(106), pre, pre})}) {
    auto out = seal_forms(db, SealKeys{}, {form});
    ASSERT_TRUE(out) << render(out.error());
    EXPECT_EQ(out->front(), form);
  }
}

TEST(SealFormsTest, OtherSealingFailuresKeepTheProtectionError) {
  const Edn form = V({K("db/add"), L(1), K("person/name"), S("s")});
  vornix_core::Schema entity_scope = protected_schema();
  entity_scope.classes[kClass].scope = vornix_core::ProtectionScope::Entity;
  vornix_core::Schema not_installed = protected_schema();
  // The attribute timelines still name class 200 after this, so sealing finds a protected
  // attribute whose class has no entry.
  not_installed.classes.clear();
  struct Setting {
    vornix_core::Schema schema;
    std::string error;
  };
  const Setting settings[] = {
      {entity_scope,
       "Protect: protection class 200 uses :db.protect.scope/entity, which this build cannot seal"},
      {not_installed, "Protect: protection class 200 is not installed"},
  };
  for (const Setting& s : settings) {
    // The key is held in both settings, so the error can only come from the class itself.
    auto out = seal_forms(forms_db(s.schema), held_keys(), {form});
    ASSERT_FALSE(out) << s.error;
    EXPECT_EQ(render(out.error()), s.error);
  }
}

TEST(SealFormsTest, FirstErrorEndsTheCall) {
  vornix_db::Db db = forms_db(protected_schema());
  // The second form fails as TxForm and the third would fail as Protect, so the rendered text
  // tells which one was reached first. The first form is valid, yet its sealed result is not
  // returned.
  auto out = seal_forms(db, held_keys(),
                        {V({K("db/add"), L(1), K("person/name"), S("ok")}),
                         V({K("db/add"), L(1), K("person/name"), Edn::make_nil()}),
                         V({K("db/add"), L(1), K("person/age"), S("x")})});
  ASSERT_FALSE(out);
  EXPECT_EQ(render(out.error()), "TxForm: bad value nil");
}

TEST(SealFormsTest, SealingIsDeterministicAndLeavesTheKeywordTableAlone) {
  vornix_db::Db db = forms_db(protected_schema());
  const std::size_t size = db.interner->size();
  // The next id is recorded beside the size, so an id used up without leaving an entry would be
  // noticed as well.
  const std::uint64_t next = db.interner->next();
  const std::vector<Edn> forms = {
      V({K("db/add"), L(1), K("person/color"), K("color/new")}),
      V({K("db/add"), L(2), K("person/color"), K("color/new")}),
      M({{K("person/nick"), V({S("a"), S("a")})}}),
  };
  auto first = seal_forms(db, held_keys(), forms);
  auto second = seal_forms(db, held_keys(), forms);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // Both forms give :color/new to the same attribute on entities 1 and 2. Their sealed values
  // match, so the entity has no part in the result.
  EXPECT_EQ((*first)[0].items()[3], (*first)[1].items()[3]);
  const Edn::Items& nicks = (*first)[2].pairs()[0].second.items();
  EXPECT_EQ(nicks[0], nicks[1]);
  // Equal values of different attributes seal differently.
  auto other = seal_forms(db, held_keys(), {M({{K("person/name"), S("a")}})});
  ASSERT_TRUE(other);
  EXPECT_NE(other->front().pairs()[0].second, nicks[0]);

  EXPECT_EQ(db.interner->size(), size);
  EXPECT_EQ(db.interner->next(), next);
  EXPECT_FALSE(db.interner->get(vornix_core::Keyword::parse("color/new")));
}

TEST(SealFormsTest, FormsWithoutProtectedValuesComeBackByteIdentical) {
  const std::vector<Edn> forms = {
      V({K("db/add"), L(1), K("person/email"), S("e")}),
      Lst({K("db/add"), L(1), L(109), S("e")}),
      M({{K("db/id"), S("t")}, {K("person/knows"), V({M({{K("person/email"), S("x")}}), L(4)})}}),
      V({K("db/add"), L(1), K("person/knows"), M({{K("person/email"), L(5)}})}),
      V({K("db/add")}),
      V({K("db/add"), L(1), K("person/name")}),
      V({K("db/fn"), L(1), K("person/name"), S("s")}),
      M({{K("person/nope"), S("s")}}),
      V({K("db/add"), L(1), K("person/born"), L(5)}),
      Edn::make_nil(),
      T("tx", L(1)),
      S("text"),
  };
  // Wraps the forms in one vector, as encode_edn takes a single value. The bytes then also cover
  // how many forms came back and in what order.
  auto bytes = [](const std::vector<Edn>& fs) { return vornix_protocol::encode_edn(Edn::make_vector(fs)); };
  // Protected schema (with the key not even held), a schema whose protection all ended, and
  // a schema without timelines, where even malformed forms are not looked at.
  vornix_core::Schema ended = forms_schema();
  ended.insert_class({kClass, "k1"});
  // Only the name attribute has a timeline here, and it is closed at 2, so nothing in this schema
  // is protected now.
  ended.set_protection(kName, {{{1, kClass}, {2, std::nullopt}}});
  // Both added forms would be errors under protected_schema: nil for a name and a string for an
  // age. They are therefore used only with the two schemas that protect nothing.
  std::vector<Edn> malformed = forms;
  malformed.push_back(V({K("db/add"), L(1), K("person/name"), Edn::make_nil()}));
  malformed.push_back(M({{K("person/age"), S("x")}}));
  struct Setting {
    const char* what;
    vornix_db::Db db;
    // Refers to one of the vectors above instead of copying it, so those must stay alive and
    // unchanged while the settings are in use.
    const std::vector<Edn>& forms;
  };
  const Setting settings[] = {
      {"protected", forms_db(protected_schema()), forms},
      {"protection ended", forms_db(ended), malformed},
      {"never protected", forms_db(), malformed},
  };
  for (const Setting& s : settings) {
    // No key is given, so an attempt to seal any of these values would show up as an error.
    auto out = seal_forms(s.db, SealKeys{}, s.forms);
    ASSERT_TRUE(out) << s.what << ": " << render(out.error());
    EXPECT_EQ(bytes(*out), bytes(s.forms)) << s.what;
  }
}

// Runs `body` on a thread with a 512 KiB stack, where a walk that recursed per nesting level
// would overflow.
void on_small_stack(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create wants, so the
  // body travels through the void* argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(SealFormsTest, DeeplyNestedEntityMapsDoNotGrowTheStack) {
  vornix_db::Db db = forms_db(protected_schema());
  const SealKeys keys = held_keys();
  // 512 KiB spread over 20000 levels is about 26 bytes a level, less than a call frame needs. The
  // forms are also built and destroyed on this thread, so destroying a nested Edn must not recurse
  // per level either.
  on_small_stack([&] {
    constexpr int kDepth = 20000;
    Edn form = M({{K("person/name"), S("deep")}});
    for (int i = 0; i < kDepth; ++i) {
      Edn::Pairs pairs;
      // Wraps the previous form in one more map, from the inside out. Moving it keeps each round
      // cheap, where a copy would duplicate the whole nest so far.
      pairs.emplace_back(K("person/knows"), std::move(form));
      form = Edn::make_map(std::move(pairs));
    }
    std::vector<Edn> forms;
    forms.push_back(std::move(form));
    auto out = seal_forms(db, keys, std::move(forms));
    ASSERT_TRUE(out);
    const Edn* at = &out->front();
    // Follows a pointer down in a loop, since Shower would recurse. After kDepth steps it stands
    // on the innermost map, whose name must have been sealed.
    for (int i = 0; i < kDepth; ++i) at = &at->pairs()[0].second;
    EXPECT_EQ(at->pairs()[0].second.tag(), "vornix/sealed");
  });
}

}  // namespace
}  // namespace vornix_peer
