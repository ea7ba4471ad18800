#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/run_blocking.h"
#include "runtime/spawn.h"
#include "wait_until.h"

namespace vornix_runtime {
namespace {

using testing::wait_until;

Task<std::vector<int>> drain(Receiver<int> rx) {
  std::vector<int> got;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) co_return got;
    got.push_back(*v);
  }
}

// Producers of both kinds, on tasks and on a blocking thread, through a channel much smaller than
// what they send: everything arrives, each producer's items in order, and the stream ends when the
// last sender goes.
TEST(Channel, ManyProducersDeliverEverythingInOrder) {
  auto [tx, rx] = make_channel<int>(4);
  auto consumer = spawn(drain(std::move(rx)));
  auto task_producer = [](Sender<int> tx, int base) -> Task<void> {
    for (int i = 0; i < 500; ++i) co_await tx.send(base + i);
  };
  auto a = spawn(task_producer(tx, 0));
  auto b = spawn(task_producer(tx, 1000));
  std::thread c([tx = tx] mutable {
    for (int i = 0; i < 500; ++i) tx.blocking_send(2000 + i);
  });
  { auto drop = std::move(tx); }
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(b.wait());
  c.join();
  auto got = consumer.wait();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1500u);
  int last[3] = {-1, 999, 1999};
  for (int v : *got) {
    int& l = last[v / 1000];
    EXPECT_EQ(v, l + 1);
    l = v;
  }
}

// A producer blocked on a full channel, as the directory walk is, stops when the receiver goes.
TEST(Channel, ProducersSeeTheReceiverGo) {
  auto [tx, rx] = make_channel<int>(2);
  std::atomic<int> sent{0};
  auto walker = [](Sender<int> tx, std::atomic<int>* sent) -> Task<bool> {
    auto walk = [tx = std::move(tx), sent]() mutable {
      for (int i = 0;; ++i) {
        if (!tx.blocking_send(i)) return true;
        sent->fetch_add(1);
      }
    };
    auto r = co_await run_blocking(std::move(walk));
    co_return r && *r;
  };
  auto blocking = spawn(walker(tx, &sent));
  ASSERT_TRUE(wait_until([&] { return sent.load() == 2; }));  // full: the walker is blocked
  auto async_sender = spawn([](Sender<int> tx) -> Task<bool> {
    for (;;) {
      bool sent = co_await tx.send(-1);
      if (!sent) co_return true;
    }
  }(std::move(tx)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely parked by now
  { auto drop = std::move(rx); }
  EXPECT_EQ(blocking.wait(), true);
  EXPECT_EQ(async_sender.wait(), true);
}

}  // namespace
}  // namespace vornix_runtime
