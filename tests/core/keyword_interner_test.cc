/*
 * Checks how keywords get their ids from two ranges. Global ids count up from 0 separately in each
 * interner, while local ids start at kFirstLocalKeywordId and live in a table that copies share.
 * The tests cover which id wins, what copies see, lookups that miss and interning from several
 * threads.
 */
#include "core/keyword_interner.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vornix_core {
namespace {

const Keyword kA = Keyword::parse("a/one");
const Keyword kB = Keyword::parse("b/two");
const Keyword kC = Keyword::parse("c");

TEST(KeywordInterner, GlobalIdsInOrderOfFirstInterning) {
  KeywordInterner in;
  EXPECT_EQ(in.intern(kA), 0u);
  EXPECT_EQ(in.intern(kB), 1u);
  EXPECT_EQ(in.intern(kA), 0u);
  EXPECT_EQ(in.next(), 2u);
  EXPECT_EQ(in.size(), 2u);
  EXPECT_EQ(in.resolve(1), kB);
}

TEST(KeywordInterner, LocalIdsNeverShadowGlobalOnes) {
  KeywordInterner in;
  in.intern(kA);
  // A keyword that already has a global id keeps it and uses up no local id, so kB below still
  // gets the first one.
  EXPECT_EQ(in.intern_local(kA), 0u);
  EXPECT_EQ(in.intern_local(kB), kFirstLocalKeywordId);
  EXPECT_EQ(in.intern_local(kC), kFirstLocalKeywordId + 1);
  EXPECT_EQ(in.intern_local(kB), kFirstLocalKeywordId);
  // Local entries count in neither next() nor size().
  EXPECT_EQ(in.next(), 1u);
  EXPECT_EQ(in.size(), 1u);
}

TEST(KeywordInterner, ClonesShareLocalsButNotGlobals) {
  KeywordInterner one;
  one.intern(kA);
  KeywordInterner two = one;
  EXPECT_TRUE(one.shares_local_table(two));
  // Global interning after the copy changes only the copy, so kB stays unknown to the original.
  two.intern(kB);
  EXPECT_FALSE(one.get(kB).has_value());
  EXPECT_EQ(two.get(kB), 1u);

  EXPECT_EQ(one.intern_local(kC), kFirstLocalKeywordId);
  EXPECT_EQ(two.get(kC), kFirstLocalKeywordId);
  EXPECT_EQ(two.resolve(kFirstLocalKeywordId), kC);
}

TEST(KeywordInterner, MissesAddNothing) {
  KeywordInterner in;
  EXPECT_FALSE(in.get(kA).has_value());
  EXPECT_FALSE(in.resolve(0).has_value());
  EXPECT_FALSE(in.resolve(kFirstLocalKeywordId).has_value());
  EXPECT_EQ(in.intern_local(kB), kFirstLocalKeywordId);  // the miss above took no id
}

TEST(KeywordInterner, GlobalInterningWinsOverEarlierLocal) {
  KeywordInterner in;
  EXPECT_EQ(in.intern_local(kA), kFirstLocalKeywordId);
  EXPECT_EQ(in.intern(kA), 0u);
  // Lookup by keyword now prefers the global id, though the old local id must still resolve for
  // whoever holds it.
  EXPECT_EQ(in.get(kA), 0u);
  EXPECT_EQ(in.resolve(kFirstLocalKeywordId), kA);  // the local entry stays
}

TEST(KeywordInterner, ConcurrentLocalInterningGivesOneIdPerKeyword) {
  KeywordInterner in;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint64_t>> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread interns through its own copy, so ids can agree only by way of the shared local
      // table.
      KeywordInterner mine = in;
      for (int i = 0; i < 200; ++i) {
        // Each thread appends only to its own inner vector, and the outer one never grows, so the
        // recording needs no lock.
        seen[t].push_back(mine.intern_local(Keyword::make(std::string("n"), std::to_string(i))));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
  std::vector<std::uint64_t> sorted = seen[0];
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // With 200 distinct ids, a highest offset of 199 means that racing threads left no gaps.
  EXPECT_EQ(sorted.back(), kFirstLocalKeywordId + 199);
}

}  // namespace
}  // namespace vornix_core
