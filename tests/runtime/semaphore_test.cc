#include "runtime/semaphore.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "runtime/spawn.h"
#include "wait_until.h"

namespace vornix_runtime {
namespace {

using testing::wait_until;

struct Order {
  std::mutex mutex;
  std::vector<int> served;
};

Task<void> take_turn(Semaphore* sem, Order* order, int id) {
  auto permit = co_await sem->acquire();
  std::lock_guard lock(order->mutex);
  order->served.push_back(id);
}

TEST(Semaphore, WaitersAreServedInArrivalOrderAndCancelledOnesLeave) {
  Semaphore sem(1);
  Order order;
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  std::vector<JoinHandle<void>> hs;
  for (int id = 0; id < 6; ++id) {
    hs.push_back(spawn(take_turn(&sem, &order, id)));
    ASSERT_TRUE(wait_until([&] { return sem.waiting() == std::size_t(id) + 1; }));
  }
  // A newcomer does not overtake the queue even when a permit is free for a moment.
  EXPECT_FALSE(sem.try_acquire());
  hs[2].cancel();
  hs[4].cancel();
  EXPECT_FALSE(hs[2].wait());
  EXPECT_FALSE(hs[4].wait());
  EXPECT_EQ(sem.waiting(), 4u);
  held.reset();
  for (int id : {0, 1, 3, 5}) EXPECT_TRUE(hs[id].wait());
  EXPECT_EQ(order.served, (std::vector<int>{0, 1, 3, 5}));
  EXPECT_EQ(sem.available(), 1u);
}

// Cancellation racing the hand-over of a permit must neither lose the permit nor hand out two.
TEST(Semaphore, CancelRacingReleaseKeepsTheCount) {
  Semaphore sem(2);
  for (int round = 0; round < 300; ++round) {
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    Order order;
    auto h1 = spawn(take_turn(&sem, &order, 1));
    auto h2 = spawn(take_turn(&sem, &order, 2));
    ASSERT_TRUE(wait_until([&] { return sem.waiting() == 2; }));
    h1.cancel();
    a.reset();
    b.reset();
    h1.wait();
    EXPECT_TRUE(h2.wait());
    EXPECT_EQ(sem.available(), 2u);
    EXPECT_EQ(sem.waiting(), 0u);
  }
}

}  // namespace
}  // namespace vornix_runtime
