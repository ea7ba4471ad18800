#include "db/hydrator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protect_fixture.h"

namespace vornix_db::protect {
namespace {

using namespace vornix_test;
using vornix_core::Keyword;
using vornix_core::KeywordId;
using vornix_core::KeywordInterner;
using vornix_core::LegacyPlaintextPolicy;
using vornix_core::MissingKeyPolicy;
using vornix_core::Sealed;
using vornix_core::SharedBytes;

const EntityId kEntity(12345);

// The timeline states a reader can meet. In Earlier the value was sealed under kC0, which has the
// opposite policies of kC1 (Error, PassThrough), so answering from the wrong class shows.
enum class State { Empty, Dropped, Current, Earlier };
enum class Outcome { Unchanged, Opened, Redaction, Hidden, Unreadable };

// Decision table, first matching row wins; nullopt matches anything.
struct Row {
  std::optional<State> state;
  std::optional<bool> sealed;
  std::optional<bool> key;
  std::optional<MissingKeyPolicy> missing;
  std::optional<LegacyPlaintextPolicy> legacy;
  Outcome outcome;
};
constexpr auto R = MissingKeyPolicy::Redact;
constexpr auto H = MissingKeyPolicy::Hide;
constexpr auto E = MissingKeyPolicy::Error;
constexpr auto LR = LegacyPlaintextPolicy::Redact;
constexpr auto LP = LegacyPlaintextPolicy::PassThrough;
const Row kPolicy[] = {
    // Unprotected now: every value as stored, sealed or not, key or not.
    {State::Empty, {}, {}, {}, {}, Outcome::Unchanged},
    {State::Dropped, {}, {}, {}, {}, Outcome::Unchanged},
    // A plain value: shown when the key is held or legacy plaintext passes through...
    {{}, false, true, {}, {}, Outcome::Unchanged},
    {{}, false, false, {}, LP, Outcome::Unchanged},
    // ...else the missing-key policy of the current class.
    {{}, false, false, R, LR, Outcome::Redaction},
    {{}, false, false, H, LR, Outcome::Hidden},
    {{}, false, false, E, LR, Outcome::Unreadable},
    // A sealed value: opened with its key, else the missing-key policy (legacy does not matter).
    {{}, true, true, {}, {}, Outcome::Opened},
    {{}, true, false, R, {}, Outcome::Unchanged},
    {{}, true, false, H, {}, Outcome::Hidden},
    {{}, true, false, E, {}, Outcome::Unreadable},
};

Outcome expected_outcome(State st, bool sealed, bool key, MissingKeyPolicy m, LegacyPlaintextPolicy l) {
  for (const Row& r : kPolicy) {
    if ((!r.state || *r.state == st) && (!r.sealed || *r.sealed == sealed) && (!r.key || *r.key == key) &&
        (!r.missing || *r.missing == m) && (!r.legacy || *r.legacy == l)) {
      return r.outcome;
    }
  }
  ADD_FAILURE() << "no row";
  return Outcome::Unchanged;
}

TEST(Hydrator, PolicyMatrix) {
  KeywordInterner interner;
  const KeyMap everything = all_keys();
  const Value plain = Value::make_str("plain text");
  for (State st : {State::Empty, State::Dropped, State::Current, State::Earlier}) {
    for (MissingKeyPolicy m : {R, H, E}) {
      for (LegacyPlaintextPolicy l : {LR, LP}) {
        Schema schema = protect_schema();
        schema.classes[kC1].on_missing_key = m;
        schema.classes[kC1].legacy_plaintext = l;
        schema.classes[kC0].on_missing_key = MissingKeyPolicy::Error;
        schema.classes[kC0].legacy_plaintext = LegacyPlaintextPolicy::PassThrough;
        // The value is sealed while the class it names is current.
        Schema at_seal = schema;
        at_seal.set_protection(kSecret, timeline({st == State::Earlier ? kC0 : kC1}));
        const Value sealed = *seal_value(at_seal, everything, kSecret, plain, interner);
        const EntityId sealing_class = sealed.get_if<Sealed>()->class_id;
        switch (st) {
          case State::Empty: schema.set_protection(kSecret, {}); break;
          case State::Dropped: schema.set_protection(kSecret, timeline({kC1, std::nullopt})); break;
          case State::Current: break;
          case State::Earlier: schema.set_protection(kSecret, timeline({kC0, kC1})); break;
        }
        for (bool is_sealed : {false, true}) {
          for (bool key : {false, true}) {
            // The key that matters: the sealing class's for a sealed value, the current class's
            // for a plain one. The other class's key is always held, so it cannot stand in.
            KeyMap keys = everything;
            if (!key) keys.erase({is_sealed ? sealing_class : kC1, is_sealed ? (sealing_class == kC0 ? 1u : 2u) : 2u});
            const Hydrator h(keys);
            const Value& v = is_sealed ? sealed : plain;
            const Outcome want = expected_outcome(st, is_sealed, key, m, l);
            SCOPED_TRACE(testing::Message() << "state " << int(st) << " sealed " << is_sealed << " key " << key
                                            << " missing " << int(m) << " legacy " << int(l));
            auto got = h.hydrate(schema, interner, kSecret, kEntity, v);
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            switch (want) {
              case Outcome::Unchanged: EXPECT_EQ(*got, Hydrated(v)); break;
              case Outcome::Opened: EXPECT_EQ(*got, Hydrated(plain)); break;
              case Outcome::Hidden: EXPECT_EQ(*got, Hydrated(Hydrated::Hidden{})); break;
              case Outcome::Unreadable: EXPECT_EQ(*got, Hydrated(Hydrated::Unreadable{kC1})); break;
              case Outcome::Redaction: {
                const Value redacted = Value::make_sealed(
                    Sealed{kC1, 2, ValueType::Str, SharedBytes(redaction_body(kSecret, plain))});
                EXPECT_EQ(*got, Hydrated(redacted));
                break;
              }
            }
          }
        }
      }
    }
  }
}

TEST(Hydrator, RedactionOfAnAttributeWithoutDefinitionIsTypedStr) {
  Schema schema = protect_schema();
  const Hydrator h(KeyMap{});
  auto got = h.hydrate(schema, KeywordInterner(), kBare, kEntity, Value::make_long(5));
  ASSERT_TRUE(got.has_value() && got->value());
  const Sealed& s = *got->value()->get_if<Sealed>();
  EXPECT_EQ(s.vtype, ValueType::Str);
  EXPECT_EQ(s.body.size(), 32u);
}

TEST(Hydrator, Errors) {
  KeywordInterner interner;
  const KeyMap keys = all_keys();
  const Schema schema = protect_schema();
  const Value sealed = *seal_value(schema, keys, kSecret, Value::make_str("x"), interner);
  Schema gone = schema;
  gone.classes.erase(kC1);
  Sealed foreign = *sealed.get_if<Sealed>();
  foreign.class_id = kC0;
  foreign.epoch = 1;
  const Hydrator h(keys);
  struct Case {
    const char* what;
    const Schema* schema;
    Value value;
    ProtectError error;
  } cases[] = {
      {"current class missing, plain value", &gone, Value::make_str("x"), ProtectError::ClassNotInstalled{kC1}},
      {"current class missing, sealed value", &gone, sealed, ProtectError::ClassNotInstalled{kC1}},
      {"sealed under a class the attribute never had", &schema, Value::make_sealed(foreign),
       ProtectError::NeverSealedUnder{kSecret, kC0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = h.hydrate(*c.schema, interner, kSecret, kEntity, c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << r.error().to_string();
  }
  EXPECT_EQ(h.cache_size(), 0u);  // failures are not cached
}

// Sealed longs 0, 1, 2, ... of one attribute: distinct bodies, distinct cache entries.
std::vector<Value> sealed_longs(const Schema& schema, const KeyMap& keys, std::size_t n) {
  std::vector<Value> out;
  KeywordInterner interner;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(*seal_value(schema, keys, EntityId(kTyped + 1), Value::make_long(std::int64_t(i)), interner));
  }
  return out;
}

TEST(Hydrator, CacheIsEmptiedAtOnceWhenFull) {
  const Schema schema = protect_schema();
  const KeyMap keys = all_keys();
  const auto values = sealed_longs(schema, keys, Hydrator::kCacheLimit + 1);
  const Hydrator h(keys);
  KeywordInterner interner;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto got = h.hydrate(schema, interner, EntityId(kTyped + 1), kEntity, values[i]);
    ASSERT_EQ(got, Hydrated(Value::make_long(std::int64_t(i))));
    if (i + 1 == Hydrator::kCacheLimit) {
      EXPECT_EQ(h.cache_size(), Hydrator::kCacheLimit);
    }
  }
  EXPECT_EQ(h.cache_size(), 1u);
  // A hit answers the same value; a repeat of the last one does not grow the cache.
  EXPECT_EQ(h.hydrate(schema, interner, EntityId(kTyped + 1), kEntity, values.back()),
            Hydrated(Value::make_long(std::int64_t(Hydrator::kCacheLimit))));
  EXPECT_EQ(h.cache_size(), 1u);
}

// A body relabelled with another type, or read after the class's key identity changed, must fail
// authentication even when the original was opened (and cached) before.
TEST(Hydrator, CacheNeverAnswersARelabelledBody) {
  KeywordInterner interner;
  const KeyMap keys = all_keys();
  const Schema schema = protect_schema();
  const Value sealed = *seal_value(schema, keys, kSecret, Value::make_str("cached"), interner);
  const Hydrator h(keys);
  ASSERT_EQ(h.hydrate(schema, interner, kSecret, kEntity, sealed), Hydrated(Value::make_str("cached")));
  ASSERT_EQ(h.cache_size(), 1u);

  Sealed as_bytes = *sealed.get_if<Sealed>();
  as_bytes.vtype = ValueType::Bytes;
  auto relabelled = h.hydrate(schema, interner, kSecret, kEntity, Value::make_sealed(as_bytes));
  ASSERT_FALSE(relabelled.has_value());
  EXPECT_EQ(relabelled.error(), ProtectError(ProtectError::NotAuthenticated{kC1, 2}));

  Schema renamed = schema;
  renamed.classes[kC1].key_id = "k1-rotated";
  auto rotated = h.hydrate(renamed, interner, kSecret, kEntity, sealed);
  ASSERT_FALSE(rotated.has_value());
  EXPECT_EQ(rotated.error(), ProtectError(ProtectError::NotAuthenticated{kC1, 2}));
}

// A keyword first opened while only locally known must come back with its global id once the
// reader's interner has made it global.
TEST(Hydrator, KeywordResultsFollowTheReadersInterner) {
  const KeyMap keys = all_keys();
  const Schema schema = protect_schema();
  const EntityId attr(kTyped + 5);
  const Keyword kw = Keyword::make("color", "red");
  KeywordInterner writer;
  const Value sealed = *seal_value(schema, keys, attr, Value::make_keyword(writer.intern(kw)), writer);

  const Hydrator h(keys);
  KeywordInterner before;  // does not know the keyword
  auto first = h.hydrate(schema, before, attr, kEntity, sealed);
  ASSERT_TRUE(first.has_value() && first->value());
  const std::uint64_t local = first->value()->get_if<KeywordId>()->id;
  EXPECT_GE(local, vornix_core::kFirstLocalKeywordId);

  KeywordInterner after = before;  // a later database value, where the keyword became global
  const std::uint64_t global = after.intern(kw);
  auto second = h.hydrate(schema, after, attr, kEntity, sealed);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, Hydrated(Value::make_keyword(global)));
}

}  // namespace
}  // namespace vornix_db::protect
