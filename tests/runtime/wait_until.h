// Polls a condition that another thread will make true; gives up after a generous bound so a
// broken primitive fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace vornix_runtime::testing {

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vornix_runtime::testing
