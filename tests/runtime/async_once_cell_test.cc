/*
 * Checks that an async cell runs one build for concurrent readers and stays empty after a build
 * that fails or is cancelled. Readers are spawned tasks that share a cell and a build counter by
 * pointer, so both must outlive the tasks.
 */
#include "runtime/async_once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "runtime/sleep.h"
#include "runtime/spawn.h"
#include "wait_until.h"

namespace vornix_runtime {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;
using Cell = AsyncOnceCell<std::shared_ptr<int>>;
using Built = std::expected<std::shared_ptr<int>, std::string>;

Task<Built> build_slowly(std::atomic<int>* builds, std::chrono::milliseconds d) {
  // Counted before the sleep, so a test can tell that a build is under way.
  builds->fetch_add(1);
  co_await sleep(d);
  co_return std::make_shared<int>(42);
}

Task<Built> read(Cell* cell, std::atomic<int>* builds, std::chrono::milliseconds d) {
  auto build = [=] { return build_slowly(builds, d); };
  co_return co_await cell->get_or_try_init(std::move(build));
}

TEST(AsyncOnceCell, ConcurrentFirstReadersShareOneBuild) {
  Cell cell;
  std::atomic<int> builds{0};
  std::vector<JoinHandle<Built>> hs;
  for (int i = 0; i < 16; ++i) hs.push_back(spawn(read(&cell, &builds, 20ms)));
  std::vector<std::shared_ptr<int>> got;
  for (auto& h : hs) {
    auto r = h.wait();
    // The outer result says whether the task finished, the inner one whether the build succeeded.
    ASSERT_TRUE(r && *r);
    got.push_back(**r);
  }
  EXPECT_EQ(builds.load(), 1);
  for (auto& p : got) EXPECT_EQ(p.get(), got[0].get());
}

TEST(AsyncOnceCell, FailedOrCancelledBuildsLeaveItEmpty) {
  Cell cell;
  auto fail = []() -> Task<Built> { co_return std::unexpected(std::string("no key")); };
  // The cell and the builder are parameters, not captures, so the coroutine frame holds its own
  // copies.
  auto failed = block_on([](Cell* cell, auto fail) -> Task<Built> {
    co_return co_await cell->get_or_try_init(fail);
  }(&cell, fail));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::unexpected(std::string("no key")));
  EXPECT_EQ(cell.get(), nullptr);

  // The cancelled builder gives the permit back: the next reader builds instead of waiting.
  std::atomic<int> builds{0};
  auto stuck = spawn(read(&cell, &builds, 1h));
  // Without this wait, next could build first, or the cancel could arrive before stuck had begun.
  ASSERT_TRUE(wait_until([&] { return builds.load() == 1; }));
  auto next = spawn(read(&cell, &builds, 1ms));
  stuck.cancel();
  EXPECT_FALSE(stuck.wait());
  auto r = next.wait();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(***r, 42);
  // One for the cancelled build and one for the reader that took over.
  EXPECT_EQ(builds.load(), 2);
  ASSERT_NE(cell.get(), nullptr);
}

}  // namespace
}  // namespace vornix_runtime
