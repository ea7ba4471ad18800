/*
 * Pulls entities from small in-memory databases and compares the printed EDN, or the rendered
 * error, with literals. Most tests are tables: run hands each row to pull and passes the expected
 * text through ids, which turns short @n names into full entity ids. Tests about size, depth and
 * cancellation call pull_with with a PullBudget, or pull_entity when the path and budget must be
 * inspected or shared between calls. The Protected fixture adds sealed values and a reader that
 * holds only some of the keys.
 */
#include "query/pull.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <stop_token>
#include <string>
#include <vector>

#include "db/hydrator.h"
#include "db/protect.h"
#include "query/pull_fixture.h"
#include "query/test_values.h"
#include "support/run_task.h"
#include "support/test_keyring.h"

namespace vornix_query::pull {
namespace {

using namespace vornix_query::testing;
using vornix_core::Value;
using vornix_db::read::ReadContext;

// Expected results name entity n as @n.
std::string ids(const std::string& text) {
  // Static, so the expression is compiled once and not for every expected string.
  static const std::regex kId("@([0-9]+)");
  std::string out;
  auto end = std::sregex_iterator();
  // End of the previous match. The text between matches is copied as it stands: "{:db/id @1}"
  // gives "{:db/id ", then the value of ent(1), then "}".
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kId); it != end; ++it) {
    out += text.substr(last, static_cast<std::size_t>(it->position()) - last);
    // The number goes through ent, the same builder the datoms use, so expected strings follow the
    // id layout without spelling it out.
    out += std::to_string(ent(std::stoull((*it)[1])).value);
    last = static_cast<std::size_t>(it->position() + it->length());
  }
  // Text without any @n comes back unchanged, so error messages can share the tables with results.
  return out + text.substr(last);
}

// Takes the sequence number of an entity, not its full id. No budget is passed, so the default
// bounds apply.
std::string pull(const vornix_db::Db& db, const Edn& pattern, std::uint64_t e,
                 const ReadContext& read = {}) {
  auto r = pull_with(db, pattern, ent(e), read);
  return r ? r->to_string() : render_error(r.error());
}

// These build values for datoms, while the fixture's ES and EL build EDN for patterns and expected
// results.
Value s(std::string_view text) { return Value::make_str(text); }
Value r(std::uint64_t seq) { return Value::make_ref(ent(seq)); }

// Ann (1) has two friends, herself, tags, an address (a component) and an age; Bob (2) and Cy (3)
// are friends in a cycle back to Ann; 4 has no datoms; 5's friend and self is 6, who has no name.
vornix_db::Db people() {
  // Ann's tags are asserted as "b" and then "a", so a result of ["a" "b"] shows the stored order
  // and not the order of assertion.
  return people_db({
      fact(ent(1), kName, s("Ann")),      fact(ent(1), kFriend, r(2)),   fact(ent(1), kFriend, r(3)),
      fact(ent(1), kSelf, r(1)),          fact(ent(1), kTags, s("b")),   fact(ent(1), kTags, s("a")),
      fact(ent(1), kAddress, r(10)),      fact(ent(1), kAge, Value::make_long(30)),
      fact(ent(2), kName, s("Bob")),      fact(ent(2), kFriend, r(3)),
      fact(ent(3), kName, s("Cy")),       fact(ent(3), kFriend, r(1)),
      fact(ent(10), kStreet, s("Main")),
      fact(ent(5), kFriend, r(6)),        fact(ent(5), kSelf, r(6)),     fact(ent(6), kAge, Value::make_long(1)),
  });
}

// The member e is a sequence number for ent, and want may use @n.
struct Case {
  const char* name;
  Edn pattern;
  std::uint64_t e;
  const char* want;
};

// One database and one read context serve the whole table. Failures do not stop the loop, so a
// single run reports every bad row.
void run(const vornix_db::Db& db, const std::vector<Case>& cases, const ReadContext& read = {}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.pattern.to_string());
    EXPECT_EQ(pull(db, c.pattern, c.e, read), ids(c.want));
  }
}

// A forward attribute cut to no values by limit 0 is treated like one that has none: it takes its
// default, or leaves no entry. An entity with nothing to show is nil, both at the top and where it
// is nested, but asking for its id or using the wildcard always gives a map with :db/id.
TEST(PullTest, AttributesDefaultsAndLimits) {
  // In the last row the name is renamed to :db/id and collides with the real id entry, which wins.
  // The name is then missing altogether, because its explicit spec also takes it out of what the
  // wildcard lists.
  run(people(), {
      {"one and many", EV({EK("person/name"), EK("person/tags")}), 1,
       R"({:person/name "Ann", :person/tags ["a" "b"]})"},
      {"keys sorted, :db/id first", EV({EK("person/tags"), EK("db/id"), EK("person/age")}), 1,
       R"({:db/id @1, :person/age 30, :person/tags ["a" "b"]})"},
      {"non-component ref", EV({EK("person/friend")}), 1, "{:person/friend [{:db/id @2} {:db/id @3}]}"},
      {"component ref expands with every attribute", EV({EK("person/address")}), 1,
       R"({:person/address {:address/street "Main", :db/id @10}})"},
      {"wildcard", EV({ESym("*")}), 2, R"({:db/id @2, :person/friend [{:db/id @3}], :person/name "Bob"})"},
      {"as, limit and default", EV({EV({EK("person/tags"), EK("as"), ES("t"), EK("limit"), EL(1)}),
                                    EV({EK("person/age"), EK("default"), EL(-1)})}), 1,
       R"({"t" ["a"], :person/age 30})"},
      {"the default when the attribute has no value", EV({EV({EK("person/age"), EK("default"), EL(-1)})}), 2,
       "{:person/age -1}"},
      {"limit 0 gives the default", EV({EV({EK("person/tags"), EK("limit"), EL(0), EK("default"), EK("none")})}), 1,
       "{:person/tags :none}"},
      {"limit 0 without a default gives no entry", EV({EV({EK("person/tags"), EK("limit"), EL(0)})}), 1, "nil"},
      {"an attribute without a definition is many", EV({EK("person/undefined")}), 1, "nil"},
      {"no datoms: nil", EV({EK("person/name")}), 4, "nil"},
      {"no datoms: wildcard", EV({ESym("*")}), 4, "{:db/id @4}"},
      {"no datoms: :db/id", EV({EK("db/id")}), 4, "{:db/id @4}"},
      {"no datoms: default", EV({EV({EK("person/name"), EK("default"), ES("none")})}), 4,
       R"({:person/name "none"})"},
      {"nested entity without the attributes: nil", EV({EM({{EK("person/self"), EV({EK("person/name")})}})}), 5,
       "{:person/self nil}"},
      {"... and in a vector", EV({EM({{EK("person/friend"), EV({EK("person/name")})}})}), 5,
       "{:person/friend [nil]}"},
      {"explicit spec beats the wildcard", EV({ESym("*"), EV({EK("person/name"), EK("as"), EK("n")})}), 2,
       R"({:n "Bob", :db/id @2, :person/friend [{:db/id @3}]})"},
      {"a reverse spec does not hide the forward attribute from the wildcard",
       EV({ESym("*"), EK("person/_friend")}), 3,
       "{:db/id @3, :person/_friend [{:db/id @1} {:db/id @2}], :person/friend [{:db/id @1}], :person/name \"Cy\"}"},
      {"the :db/id entry comes first among equal keys", EV({EV({EK("person/name"), EK("as"), EK("db/id")}), ESym("*")}), 2,
       "{:db/id @2, :person/friend [{:db/id @3}]}"},
  });
}

// Limit 0 differs from the forward case: if there are referrers, the result is an empty vector
// even when a default is given. A component attribute yields one map instead of a vector, and
// there limit 0 does count as having no owner. Recursion is refused only once a referrer is found,
// so entity 4, which has none, still gets its default.
TEST(PullTest, ReverseAttributes) {
  run(people(), {
      {"referrers ascending", EV({EK("person/_friend")}), 3, "{:person/_friend [{:db/id @1} {:db/id @2}]}"},
      {"limit", EV({EV({EK("person/_friend"), EK("limit"), EL(1)})}), 3, "{:person/_friend [{:db/id @1}]}"},
      {"limit 0 with referrers: an empty vector", EV({EV({EK("person/_friend"), EK("limit"), EL(0), EK("default"), EL(0)})}), 3,
       "{:person/_friend []}"},
      {"no referrer: the default", EV({EV({EK("person/_friend"), EK("as"), EK("by"), EK("default"), EL(0)})}), 4,
       "{:by 0}"},
      {"nested pattern", EV({EM({{EK("person/_friend"), EV({EK("person/name")})}})}), 3,
       R"({:person/_friend [{:person/name "Ann"} {:person/name "Bob"}]})"},
      {"a component attribute has one owner: a single value", EV({EK("person/_address")}), 10,
       "{:person/_address {:db/id @1}}"},
      {"component with limit 0: as if no owner", EV({EV({EK("person/_address"), EK("limit"), EL(0)})}), 10, "nil"},
      {"recursion on a reverse attribute with referrers", EV({EM({{EK("person/_friend"), ESym("...")}})}), 3,
       "Parse: query parse error: recursion is not supported on reverse refs"},
      {"... without referrers: the default", EV({EM({{EV({EK("person/_friend"), EK("default"), EL(0)}), EL(1)}})}), 4,
       "{:person/_friend 0}"},
  });
}

TEST(PullTest, RecursionAndCycles) {
  // 20 -> 21 -> 22 -> 23 through :person/next.
  vornix_db::Db chain = people_db({
      fact(ent(20), kNext, r(21)), fact(ent(21), kNext, r(22)), fact(ent(22), kNext, r(23)),
      fact(ent(20), kName, s("a")), fact(ent(21), kName, s("b")), fact(ent(22), kName, s("c")),
      fact(ent(23), kName, s("d")),
  });
  // With depth 2 from 20, entities 21 and 22 are expanded and 23 is left as an id map. Unbounded
  // from 21, the walk reaches 23, which has no :person/next and so becomes nil. In the last row
  // the depth of 1 holds although a second spec for the same attribute is unbounded: 21 is
  // expanded and 22 is not.
  run(chain, {
      {"depth 2 expands two levels, then an id map", EV({EK("person/name"), EM({{EK("person/next"), EL(2)}})}), 20,
       R"({:person/name "a", :person/next {:person/name "b", :person/next {:person/name "c", :person/next {:db/id @23}}}})"},
      {"depth 0", EV({EM({{EK("person/next"), EL(0)}})}), 20, "{:person/next {:db/id @21}}"},
      {"unbounded", EV({EM({{EK("person/next"), ESym("...")}})}), 21, "{:person/next {:person/next nil}}"},
      {"a depth counts per attribute, spent by each level through it",
       EV({EM({{EK("person/next"), EL(1)}}), EM({{EK("person/next"), ESym("...")}})}), 20,
       "{:person/next {:person/next {:db/id @22}}}"},
  });
  // The pulled entity itself is on the path from the start, so Ann's reference to herself is an id
  // map whatever the sub-pattern asks for. In the cycle row the path runs 2, 3, 1, and both of
  // Ann's friends are already on it, so they end as id maps.
  run(people(), {
      {"self reference with a pattern", EV({EM({{EK("person/self"), EV({EK("person/name")})}})}), 1,
       "{:person/self {:db/id @1}}"},
      {"self reference with recursion", EV({EM({{EK("person/self"), ESym("...")}})}), 1, "{:person/self {:db/id @1}}"},
      {"a cycle stops at the entity already on the path",
       EV({EK("person/name"), EM({{EK("person/friend"), ESym("...")}})}), 2,
       R"({:person/friend [{:person/friend [{:person/friend [{:db/id @2} {:db/id @3}], :person/name "Ann"}], :person/name "Cy"}], :person/name "Bob"})"},
  });
}

TEST(PullTest, ManyValuesStopAtTheLimit) {
  std::vector<vornix_core::Datom> facts;
  // Starting at 10000 gives every tag five digits, so text order equals number order and "10000"
  // is the first value, which the check below relies on.
  for (int i = 0; i < 1001; ++i) facts.push_back(fact(ent(1), kTags, s(std::to_string(10000 + i))));
  vornix_db::Db db = people_db(facts);
  // Uses EXPECT because a fatal ASSERT returns void and this lambda returns a size. The reference
  // to the items is valid only while out lives.
  auto count = [&](const Edn& pattern) {
    auto out = pull_with(db, pattern, ent(1), {});
    EXPECT_TRUE(out.has_value());
    const Edn::Items& tags = out->get(EK("person/tags"))->items();
    EXPECT_EQ(tags.front(), ES("10000"));
    return tags.size();
  };
  // Without a :limit option, 1000 of the 1001 values are returned. An explicit nil lifts that cap.
  EXPECT_EQ(count(EV({EK("person/tags")})), 1000u);
  EXPECT_EQ(count(EV({EV({EK("person/tags"), EK("limit"), Edn()})})), 1001u);
}

TEST(PullTest, HiddenAttributesAreAbsent) {
  // The set names the attributes to hide, not those to show.
  auto hidden = std::make_shared<const vornix_db::read::AttrVisibility>(vornix_db::read::AttrVisibility{kFriend, kAge});
  // The first argument is the hydrator, which is not needed here because none of these values is
  // sealed.
  ReadContext read(nullptr, hidden);
  // Entity 6 has only an age, so hiding it leaves just the id. Entities 1 and 2 do refer to 3 as a
  // friend, yet the reverse pull falls back to its default, as if no one did.
  run(people(), {
      {"forward", EV({EK("person/friend"), EK("person/name")}), 2, R"({:person/name "Bob"})"},
      {"wildcard", EV({ESym("*")}), 6, "{:db/id @6}"},
      {"reverse finds no referrers", EV({EV({EK("person/_friend"), EK("default"), EL(0)})}), 3, "{:person/_friend 0}"},
  }, read);
}

// History: every recorded assertion and retraction is a datom of the entity, whatever its flag.
TEST(PullTest, HistoryRendersRetractedValuesAlike) {
  // Transaction 2 replaces the name and retracts the only tag, so the current view has the name
  // "Al" and no tags.
  vornix_db::Db db = people_db({fact(ent(1), kName, s("Bo")), fact(ent(1), kTags, s("x"))})
                         .apply_transaction(2, std::vector{
                             vornix_core::Datom{ent(1), kName, s("Bo"), EntityId::tx_entity(2), false},
                             vornix_core::Datom{ent(1), kName, s("Al"), EntityId::tx_entity(2), true},
                             vornix_core::Datom{ent(1), kTags, s("x"), EntityId::tx_entity(2), false}});
  EXPECT_EQ(pull(db, EV({EK("person/name"), EV({EK("person/tags"), EK("default"), EL(0)})}), 1),
            R"({:person/name "Al", :person/tags 0})");
  // The tag's assertion and its retraction each give an "x". The name has three datoms in the
  // history but is still rendered as one value, since its attribute has cardinality one.
  EXPECT_EQ(pull(db.history(), EV({EK("person/name"), EK("person/tags")}), 1),
            R"({:person/name "Al", :person/tags ["x" "x"]})");
}

// Protected attributes under one class per missing-key policy, and one whose key the reader holds.
// The reader's keys come from the test keyring, which refuses the identities of the first three.
struct Protected {
  // kMissingClass is never inserted into the schema, so the attribute that refers to it has a
  // protection class that cannot be found.
  static constexpr EntityId kRedactClass{500}, kHideClass{501}, kErrorClass{502}, kOpenClass{503},
      kMissingClass{504};
  static constexpr EntityId kRedacted{110}, kHidden{111}, kFailing{112}, kOpened{113}, kUninstalled{114};
  vornix_db::Db db;
  ReadContext read;

  // The order matters: all keys are fetched for the writer before the keyring starts to refuse,
  // and the values are sealed with the writer's keys before the reader's context is made.
  Protected() {
    using vornix_core::MissingKeyPolicy;
    using vornix_core::ProtectionClass;
    vornix_core::Schema schema = people_schema();
    vornix_db::Idents idents = people_idents();
    // Each row holds class, attribute, key id, ident and policy. The open class has the Error
    // policy too, but its key is available to the reader, so that policy does not come into play.
    const std::tuple<EntityId, EntityId, const char*, const char*, MissingKeyPolicy> classes[] = {
        {kRedactClass, kRedacted, "redact", "person/redacted", MissingKeyPolicy::Redact},
        {kHideClass, kHidden, "hide", "person/hidden", MissingKeyPolicy::Hide},
        {kErrorClass, kFailing, "error", "person/failing", MissingKeyPolicy::Error},
        {kOpenClass, kOpened, "open", "person/opened", MissingKeyPolicy::Error},
    };
    vornix_test::TestKeyring keyring;
    for (const auto& [cls, attr, key_id, ident, policy] : classes) {
      ProtectionClass c;
      c.id = cls;
      c.key_id = key_id;
      // The same epoch, 1, is used when the key is added to the keyring, when it is fetched and in
      // the key maps. A change here has to be made in all of them.
      c.current_epoch = 1;
      c.on_missing_key = policy;
      schema.insert_class(c);
      schema.insert({attr, vornix_core::ValueType::Str});
      schema.set_protection(attr, {{{1, cls}}});
      idents.insert(Keyword::parse(ident), attr);
      // The cast keeps the low byte of the class id: 500 to 503 become 244 to 247, so the four
      // keys are still built from different bytes.
      keyring.add(key_id, 1, vornix_test::key_bytes(static_cast<std::uint8_t>(cls.value)));
    }
    schema.insert({kUninstalled, vornix_core::ValueType::Str});
    schema.set_protection(kUninstalled, {{{1, kMissingClass}}});
    idents.insert(Keyword::parse("person/uninstalled"), kUninstalled);
    // Only this class gets an ident, so its redacted form prints :secret/pii, while the hide class
    // prints as the bare number 501.
    idents.insert(Keyword::parse("secret/pii"), kRedactClass);

    // The writer holds every key; the reader only what the keyring gives it.
    vornix_db::protect::KeyMap all, readers;
    // Must run before the refusals below, because each result is dereferenced without a check.
    for (const auto& [cls, attr, key_id, ident, policy] : classes) {
      auto id = *vornix_crypt::KeyId::make(key_id);
      all[{cls, 1}] = std::make_shared<const vornix_crypt::SecretKey>(*vornix_test::run_task(keyring.class_key(id, 1)));
    }
    keyring.refuse("redact");
    keyring.refuse("hide");
    keyring.refuse("error");
    // Asks for the same keys again, now that three are refused. A refusal is not an error here:
    // the class is just left out of the map, so only the open class ends up in readers.
    for (const auto& [cls, attr, key_id, ident, policy] : classes) {
      auto key = vornix_test::run_task(keyring.class_key(*vornix_crypt::KeyId::make(key_id), 1));
      if (key) readers[{cls, 1}] = std::make_shared<const vornix_crypt::SecretKey>(std::move(*key));
    }

    vornix_core::KeywordInterner interner;
    // Seals with the writer's full key map, so even values the reader cannot open are properly
    // encrypted.
    auto seal = [&](EntityId attr, std::string_view text) {
      return *vornix_db::protect::seal_value(schema, all, attr, s(text), interner);
    };
    // The failing value sits on entity 2 because it ends every pull of its entity for this reader,
    // which would spoil the rows for entity 1. The value on entity 3 is not sealed at all; its
    // missing class is enough to make the pull fail.
    db = people_db({fact(ent(1), kName, s("Ann")), fact(ent(1), kRedacted, seal(kRedacted, "r")),
                    fact(ent(1), kHidden, seal(kHidden, "h")), fact(ent(1), kOpened, seal(kOpened, "o")),
                    fact(ent(2), kName, s("Bob")), fact(ent(2), kFailing, seal(kFailing, "f")),
                    fact(ent(3), kUninstalled, s("u"))},
                   schema, idents);
    // Takes over the reader's keys. The null second argument means that no attribute is hidden by
    // visibility, so what is absent from the results is absent because of its class policy.
    read = ReadContext(std::make_shared<const vornix_db::protect::Hydrator>(std::move(readers)), nullptr);
  }
};

// The Hide policy takes effect only through the hydrator: person/hidden gives its default under
// p.read, but shows up in redacted form with an empty context. In that last row person/failing
// leaves no entry because entity 1 has no such value.
TEST(PullTest, ProtectedValuesFollowTheirClassPolicy) {
  Protected p;
  run(p.db, {
      {"opened, redacted, and hidden (not listed by the wildcard)", EV({ESym("*")}), 1,
       R"({:db/id @1, :person/name "Ann", :person/opened "o", )"
       R"(:person/redacted #vornix/redacted {:class :secret/pii, :type :db.type/string}})"},
      {"a hidden value is absent", EV({EV({EK("person/hidden"), EK("default"), EL(0)})}), 1, "{:person/hidden 0}"},
      {"a refused value ends the pull, even when not selected", EV({EK("person/name")}), 2,
       "Unreadable: protection class 502 is not readable without its key"},
      {"a protection failure is a type error", EV({EK("person/uninstalled")}), 3,
       "Type: type error: protection class 504 is not installed"},
  }, p.read);
  // Without a hydrator every sealed value comes back sealed, rendered in its redacted form.
  run(p.db, {
      {"no hydrator", EV({EK("person/hidden"), EK("person/failing")}), 1,
       "{:person/hidden #vornix/redacted {:class 501, :type :db.type/string}}"},
  });
}

// A pattern error ends the pull before anything is read.
TEST(PullTest, PatternErrorsAreReturnedUnchanged) {
  // The expected texts are the same as those the parser gives for these patterns, with nothing
  // added by the pull.
  EXPECT_EQ(pull(people(), EK("person/name"), 1), "Parse: query parse error: pull pattern must be a vector");
  EXPECT_EQ(pull(people(), EV({EK("person/nope")}), 1), "UnknownIdent: unknown ident :person/nope");
}

// A chain of `length` entities, each referring to the next through `attr`.
vornix_db::Db chain(std::uint64_t length, vornix_core::EntityId attr) {
  // Gives length - 1 facts, so the last entity is referred to but has no datoms of its own. A
  // length of 1 gives no facts, and people_db then returns a database without a transaction.
  std::vector<vornix_core::Datom> facts;
  for (std::uint64_t i = 1; i < length; ++i) facts.push_back(fact(ent(i), attr, r(i + 1)));
  return people_db(facts);
}

// A 100,000-long chain pulled with unbounded recursion nests as deep as the chain when the
// caller lifts the nesting bound.
TEST(PullTest, LongChainNestsWithoutExhaustingTheStack) {
  constexpr std::uint64_t kLength = 100000;
  vornix_db::Db db = chain(kLength, kNext);
  PullBudget unbounded;
  // Only the nesting bound is lifted. The result must still fit the default bound on values.
  unbounded.max_nesting = SIZE_MAX;
  auto out = pull_with(db, EV({EM({{EK("person/next"), ESym("...")}})}), ent(1), {}, unbounded);
  ASSERT_TRUE(out.has_value()) << render_error(out.error());
  std::uint64_t depth = 0;
  // Walks down through pointers into out, one map per step. A loop keeps the check itself from
  // using a stack frame for each level.
  const Edn* at = &*out;
  while (at->is(Edn::Kind::Map)) {
    ++depth;
    at = at->get(EK("person/next"));
    // Stops the test before the loop condition would dereference a null pointer, should a map lack
    // the key.
    ASSERT_NE(at, nullptr);
  }
  EXPECT_EQ(depth, kLength - 1);  // the last entity has no :person/next: its map is nil
  EXPECT_TRUE(at->is_nil());
}

// By default a result may nest 512 levels, what the wire codec reads back: a chain whose deepest
// map sits at level 512 pulls, one longer fails where it is made. A many attribute nests a
// vector between each two maps; a tagged value at the bottom counts its own levels.
TEST(PullTest, ResultNestingIsBounded) {
  const Edn next_all = EV({EM({{EK("person/next"), ESym("...")}})});
  const Edn friends_all = EV({EM({{EK("person/friend"), ESym("...")}})});
  // The 512 is the default bound, since the pulls in the table below pass no budget. A change of
  // that default breaks this text and the chain lengths together.
  const std::string too_deep = "Unsupported: unsupported: pull result nested deeper than 512 levels";
  struct NestingCase {
    const char* name;
    vornix_db::Db db;
    Edn pattern;
    bool fits;
  };
  const std::vector<NestingCase> cases = {
      // The last entity selects nothing and renders as nil: 512 maps for 513 entities.
      {"one, 512 maps", chain(513, kNext), next_all, true},
      {"one, 513 maps", chain(514, kNext), next_all, false},
      // Map, vector, map, ...: 256 maps and 255 vectors, the last vector holding nil.
      {"many, 511 levels", chain(257, kFriend), friends_all, true},
      {"many, 513 levels", chain(258, kFriend), friends_all, false},
  };
  for (const NestingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = pull_with(c.db, c.pattern, ent(1), {});
    if (c.fits) {
      EXPECT_TRUE(out.has_value()) << render_error(out.error());
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(render_error(out.error()), too_deep);
    }
  }
  // A default that is itself nested counts where it lands.
  PullBudget shallow;
  // Entity 4 has no name, so the default [[1]] is used. The result map is level 1, the outer
  // vector level 2 and the inner one level 3, so a bound of 2 fails and the bound of 3 tried next
  // passes.
  shallow.max_nesting = 2;
  const Edn nested_default = EV({EV({EK("person/name"), EK("default"), EV({EV({EL(1)})})})});
  auto out = pull_with(people(), nested_default, ent(4), {}, shallow);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(render_error(out.error()), "Unsupported: unsupported: pull result nested deeper than 2 levels");
  shallow.max_nesting = 3;
  EXPECT_TRUE(pull_with(people(), nested_default, ent(4), {}, shallow).has_value());
}

// Each path to a shared entity expands it again, so a lattice of n layers of two entities, each
// pointing to both of the next layer, asks for 2^n maps; the value bound stops it cleanly, and
// pulls that share a budget stop once together they pass it.
TEST(PullTest, SharedPathsStopAtTheValueBound) {
  std::vector<vornix_core::Datom> facts;
  constexpr std::uint64_t kLayers = 12;
  // Ends one layer early because the last layer has nothing to point to. Layer 0 is entities 100
  // and 101 and layer 11 is 122 and 123, joined by 11 times 4, or 44, facts.
  for (std::uint64_t layer = 0; layer + 1 < kLayers; ++layer) {
    for (std::uint64_t a = 0; a < 2; ++a) {
      for (std::uint64_t b = 0; b < 2; ++b) {
        facts.push_back(fact(ent(100 + 2 * layer + a), kFriend, r(100 + 2 * (layer + 1) + b)));
      }
    }
  }
  vornix_db::Db db = people_db(facts);
  // The pattern is parsed once and reused by all the pulls below, which call pull_entity directly
  // so that the test can see the path and the budget.
  auto parsed = parse_pattern(db, EV({EM({{EK("person/friend"), ESym("...")}})}));
  ASSERT_TRUE(parsed.has_value());
  // The path starts out holding the root. Each call must hand it back in that state, because the
  // next one uses it again.
  PullPath path{ent(100)};
  // Has the default bounds and serves to measure the full cost, which the shared budget below is
  // built from.
  PullBudget whole;
  auto full = pull_entity(db, {}, *parsed, ent(100), path, whole);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(path, PullPath{ent(100)});
  // One value per path (the last layer's maps are nil), and one entry in each map above it.
  EXPECT_EQ(whole.emitted, ((std::size_t{1} << kLayers) - 1) + ((std::size_t{1} << (kLayers - 1)) - 1));

  PullBudget capped;
  // Far below the 6142 the full result needs, so the pull has to stop part way, with entities
  // still on the path.
  capped.max_values = 1000;
  auto stopped = pull_entity(db, {}, *parsed, ent(100), path, capped);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(render_error(stopped.error()), "Unsupported: unsupported: pull result larger than 1000 values");
  EXPECT_EQ(path, PullPath{ent(100)});  // left as given, also after an error

  PullBudget shared;
  // One more than a full pull needs, 6143 in all. The first pull fits and leaves room for a single
  // value, so the second fails only because the count carries over in the shared budget.
  shared.max_values = whole.emitted + 1;
  EXPECT_TRUE(pull_entity(db, {}, *parsed, ent(100), path, shared).has_value());
  auto second = pull_entity(db, {}, *parsed, ent(100), path, shared);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(render_error(second.error()),
            "Unsupported: unsupported: pull result larger than " + std::to_string(whole.emitted + 1) + " values");
}

// A pull whose stop token is requested ends with the cancellation error.
TEST(PullTest, StopsWhenCancelled) {
  vornix_db::Db db = chain(20000, kNext);
  std::stop_source source;
  // The stop is requested before the pull starts, so the outcome does not depend on timing or on
  // another thread.
  source.request_stop();
  PullBudget budget;
  // Without this the 20,000-long chain could fail at 512 levels, and the test would then see the
  // nesting error instead of the cancellation.
  budget.max_nesting = SIZE_MAX;
  budget.stop = source.get_token();
  auto out = pull_with(db, EV({EM({{EK("person/next"), ESym("...")}})}), ent(1), {}, budget);
  ASSERT_FALSE(out.has_value());
  // Compares the error itself, not its rendered text, with the one cancelled() makes.
  EXPECT_EQ(out.error(), cancelled());
}

}  // namespace
}  // namespace vornix_query::pull
