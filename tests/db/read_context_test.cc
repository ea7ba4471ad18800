/*
 * Tests how a read turns a stored value into a Hydrated result. A hidden attribute yields Hidden
 * whatever else is set; otherwise a hydrator opens a sealed value, and without one the stored
 * value is returned as it is. A ReadContext combines two optional shared parts, and with_hydrator
 * returns a new context while the one it was called on keeps working.
 */
#include "db/read_context.h"

#include <gtest/gtest.h>

#include "protect_fixture.h"

namespace vornix_db::read {
namespace {

using namespace vornix_test;
using vornix_core::KeywordInterner;
using vornix_core::Sealed;
using vornix_db::protect::KeyMap;

TEST(ReadContext, HiddenAttributesSealedValuesAndHydrators) {
  KeywordInterner interner;
  const Schema schema = protect_schema();
  const Value plain = Value::make_str("visible?");
  const Value sealed = *vornix_db::protect::seal_value(schema, all_keys(), kSecret, Value::make_str("s"), interner);
  auto hydrator = std::make_shared<const Hydrator>(all_keys());
  // Hides one plain and one protected attribute, so the table covers hiding with and without a
  // hydrator.
  auto hidden = std::make_shared<const AttrVisibility>(AttrVisibility{kPlain, kSecret});
  const EntityId e(1);

  const ReadContext none;
  const ReadContext hiding(nullptr, hidden);
  const ReadContext keyed = ReadContext().with_hydrator(hydrator);
  const ReadContext both(hydrator, hidden);
  struct Case {
    const char* what;
    const ReadContext* ctx;
    EntityId attr;
    Value value;
    Hydrated expected;
  } cases[] = {
      {"no hydrator: sealed comes back sealed", &none, kSecret, sealed, Hydrated(sealed)},
      {"no hydrator: plain as stored", &none, kPlain, plain, Hydrated(plain)},
      {"hidden, no hydrator, plain value", &hiding, kPlain, plain, Hydrated(Hydrated::Hidden{})},
      {"hidden set, other attribute", &hiding, kOld, plain, Hydrated(plain)},
      {"hydrator opens", &keyed, kSecret, sealed, Hydrated(Value::make_str("s"))},
      {"hidden wins over the hydrator", &both, kSecret, sealed, Hydrated(Hydrated::Hidden{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.ctx->read(schema, interner, c.attr, e, c.value), c.expected);
    // A null hidden set means that everything is visible, so it is tested before contains is
    // called.
    EXPECT_EQ(c.ctx->visible(c.attr), !(c.ctx->hidden() && c.ctx->hidden()->contains(c.attr)));
  }

  // Without a hydrator the stored payload is shared, not copied.
  auto back = none.read(schema, interner, kSecret, e, sealed);
  // Compares buffer identity, which a copy with equal bytes would fail.
  EXPECT_TRUE(back->value()->get_if<Sealed>()->body.same_buffer(sealed.get_if<Sealed>()->body));

  // Replacing the hydrator keeps the hidden set; no hydrator removes the previous one.
  const ReadContext cleared = both.with_hydrator(nullptr);
  EXPECT_EQ(cleared.hydrator(), nullptr);
  EXPECT_EQ(cleared.hidden(), hidden);
  // The read that gave the opened string through keyed now returns the sealed value.
  EXPECT_EQ(keyed.with_hydrator(nullptr).read(schema, interner, kSecret, e, sealed), Hydrated(sealed));
}

}  // namespace
}  // namespace vornix_db::read
