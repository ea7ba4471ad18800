/*
 * Applies encoded transaction reports to a replica and checks what changes: the database value,
 * its basis, the recorded instants and the keyword and ident tables. A ReportWriter encodes the
 * datoms, and Replica::apply decodes them and moves the value forward. The outcome has three
 * forms: an error, success without a report when the transaction is already covered, or the
 * applied report. Reports have to go in with rising transaction numbers, since one at or below the
 * basis is passed over.
 */
#include "peer/apply_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "peer/peer_fixture.h"

namespace vornix_test {
namespace {

using vornix_db::bootstrap::kTxInstant;

// Applies a report that must succeed and be new.
void apply_ok(Replica& st, std::uint64_t t, const Bytes& bytes, std::int64_t instant = 7) {
  // Both layers are checked: the outer one means that there was no error, the inner one that the
  // report was new. A failed assertion leaves this helper but not the test that called it.
  auto r = st.apply(t, instant, bytes);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
}

// Resolves through the interner held by the database value, not through the replica's own, because
// the two can differ. Anything but exactly one keyword value gives nullopt.
std::optional<Keyword> keyword_of(const vornix_db::Db& db, EntityId e, EntityId a) {
  auto vs = db.values(e, a);
  if (vs.size() != 1 || !vs[0].get_if<vornix_core::KeywordId>()) return std::nullopt;
  return db.interner->resolve(vs[0].get_if<vornix_core::KeywordId>()->id);
}

TEST(ApplyReport, ReportsAtOrBelowTheBasisChangeNothingAndAreNotDecoded) {
  ReportWriter w;
  Replica st;
  apply_ok(st, 5, w.datoms({add(user(1), kName, str("a"), 5)}));
  // These bytes serve as a probe: decoding them would give an error, so a success without a report
  // shows that they were not looked at. Transaction 3 lies below the basis 5, and 5 is equal to
  // it.
  const Bytes garbage = {0xff, 0xff};
  for (std::uint64_t t : {3u, 5u}) {
    auto r = st.apply(t, 1, garbage);
    ASSERT_TRUE(r.has_value()) << "t " << t;
    EXPECT_FALSE(r->has_value()) << "t " << t;
    EXPECT_EQ(st.db.basis_t, 5u);
    EXPECT_EQ(st.tx_instants.size(), 1u);
  }
}

TEST(ApplyReport, UndecodableReportLeavesValueBasisAndInstants) {
  ReportWriter w;
  Replica st;
  apply_ok(st, 2, w.datoms({add(user(1), kName, str("a"), 2)}));
  Bytes cut = w.datoms({add(user(2), kName, str("b"), 3)});
  // Dropping the last byte makes the report undecodable. Its number, 3, is above the basis 2, so
  // it is not skipped as old and decoding does take place.
  cut.pop_back();
  auto r = st.apply(3, 1, cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(st.db.basis_t, 2u);
  EXPECT_EQ(st.tx_instants.size(), 1u);
  EXPECT_TRUE(st.db.values(user(2), kName).empty());
}

TEST(ApplyReport, InstantComesFromTheTransactionsOwnDatomOtherwiseFromTheReport) {
  const std::uint64_t t = 4;
  const std::int64_t fallback = 1000;
  struct Case {
    std::string name;
    std::vector<Datom> datoms;
    std::int64_t expected;
  };
  // The datoms are taken in order. Asserting 55 and then retracting 55 leaves nothing, so the
  // report's 1000 is used; retracting 9 does not touch the 55. An instant on the entity of
  // transaction 5 does not count for transaction 4.
  const std::vector<Case> cases = {
      {"no instant datom", {add(user(1), kName, str("a"), t)}, fallback},
      {"asserted", {add(tx(t), kTxInstant, instant(55), t)}, 55},
      {"asserted then retracted", {add(tx(t), kTxInstant, instant(55), t), retract(tx(t), kTxInstant, instant(55), t)}, fallback},
      {"retraction of another value keeps it", {add(tx(t), kTxInstant, instant(55), t), retract(tx(t), kTxInstant, instant(9), t)}, 55},
      {"last assertion wins", {add(tx(t), kTxInstant, instant(55), t), add(tx(t), kTxInstant, instant(66), t)}, 66},
      {"on another transaction entity", {add(tx(t + 1), kTxInstant, instant(55), t)}, fallback},
  };
  for (const auto& c : cases) {
    ReportWriter w;
    // Every case uses transaction 4, so a shared replica would skip all but the first.
    Replica st;
    auto r = st.apply(t, fallback, w.datoms(c.datoms));
    ASSERT_TRUE(r.has_value() && r->has_value()) << c.name;
    const auto& report = **r;
    EXPECT_EQ(report.tx_instant, c.expected) << c.name;
    EXPECT_EQ(st.db.basis_t, t) << c.name;
    EXPECT_EQ(report.datoms.size(), c.datoms.size()) << c.name;
    EXPECT_EQ(st.tx_instants.at(t), c.expected) << c.name;
  }
}

TEST(ApplyReport, NewKeywordValuesResolveThroughTheValue) {
  ReportWriter w;
  Replica st;
  apply_ok(st, 1, w.datoms({add(user(1), kColor, w.kw("color/red"), 1)}));
  apply_ok(st, 2, w.datoms({add(user(2), kColor, w.kw("color/blue"), 2)}));
  EXPECT_EQ(keyword_of(st.db, user(1), kColor), Keyword::parse("color/red"));
  EXPECT_EQ(keyword_of(st.db, user(2), kColor), Keyword::parse("color/blue"));
}

// A failed decode may intern keywords before it fails; a later report that uses one of them
// does not grow the interner, and the value must still learn the keyword.
TEST(ApplyReport, KeywordLeftBehindByAFailedDecodeResolvesLater) {
  ReportWriter w;
  Replica st;
  // The keyword datom comes first so that it is decoded, and its keyword interned, before the
  // missing byte at the end stops the decoder.
  Bytes cut = w.datoms({add(user(1), kColor, w.kw("color/green"), 1), add(user(2), kName, str("b"), 1)});
  cut.pop_back();
  ASSERT_FALSE(st.apply(1, 1, cut).has_value());
  ASSERT_TRUE(st.interner.get(Keyword::parse("color/green")).has_value());
  // Number 1 can be used again because the failed attempt did not move the basis.
  apply_ok(st, 1, w.datoms({add(user(1), kColor, w.kw("color/green"), 1)}));
  EXPECT_EQ(keyword_of(st.db, user(1), kColor), Keyword::parse("color/green"));
}

// A name defined by a transaction lives in the value's ident table, not in the handshake's; a
// later report that brings a new keyword must not re-base it away.
TEST(ApplyReport, AttributeDefinedByATransactionKeepsItsNameAfterANewKeyword) {
  ReportWriter w;
  Replica st;
  const EntityId nick = sys(200);
  // Ident, value type and cardinality together define the attribute, so the next report can
  // already store a value under it.
  apply_ok(st, 1, w.datoms({add(nick, vornix_db::bootstrap::kIdent, w.kw("person/nick"), 1),
                            add(nick, vornix_db::bootstrap::kValueType, w.kw("db.type/string"), 1),
                            add(nick, vornix_db::bootstrap::kCardinality, w.kw("db.cardinality/one"), 1)}));
  ASSERT_EQ(st.db.idents->entid(Keyword::parse("person/nick")), nick);
  apply_ok(st, 2, w.datoms({add(user(1), kColor, w.kw("color/new"), 2), add(user(1), nick, str("al"), 2)}));
  EXPECT_EQ(st.db.idents->entid(Keyword::parse("person/nick")), nick);
  ASSERT_NE(st.db.schema.get(nick), nullptr);
  EXPECT_EQ(st.db.values(user(1), nick), std::vector<Value>{str("al")});
  EXPECT_EQ(keyword_of(st.db, user(1), kColor), Keyword::parse("color/new"));
}

}  // namespace
}  // namespace vornix_test
