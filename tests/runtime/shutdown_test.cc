// The runtime's end: at exit (or an explicit shutdown) its threads are joined, whatever its tasks
// are waiting for; a child forked after it started is never held up by it. Each case runs in a
// child process, since shutdown ends the runtime for the rest of the process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "runtime/run_blocking.h"
#include "runtime/sleep.h"
#include "runtime/spawn.h"

namespace vornix_runtime {
namespace {

using namespace std::chrono_literals;

// Tasks sleeping for an hour and, when `blocking`, blocking jobs still running, all while the
// process ends.
void leave_work_behind(bool blocking) {
  auto long_sleep = []() -> Task<void> { co_await sleep(std::chrono::hours(1)); };
  auto blocking_job = []() -> Task<void> {
    auto job = [] { std::this_thread::sleep_for(50ms); };
    auto r = co_await run_blocking(std::move(job));
    (void)r;
  };
  for (int i = 0; i < 100; ++i) {
    spawn(long_sleep());
    if (blocking) spawn(blocking_job());
  }
  ASSERT_TRUE(block_on([]() -> Task<int> { co_return 1; }()));
}

// An object of static storage made before the runtime starts, as a program's own are.
struct Witness {
  std::atomic<bool> alive{true};
  ~Witness() { alive = false; }
};

Witness& witness() {
  static Witness w;
  return w;
}

// Keeps workers busy with `witness` until the process ends; a worker that sees it destroyed
// ends the process with 3.
Task<void> use_witness() {
  for (;;) {
    if (!witness().alive.load()) std::_Exit(3);
    co_await sleep(50us);
  }
}

TEST(RuntimeShutdown, ExitJoinsTheThreadsBeforeWhatTheyUseIsDestroyed) {
  EXPECT_EXIT(
      {
        witness();
        leave_work_behind(true);
        for (int i = 0; i < 8; ++i) spawn(use_witness());
        std::exit(worker_threads() > 0 ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
}

TEST(RuntimeShutdown, AfterShutdownNothingRunsAndNothingWaits) {
  EXPECT_EXIT(
      {
        leave_work_behind(true);
        shutdown();
        bool ok = worker_threads() == 0 && blocking_threads() == 0 && is_shut_down();
        auto late = block_on([]() -> Task<int> { co_return 1; }());  // ends at once, unrun
        ok = ok && !late && late.error().is_cancelled();
        shutdown();  // a second call does nothing
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RuntimeShutdown, AChildForkedAfterTheStartExitsWithoutWaitingForTheParentsThreads) {
  EXPECT_EXIT(
      {
        // Only idle workers at the fork: a thread inside the allocator would leave its lock taken
        // in the child under a sanitizer's allocator.
        leave_work_behind(false);
        pid_t child = fork();
        if (child == 0) {
          // What exit() runs; it must not wait for threads the child lacks. (_Exit then: a leak
          // checker in the child cannot see the memory the parent's threads hold.)
          shutdown();
          std::_Exit(started_in_other_process() && worker_threads() == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        std::_Exit(!started_in_other_process() && WIFEXITED(status) ? WEXITSTATUS(status) : 2);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vornix_runtime
