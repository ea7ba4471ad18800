// A TCP forwarder on 127.0.0.1 in front of a server's port that a test can freeze: from then on it
// moves no byte in either direction and accepts no connection, while every connection stays open,
// as with a server process that was stopped.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vornix_test {

class FreezableProxy {
 public:
  explicit FreezableProxy(int target_port);
  ~FreezableProxy();
  FreezableProxy(const FreezableProxy&) = delete;
  FreezableProxy& operator=(const FreezableProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string endpoint() const;
  void freeze();

 private:
  void run();
  void wake();

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stopping_{false};
  std::vector<std::pair<int, int>> links_;  // (accepted, to the target); only the thread touches it
  std::thread thread_;
};

}  // namespace vornix_test
