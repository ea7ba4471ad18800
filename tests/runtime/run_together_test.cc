// The parts of a build run side by side on the read pool, or on the caller when the pool is busy,
// and never wait for a pool that cannot take them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <atomic>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/run_blocking.h"
#include "runtime/run_together.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace vornix_runtime {
namespace {

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// Each part runs once, on the caller or on a read thread (whose lower priority tells it from a
// thread started for the part, which would take the caller's).
TEST(RunTogether, EveryPartRunsOnceOnTheCallerOrTheReadPool) {
  constexpr int kParts = 6;
  std::atomic<int> runs[kParts] = {};
  std::atomic<int> elsewhere{0};
  const auto caller = std::this_thread::get_id();
  const int read_nice = std::min(19, own_nice() + kReadNice);
  std::vector<std::function<void()>> parts;
  for (int i = 0; i < kParts; ++i) {
    parts.push_back([&, i] {
      runs[i].fetch_add(1);
      if (std::this_thread::get_id() != caller && own_nice() != read_nice) elsewhere.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (i == 3) throw std::runtime_error("part 3");
    });
  }
  EXPECT_THROW(run_together(parts), std::runtime_error);
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_EQ(elsewhere.load(), 0);
}

// Every read thread busy with a build of its own, each of which hands parts to the same pool: the
// callers run the parts that no thread takes, so all end.
TEST(RunTogether, BuildsOnEveryReadThreadAtOnceAllEnd) {
  const std::size_t n = read_pool_size();
  std::latch all_busy(static_cast<std::ptrdiff_t>(n));
  std::atomic<int> parts_run{0};
  auto build = [&] {
    all_busy.arrive_and_wait();
    std::vector<std::function<void()>> parts(4, [&] { parts_run.fetch_add(1); });
    run_together(parts);
    return 0;
  };
  std::vector<JoinHandle<void>> hs;
  for (std::size_t i = 0; i < n; ++i) {
    hs.push_back(spawn([](decltype(build) b) -> Task<void> { (void)co_await run_on_read_pool(b); }(build)));
  }
  for (auto& h : hs) EXPECT_TRUE(h.wait());
  EXPECT_EQ(parts_run.load(), static_cast<int>(4 * n));
}

}  // namespace
}  // namespace vornix_runtime
