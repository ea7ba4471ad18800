/*
 * Forwards bytes between accepted clients and a target port on one background thread built around
 * poll(). Other threads talk to it only through two atomic flags and a pipe: they set a flag, then
 * write a byte so that a blocked poll() returns and sees it. The thread alone owns the list of
 * links until the destructor has joined it.
 */
#include "freezable_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <tuple>

namespace vornix_test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// send() may take only part of the data, so this loops until all of it is gone. MSG_NOSIGNAL turns
// a closed peer into an error return instead of a SIGPIPE that would end the process.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

FreezableProxy::FreezableProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Binding to port 0 let the system choose, so the real port is read back here.
  socklen_t n = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  ::listen(listen_fd_, 64);
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, since run() uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

FreezableProxy::~FreezableProxy() {
  // The flag must be set before the wake-up, or the thread could check it too early and block
  // again. Joining comes before closing because the thread still uses these descriptors.
  stopping_ = true;
  wake();
  thread_.join();
  for (auto [a, b] : links_) {
    ::close(a);
    ::close(b);
  }
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FreezableProxy::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FreezableProxy::freeze() {
  frozen_ = true;
  wake();
}

void FreezableProxy::wake() {
  const char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
}

void FreezableProxy::run() {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // Rebuilt each round: entry 0 is the pipe, entry 1 the listener, then two per link. While
    // frozen only the pipe is polled, so unread data and new connections wait in the kernel.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    if (!frozen_) {
      fds.push_back({listen_fd_, POLLIN, 0});
      for (auto [a, b] : links_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      char drained[64];
      (void)!::read(wake_[0], drained, sizeof drained);
    }
    // Checked before frozen_, so a frozen proxy can still be destroyed.
    if (stopping_) return;
    if (frozen_) continue;  // the sockets polled were polled before the freeze: leave them unread
    if (fds[1].revents) {
      const int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target = loopback(target_port_);
      if (in >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        links_.emplace_back(in, out);
      } else {
        if (in >= 0) ::close(in);
        ::close(out);
      }
    }
    // Links are polled in order, two entries each, from index 2; a closed link ends both ways.
    std::vector<std::pair<int, int>> kept;
    // With two links polled, fds has 6 entries and i takes 0 and 2. A link accepted this round
    // sits at index 2 of links_, and the loop below keeps it, starting from (6 - 2) / 2 = 2.
    for (std::size_t i = 0; i < fds.size() - 2 && i / 2 < links_.size(); i += 2) {
      auto [a, b] = links_[i / 2];
      bool open = true;
      for (auto [from, to, events] : {std::tuple{a, b, fds[2 + i].revents}, std::tuple{b, a, fds[3 + i].revents}}) {
        // Any event leads to recv(), including a hang-up or error, whose result of 0 or -1 closes
        // the link. Once one direction has failed the other is skipped.
        if (!open || !events) continue;
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        open = n > 0 && write_all(to, buffer.data(), static_cast<std::size_t>(n));
      }
      if (open) {
        kept.emplace_back(a, b);
      } else {
        ::close(a);
        ::close(b);
      }
    }
    // A link accepted in this round was not polled yet.
    for (std::size_t i = (fds.size() - 2) / 2; i < links_.size(); ++i) kept.push_back(links_[i]);
    links_ = std::move(kept);
  }
}

}  // namespace vornix_test
