// The one stop contract of the worker, blocking and read pools: stopped from one of its own threads,
// a pool waits for its other threads' jobs, not for the caller's own.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/read_pool.h"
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

}  // namespace
}  // namespace vornix_runtime::detail
