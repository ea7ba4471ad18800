#include "runtime/spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <stop_token>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/run_blocking.h"
#include "runtime/sleep.h"
#include "wait_until.h"

namespace vornix_runtime {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

std::size_t threads_of_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

Task<int> add(int a, int b) {
  co_await sleep(1ms);
  co_return a + b;
}

TEST(Spawn, ResultsAndFailuresReachTheHandle) {
  EXPECT_EQ(block_on(add(2, 3)), 5);

  auto thrower = []() -> Task<int> {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
  };
  auto r = block_on(thrower());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinError::Kind::Failed);
  EXPECT_EQ(r.error().to_string(), "task failed: boom");
}

TEST(Spawn, JoinFromAnotherTask) {
  auto outer = []() -> Task<int> {
    auto h = spawn(add(20, 22));
    auto r = co_await h.join();
    co_return r ? *r : -1;
  };
  EXPECT_EQ(block_on(outer()), 42);
}

// A sleeping task is cancelled at once and releases what its frame holds.
TEST(Spawn, CancelReachesTheAwaitedOperationAndUnwinds) {
  auto held = std::make_shared<int>(1);
  std::atomic<bool> started{false};
  auto sleeper = []([[maybe_unused]] std::shared_ptr<int> hold, std::atomic<bool>* started) -> Task<void> {
    started->store(true);
    co_await sleep(1h);
  };
  auto h = spawn(sleeper(held, &started));
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  h.cancel();
  auto r = h.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().to_string(), "task was cancelled");
  EXPECT_EQ(held.use_count(), 1);
  h.cancel();  // after the end: harmless
}

TEST(RunBlocking, ResultsFailuresAndCancellation) {
  auto ok = []() -> Task<int> {
    auto job = [] { return 7; };
    auto r = co_await run_blocking(std::move(job));
    co_return r ? *r : -1;
  };
  EXPECT_EQ(block_on(ok()), 7);

  auto failing = []() -> Task<std::string> {
    auto job = []() -> int { throw std::runtime_error("disk on fire"); };
    auto r = co_await run_blocking(std::move(job));
    co_return r ? std::string("no error") : r.error().to_string();
  };
  EXPECT_EQ(block_on(failing()), "blocking task failed: disk on fire");

  // Cancelling the awaiter returns at once though the job keeps its thread; the job's result is
  // dropped quietly. The flags outlive the test body: the job may still poll them after it returns.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto stuck = [](std::shared_ptr<std::atomic<bool>> running,
                  std::shared_ptr<std::atomic<bool>> release) -> Task<void> {
    auto job = [running, release] {
      running->store(true);
      while (!release->load()) std::this_thread::sleep_for(1ms);
      return 0;
    };
    co_await run_blocking(std::move(job));
  };
  auto h = spawn(stuck(running, release));
  ASSERT_TRUE(wait_until([&] { return running->load(); }));
  h.cancel();
  auto r = h.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  release->store(true);
}

// A job that takes a stop token sees the stop once its awaiter is cancelled, and can end early;
// what a job throws is kept for a caller that rethrows it.
TEST(RunBlocking, AJobSeesItsAwaiterGoAndKeepsWhatItThrew) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto until_stopped = [](std::shared_ptr<std::atomic<bool>> running,
                          std::shared_ptr<std::atomic<bool>> ended) -> Task<void> {
    auto job = [running, ended](std::stop_token stop) {
      running->store(true);
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ended->store(true);
      return 0;
    };
    co_await run_blocking(std::move(job));
  };
  auto h = spawn(until_stopped(running, ended));
  ASSERT_TRUE(wait_until([&] { return running->load(); }));
  EXPECT_FALSE(ended->load());
  h.cancel();
  EXPECT_FALSE(h.wait());
  EXPECT_TRUE(wait_until([&] { return ended->load(); }));

  auto out_of_memory = []() -> Task<bool> {
    auto job = []() -> int { throw std::bad_alloc(); };
    auto r = co_await run_blocking(std::move(job));
    bool kept = false;
    try {
      if (!r) std::rethrow_exception(r.error().exception);
    } catch (const std::bad_alloc&) {
      kept = true;
    } catch (...) {
    }
    co_return kept;
  };
  EXPECT_TRUE(block_on(out_of_memory()));
}

// The read pool runs at most read_pool_size() jobs at once, on threads of lower priority than the
// process's.
TEST(RunBlocking, TheReadPoolRunsAtMostItsThreadsAtALowerPriority) {
  struct Seen {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> nice{-100};
  };
  auto seen = std::make_shared<Seen>();
  auto read = [](std::shared_ptr<Seen> seen) -> Task<void> {
    auto job = [seen] {
      const int now = seen->running.fetch_add(1) + 1;
      int most = seen->most.load();
      while (now > most && !seen->most.compare_exchange_weak(most, now)) {
      }
      seen->nice.store(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))));
      std::this_thread::sleep_for(20ms);
      seen->running.fetch_sub(1);
      return 0;
    };
    co_await run_on_read_pool(std::move(job));
  };
  std::vector<JoinHandle<void>> hs;
  for (std::size_t i = 0; i < 2 * worker_pool_size(); ++i) hs.push_back(spawn(read(seen)));
  for (auto& h : hs) EXPECT_TRUE(h.wait());
  EXPECT_GE(seen->most.load(), 1);
  EXPECT_LE(seen->most.load(), static_cast<int>(read_pool_size()));
  EXPECT_EQ(seen->nice.load(), std::min(19, ::getpriority(PRIO_PROCESS, 0) + kReadNice));
}

TEST(RunBlocking, TheBlockingPoolGrowsPastBusyThreads) {
  // Eight jobs that each wait for all the others can only finish when each has its own thread.
  auto all = []() -> Task<bool> {
    auto arrived = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 8; ++i) {
      hs.push_back(spawn([](std::shared_ptr<std::atomic<int>> arrived) -> Task<void> {
        auto job = [arrived] {
          arrived->fetch_add(1);
          while (arrived->load() < 8) std::this_thread::sleep_for(1ms);
          return 0;
        };
        co_await run_blocking(std::move(job));
      }(arrived)));
    }
    for (auto& h : hs) {
      auto r = co_await h.join();
      if (!r) co_return false;
    }
    co_return true;
  };
  EXPECT_EQ(block_on(all()), true);
}

TEST(RunBlocking, AReadPoolThatCannotStartEndsWhatItStartedAndStartsAtTheNextRead) {
  auto job = [] { return 7; };
  ASSERT_TRUE(block_on(add(1, 2)));  // the workers are up
  const std::size_t before = threads_of_process();
  fail_thread_start_after(2);  // the read pool's third thread
  auto failed = block_on(run_on_read_pool(job));
  fail_thread_start_after(-1);
  if (failed) GTEST_SKIP() << "an earlier test in this process started the read pool";
  EXPECT_EQ(failed.error().message, "cannot start a thread: Resource temporarily unavailable");
  EXPECT_EQ(threads_of_process(), before);  // the two it started have ended
  auto answered = block_on(run_on_read_pool(job));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->value(), 7);
}

TEST(RunBlocking, AJobWhoseThreadCannotStartWaitsForABusyOne) {
  auto held = std::make_shared<std::atomic<bool>>(true);
  auto hold = [held] {
    while (held->load()) std::this_thread::sleep_for(1ms);
    return 1;
  };
  auto one = [] { return 1; };
  ASSERT_EQ(block_on(run_blocking(one)).value(), 1);  // the pool has a thread
  // One job more than the pool has threads: the last needs a thread, and its start fails.
  const std::size_t n = blocking_threads() + 1;
  fail_thread_start_after(0);
  std::vector<JoinHandle<std::expected<int, BlockingError>>> hs;
  for (std::size_t i = 0; i < n; ++i) hs.push_back(spawn(run_blocking(hold)));
  held->store(false);
  int done = 0;
  for (auto& h : hs) {
    auto r = h.wait();
    ASSERT_TRUE(r.has_value());
    done += r->value_or(0);
  }
  fail_thread_start_after(-1);
  EXPECT_EQ(done, static_cast<int>(n));
}

}  // namespace
}  // namespace vornix_runtime
