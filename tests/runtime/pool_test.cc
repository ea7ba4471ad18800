// The one stop contract of the worker, blocking and read pools: stopped from one of its own threads,
// a pool waits for its other threads' jobs, not for the caller's own. And a thread that cannot
// start: told as what it is, counted nowhere, its job not lost.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/read_pool.h"
#include "runtime/runtime.h"
#include "runtime/thread_start_error.h"
#include "runtime/worker_pool.h"
#include "wait_until.h"

namespace vornix_runtime::detail {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// A grace no test outlives: a pool that waits for its own thread hangs instead of moving on.
constexpr auto kForever = std::chrono::hours(1);

// The three pools behind one face, each with two threads.
struct AnyPool {
  std::function<void(Job)> submit;
  std::function<void()> stop;
  std::function<std::size_t()> running;
  std::shared_ptr<void> pool;
};

template <class P>
AnyPool any(std::shared_ptr<P> p, std::function<void(P&, Job)> submit) {
  return {[p, submit](Job job) { submit(*p, std::move(job)); }, [p] { p->stop(); },
          [p]() -> std::size_t {
            if constexpr (requires { p->running(); }) {
              return p->running();
            } else {
              return p->threads();
            }
          },
          p};
}

struct PoolCase {
  const char* name;
  AnyPool (*make)();
};

const PoolCase kPools[] = {
    {"worker",
     [] {
       return any<WorkerPool>(std::make_shared<WorkerPool>(2, kForever),
                              [](WorkerPool& p, Job job) { asio::post(p.pool(), std::move(job)); });
     }},
    {"blocking",
     [] {
       return any<BlockingPool>(std::make_shared<BlockingPool>(2, kForever, kForever),
                                [](BlockingPool& p, Job job) { p.submit(std::move(job)); });
     }},
    {"read",
     [] {
       return any<ReadPool>(std::make_shared<ReadPool>(2, 0, kForever),
                            [](ReadPool& p, Job job) { p.submit(std::move(job)); });
     }},
};

TEST(PoolStop, FromItsOwnThreadWaitsForTheOtherThreadsOnly) {
  for (const PoolCase& c : kPools) {
    SCOPED_TRACE(c.name);
    AnyPool pool = c.make();
    struct Seen {
      std::mutex mutex;
      std::vector<std::string> events;
      std::atomic<bool> other_started{false};
      std::atomic<bool> release{false};
      std::atomic<bool> stopping{false};
      std::atomic<bool> stopped{false};
      void note(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
      }
    };
    auto seen = std::make_shared<Seen>();
    pool.submit([seen] {
      seen->other_started = true;
      while (!seen->release) std::this_thread::sleep_for(1ms);
      seen->note("other job ended");
    });
    ASSERT_TRUE(wait_until([&] { return seen->other_started.load(); }));
    pool.submit([seen, stop = pool.stop] {
      seen->stopping = true;
      stop();
      seen->note("stop returned");
      seen->stopped = true;
    });
    ASSERT_TRUE(wait_until([&] { return seen->stopping.load(); }));
    seen->release = true;
    ASSERT_TRUE(wait_until([&] { return seen->stopped.load(); }, 120s));
    EXPECT_EQ(seen->events, (std::vector<std::string>{"other job ended", "stop returned"}));
    // The stopping thread ends after its job; nothing of the pool is left running.
    EXPECT_TRUE(wait_until([&] { return pool.running() == 0; }, 120s));
  }
}

struct StartFaultCase {
  const char* name;
  ThreadStartFault fault;
  bool refused;  // thrown as ThreadStartError, not as a plain std::bad_alloc
  const char* text;
};

const StartFaultCase kStartFaults[] = {
    {"refused by the system", ThreadStartFault::Refused, true, "cannot start a thread: Resource temporarily unavailable"},
    {"no memory for the thread's state", ThreadStartFault::NoMemory, false, "std::bad_alloc"},
};

// Disarms the hook however the test ends.
struct Disarm {
  ~Disarm() { fail_thread_start_after(-1); }
};

TEST(PoolThreadStart, AFailedStartThrowsItsCauseAndCountsNothing) {
  for (const StartFaultCase& c : kStartFaults) {
    SCOPED_TRACE(c.name);
    Disarm disarm;
    PoolThreads threads;
    fail_thread_start_after(0, c.fault);
    bool ran = false;
    try {
      threads.start([&] { ran = true; }).join();
      ADD_FAILURE() << "the start succeeded";
    } catch (const std::bad_alloc& e) {
      EXPECT_EQ(dynamic_cast<const ThreadStartError*>(&e) != nullptr, c.refused);
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_FALSE(ran);
    // A count left raised would hold every later stop for its whole grace.
    EXPECT_EQ(threads.running(), 0u);
    EXPECT_TRUE(threads.wait_for_others(0ns));
    threads.start([&] { ran = true; }).join();
    EXPECT_TRUE(ran);
  }
}

TEST(PoolThreadStart, PoolsThatCannotStartAThreadSayWhy) {
  struct Make {
    const char* name;
    void (*make)();
  };
  const Make kMakes[] = {
      {"worker", [] { WorkerPool(2, kForever); }},
      {"read", [] { ReadPool(2, 0, kForever); }},
      {"blocking", [] { BlockingPool(2, kForever, kForever).submit([] {}); }},
  };
  for (const Make& m : kMakes) {
    for (int started : {0, 1}) {
      if (started == 1 && std::string(m.name) == "blocking") continue;  // a blocking pool starts one at a time
      SCOPED_TRACE(std::string(m.name) + " pool, after " + std::to_string(started) + " started");
      Disarm disarm;
      fail_thread_start_after(started);
      EXPECT_THROW(m.make(), ThreadStartError);
    }
  }
}

// A thread that cannot start beside one that runs: the job waits for the running one; with none
// running the submit throws and the job is not queued.
TEST(PoolThreadStart, ABlockingPoolThatCannotGrowQueuesForItsRunningThread) {
  Disarm disarm;
  BlockingPool pool(2, kForever, kForever);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  pool.submit([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  });
  fail_thread_start_after(0);
  pool.submit([&] { ++ran; });  // the pool would grow, cannot, and keeps the job
  release = true;
  EXPECT_TRUE(wait_until([&] { return ran.load() == 2; }, 120s));
  pool.stop();
  EXPECT_EQ(pool.threads(), 0u);

  BlockingPool fresh(2, kForever, kForever);
  fail_thread_start_after(0);
  bool queued_job_ran = false;
  EXPECT_THROW(fresh.submit([&] { queued_job_ran = true; }), ThreadStartError);
  std::atomic<bool> next{false};
  fresh.submit([&] { next = true; });
  EXPECT_TRUE(wait_until([&] { return next.load(); }, 120s));
  fresh.stop();
  EXPECT_FALSE(queued_job_ran);
}

// Submitters racing threads that start, fail to start and end idle: every job either runs once or
// is refused to its submitter, never both, never neither.
TEST(PoolThreadStart, ABlockingPoolUnderFailingStartsLosesNoJob) {
  Disarm disarm;
  BlockingPool pool(4, 1ms, kForever);
  constexpr int kSubmitters = 8;
  constexpr int kJobs = 500;
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    for (int i = 0; !done; ++i) {
      fail_thread_start_after(i % 2 == 0 ? 0 : -1, ThreadStartFault::Refused, 1 << 30);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      for (int j = 0; j < kJobs; ++j) {
        try {
          pool.submit([&] { ++ran; });
        } catch (const ThreadStartError&) {
          ++refused;
        }
      }
    });
  }
  for (auto& t : submitters) t.join();
  done = true;
  toggler.join();
  fail_thread_start_after(-1);
  EXPECT_TRUE(wait_until([&] { return ran + refused >= kSubmitters * kJobs; }, 120s));
  pool.stop();
  EXPECT_EQ(ran + refused, kSubmitters * kJobs);
}

}  // namespace
}  // namespace vornix_runtime::detail
