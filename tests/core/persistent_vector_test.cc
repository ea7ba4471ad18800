/*
 * Checks the persistent vector against a plain std::vector that receives the same edits, and keeps
 * older copies to show that later edits do not reach them. The random test mixes single edits with
 * transient batches, then compares each saved version with the model saved beside it. The other
 * tests use hand-computed values, iterators that outlive their vector, and construction from
 * iterator pairs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "core/persistent/pvector.h"

namespace vornix_core {
namespace {

static_assert(std::forward_iterator<PVector<int>::const_iterator>);
static_assert(std::ranges::forward_range<PVector<std::string>>);

// ASSERT macros return only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop as well. It also pins the boundary: at() one past the end gives nullptr.
template <class T>
void expect_same(const PVector<T>& v, const std::vector<T>& model) {
  ASSERT_EQ(v.size(), model.size());
  ASSERT_TRUE(std::ranges::equal(v, model));
  for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(v[i], model[i]) << i;
  ASSERT_EQ(v.at(model.size()), nullptr);
  if (!model.empty()) {
    ASSERT_EQ(v.back(), model.back());
  }
}

std::string text(std::uint64_t n) { return "element-" + std::to_string(n) + std::string(16, '.'); }

// Appends, writes and transient batches against std::vector; sizes cross the tail and the trie
// heights (32, 32 + 32^2, 32 + 32^3), and older versions are checked at the end.
TEST(PVectorModel, AgainstStdVector) {
  std::mt19937_64 rng(13);
  PVector<std::string> v;
  std::vector<std::string> model;
  std::vector<std::pair<PVector<std::string>, std::vector<std::string>>> versions;
  for (int round = 0; round < 8; ++round) {
    for (int op = 0; op < 3000; ++op) {
      // Three draws in four append. An empty model must append too, since the write branch takes a
      // remainder by model.size().
      if (rng() % 4 != 0 || model.empty()) {
        std::string s = text(rng() % 100000);
        v.push_back(s);
        model.push_back(s);
      } else {
        std::size_t i = rng() % model.size();
        std::string s = text(rng() % 100000);
        v.set(i, s);
        model[i] = s;
      }
      // Saves versions at op 0, 700, 1400, 2100 and 2800, so five per round and 40 in all.
      if (op % 700 == 0) versions.emplace_back(v, model);
    }
    PVector<std::string> before = v;
    std::vector<std::string> before_model = model;
    auto t = v.transient();
    for (int op = 0; op < 1000 + round * 500; ++op) {
      t.push_back(text(op));
      model.push_back(text(op));
    }
    EXPECT_EQ(t.size(), model.size());
    v = std::move(t).persistent();
    ASSERT_NO_FATAL_FAILURE(expect_same(v, model));
    ASSERT_NO_FATAL_FAILURE(expect_same(before, before_model));
  }
  // The bound is 33824. About 18000 random appends plus 22000 batch appends give roughly 40000, so
  // this fails if smaller loop counts stop the run from reaching the last height.
  EXPECT_GT(model.size(), 32u + 32u * 32u * 32u);
  for (const auto& [old, old_model] : versions) ASSERT_NO_FATAL_FAILURE(expect_same(old, old_model));
}

TEST(PVector, OldVersionsUnchangedAfterEdits) {
  PVector<std::uint64_t> v0;
  for (std::uint64_t i = 0; i < 1100; ++i) v0.push_back(i);
  PVector<std::uint64_t> v1 = v0;
  v1.set(0, 100);      // in the trie
  v1.set(1099, 200);   // in the tail
  PVector<std::uint64_t> v2 = v1;
  for (std::uint64_t i = 0; i < 40000; ++i) v2.push_back(i);  // grows the root twice
  PVector<std::uint64_t> v3 = v2;
  v3.set(1050, 300);

  EXPECT_EQ(v0.size(), 1100u);
  EXPECT_EQ(v0[0], 0u);
  EXPECT_EQ(v0[1099], 1099u);
  EXPECT_EQ(v1[0], 100u);
  EXPECT_EQ(v1[1099], 200u);
  EXPECT_EQ(v1.size(), 1100u);
  EXPECT_EQ(v2.size(), 41100u);
  EXPECT_EQ(v2[1050], 1050u);
  EXPECT_EQ(v2.back(), 39999u);
  EXPECT_EQ(v3[1050], 300u);
}

TEST(PVector, IteratorOutlivesItsVector) {
  PVector<std::string>::const_iterator it;
  PVector<std::string>::const_iterator end;
  {
    PVector<std::string> v;
    for (std::uint64_t i = 0; i < 2000; ++i) v.push_back(text(i));
    // Both iterators are taken before the overwrites, and the loop after the scope expects the old
    // texts, so they must keep their own version alive.
    it = v.begin();
    end = v.end();
    for (std::uint64_t i = 0; i < 2000; ++i) v.set(i, "changed");  // in place: nothing else holds the nodes
    v.push_back("more");
  }
  for (std::uint64_t i = 0; i < 2000; ++i, ++it) ASSERT_EQ(*it, text(i));
  EXPECT_EQ(it, end);
}

TEST(PVector, BuiltFromRange) {
  for (std::size_t n : {0, 1, 31, 32, 33, 1056, 1057, 5000}) {
    std::vector<int> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<int>(i * 7);
    ASSERT_NO_FATAL_FAILURE(expect_same(PVector<int>(in.begin(), in.end()), in));
    // The identity transform returns values rather than references, so its iterators are only
    // input iterators in the C++17 sense, unlike those of std::vector.
    auto view = in | std::views::transform([](int x) { return x; });
    ASSERT_NO_FATAL_FAILURE(expect_same(PVector<int>(view.begin(), view.end()), in));
  }
}

}  // namespace
}  // namespace vornix_core
