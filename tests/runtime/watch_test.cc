#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/spawn.h"
#include "wait_until.h"

namespace vornix_runtime {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// Waits until the receiver has seen `target`; false when the channel closed first.
Task<bool> await_value(WatchReceiver<int> rx, int target) {
  for (;;) {
    if (rx.get() >= target) co_return true;
    bool changed = co_await rx.changed();
    if (!changed) co_return false;
  }
}

// Receivers racing a sender that never pauses must each end on the final value: a wake-up lost
// between a receiver's check and its parking would leave it waiting for ever.
TEST(Watch, NoLostWakeUpUnderStress) {
  constexpr int kFinal = 20000;
  constexpr int kReceivers = 7;
  for (int round = 0; round < 5; ++round) {
    Watch<int> w(0);
    std::vector<JoinHandle<bool>> hs;
    for (int i = 0; i < kReceivers; ++i) hs.push_back(spawn(await_value(w.subscribe(), kFinal)));
    std::thread sender([&] {
      for (int v = 1; v <= kFinal; ++v) w.send(v);
    });
    sender.join();
    for (auto& h : hs) EXPECT_EQ(h.wait(), true);
  }
}

TEST(Watch, ChangedReportsEachNewValueOnce) {
  Watch<int> w(1);
  auto rx = w.subscribe();
  w.send(2);
  auto twice = [](WatchReceiver<int>* rx, Watch<int>* w) -> Task<int> {
    bool first = co_await rx->changed();  // 2 is unseen: returns at once
    w->send(3);
    bool second = co_await rx->changed();
    co_return first && second ? rx->get() : -1;
  };
  EXPECT_EQ(block_on(twice(&rx, &w)), 3);
}

TEST(Watch, CancellingAWaiterRemovesIt) {
  Watch<int> w(0);
  std::vector<JoinHandle<bool>> hs;
  for (int i = 0; i < 3; ++i) hs.push_back(spawn(await_value(w.subscribe(), 1)));
  ASSERT_TRUE(wait_until([&] { return w.waiting() == 3; }));
  hs[1].cancel();
  auto r = hs[1].wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(w.waiting(), 2u);
  w.send(1);
  EXPECT_EQ(hs[0].wait(), true);
  EXPECT_EQ(hs[2].wait(), true);
}

TEST(Watch, DroppingTheSenderClosesIt) {
  auto w = std::make_unique<Watch<int>>(5);
  auto rx = w->subscribe();
  auto h = spawn(await_value(w->subscribe(), 6));
  ASSERT_TRUE(wait_until([&] { return w->waiting() == 1; }));
  w.reset();
  EXPECT_EQ(h.wait(), false);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.get(), 5);  // the last value stays readable
  // A change sent before the close is still reported, then the close.
  Watch<int> w2(0);
  auto rx2 = w2.subscribe();
  w2.send(1);
  { Watch<int> gone = std::move(w2); }
  auto drain = [](WatchReceiver<int>* rx) -> Task<int> {
    bool a = co_await rx->changed();
    bool b = co_await rx->changed();
    co_return (a ? 10 : 0) + (b ? 1 : 0);
  };
  EXPECT_EQ(block_on(drain(&rx2)), 10);
}

}  // namespace
}  // namespace vornix_runtime
