/*
 * Checks that racing threads get one shared value from a single build, and that a build that
 * throws can be followed by another.
 */
#include "runtime/once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vornix_runtime {
namespace {

TEST(OnceCell, SixteenThreadsBuildOnce) {
  constexpr int kThreads = 16;
  OnceCell<int> cell;
  std::atomic<int> builds{0};
  std::latch start(kThreads);
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<const int*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Releases the threads together, so that they race for the first build.
      start.arrive_and_wait();
      seen[i] = &cell.get_or_init([&] {
        builds.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 42;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const int* p : seen) {
    EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(*p, 42);
  }
}

TEST(OnceCell, AFailedBuildLeavesTheCellEmpty) {
  OnceCell<int> cell;
  // The return type is spelled out because a body that only throws would deduce void.
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get_or_init([] { return 7; }), 7);
}

}  // namespace
}  // namespace vornix_runtime
