// The segment cache's directory after its owner process dies at an arbitrary point of its work, and
// across a fork. The children never return into the test framework (they leave with _exit or the
// signal).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "store/digest.h"
#include "store/segment_cache/segment_cache.h"
#include "temp_dir.h"

namespace vornix_store::segment_cache {
namespace {

namespace fs = std::filesystem;
using vornix_test::TempDir;

constexpr std::uint64_t kCapacity = 48 << 10;
constexpr int kDistinctSegments = 40;

// Segment k of the pool: 1 to 6 KiB of bytes that differ per k.
Bytes pool_segment(int k) {
  Bytes b(1024 + static_cast<std::size_t>(k % 6) * 1024 + static_cast<std::size_t>(k));
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u + k * 40503u) >> 7);
  return b;
}

// Rounds of open, admit and kill; VORNIX_CACHE_KILL_ROUNDS overrides the default of 50.
int rounds() {
  if (const char* v = std::getenv("VORNIX_CACHE_KILL_ROUNDS")) return std::max(1, std::atoi(v));
  return 50;
}

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

// Opens the cache in the directory, reports on `ready` that it is open, then admits pool segments
// (new ones, refreshes, and evictions to make room) from several threads at once, so that index
// rewrites carry groups of admissions, until killed. Exits non-zero only on a failure.
[[noreturn]] void admit_until_killed(const std::string& dir, int ready, unsigned seed) {
  auto cache = SegmentCache::open({dir, kCapacity, 0});
  if (!cache) ::_exit(1);
  if (::write(ready, "x", 1) != 1) ::_exit(2);
  const auto admit = [&](unsigned s) {
    for (unsigned i = s;; i = i * 1103515245u + 12345u) {
      const Bytes b = pool_segment(static_cast<int>((i >> 8) % kDistinctSegments));
      (*cache)->disk_admit(digest(b), b);
      if ((*cache)->metrics()->admission_failures != 0) ::_exit(3);
    }
  };
  for (unsigned w = 1; w < 4; ++w) std::thread(admit, seed * 31u + w).detach();
  admit(seed);
  ::_exit(4);
}

TEST(SegmentCacheProcesses, KilledDuringAdmissionsLeavesAConsistentDirectory) {
  TempDir t;
  const std::string dir = t.path();
  const int n = rounds();
  int killed_mid_write = 0;
  for (int round = 0; round < n; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      admit_until_killed(dir, pipe_fds[1], static_cast<unsigned>(round) * 7919u + 1u);
    }
    ::close(pipe_fds[1]);
    char c = 0;
    const bool opened = ::read(pipe_fds[0], &c, 1) == 1;
    ::close(pipe_fds[0]);
    // Delays spread over 0-12 ms land in different steps of an admission: object write, its flushes,
    // the rename, eviction's unlinks and the index rewrite.
    if (opened) std::this_thread::sleep_for(std::chrono::microseconds((round * 2749) % 12000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    ASSERT_TRUE(opened);
    for (const auto& e : fs::directory_iterator(dir + "/tmp")) killed_mid_write += e.is_regular_file();

    auto reopened = SegmentCache::open({dir, kCapacity, 0});
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    SegmentCache& cache = **reopened;
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("index.corrupt-")) << "the index is always whole";
    }
    for (const auto& e : fs::directory_iterator(dir + "/tmp")) {
      EXPECT_FALSE(e.is_regular_file()) << "left behind: " << e.path();
    }
    std::uint64_t costs = 0;
    const std::size_t count = cache.with_disk([&](DiskTier& d) {
      for (const auto& [id, entry] : d.entries) {
        const std::string path = d.object_path(id);
        const Bytes bytes = read_bytes(path);
        EXPECT_EQ(bytes.size(), entry.size) << path;
        EXPECT_EQ(digest(bytes), id) << path;
        costs += entry_cost(entry.size);
      }
      EXPECT_EQ(d.used_bytes, costs);
      return d.entries.size();
    });
    EXPECT_LE(costs, kCapacity);
    EXPECT_EQ(cache.metrics()->disk_used_bytes, costs);
    EXPECT_EQ(cache.metrics()->disk_entry_count, count);
    if (HasFailure()) break;
  }
  std::printf("%d rounds, %d killed while an object was being written\n", n, killed_mid_write);
}

struct NoStorage : SegmentReader {
  vornix_runtime::Task<StoreResult<std::optional<Bytes>>> read_segment(const BlobId&) override {
    co_return std::nullopt;
  }
};

std::string read_text(const std::string& path) {
  const Bytes b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

// A child forked while the parent's cache is open, that never lets the cache go (as a forked worker
// that does not use it): the parent can drop its cache and open the directory again while the
// child lives, and the child neither reads through the cache nor writes the directory.
TEST(SegmentCacheProcesses, AForkedChildNeitherHoldsNorWritesTheDirectory) {
  TempDir t;
  const std::string dir = t.path();
  auto opened = SegmentCache::open({dir, kCapacity, kCapacity});
  ASSERT_TRUE(opened) << opened.error().to_string();
  std::shared_ptr<SegmentCache> cache = std::move(*opened);
  const Bytes kept = pool_segment(1);
  cache->disk_admit(digest(kept), kept);
  cache->flush_index();
  const std::string index_before = read_text(dir + "/index");

  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 1: the read is refused; 2: the admission wrote the directory.
    int failed = 0;
    asio::io_context io;
    std::string refusal;
    NoStorage storage;
    auto read = [&]() -> vornix_runtime::Task<void> {
      auto got = co_await cache->get_or_load(digest(kept), storage);
      if (!got) refusal = got.error().to_string();
    };
    asio::co_spawn(io, read(), asio::detached);
    io.run();
    if (refusal.find("forked") == std::string::npos) failed |= 1;
    const Bytes other = pool_segment(2);
    cache->disk_admit(digest(other), other);
    const std::string id = digest(other).text();
    if (fs::exists(dir + "/objects/" + id.substr(0, 2) + "/" + id.substr(2))) failed |= 2;
    const char report = static_cast<char>(failed);
    if (::write(to_parent[1], &report, 1) != 1) ::_exit(10);
    char go = 0;
    if (::read(to_child[0], &go, 1) != 1) ::_exit(11);
    cache.reset();  // after the parent has the directory again: must neither unlock nor write it
    if (::write(to_parent[1], &report, 1) != 1) ::_exit(12);
    ::_exit(0);
  }
  char report = 0;
  ASSERT_EQ(::read(to_parent[0], &report, 1), 1);
  EXPECT_EQ(report, 0) << "1: the child read through the cache; 2: the child wrote the directory";
  EXPECT_EQ(read_text(dir + "/index"), index_before);

  cache.reset();
  auto again = SegmentCache::open({dir, kCapacity, 0});
  EXPECT_TRUE(again) << again.error().to_string();
  const std::string index_reopened = read_text(dir + "/index");
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  ASSERT_EQ(::read(to_parent[0], &report, 1), 1);
  // The child's cache is gone; the directory is still the reopened cache's alone, as it left it.
  auto third = SegmentCache::open({dir, kCapacity, 0});
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().to_string().starts_with("segment cache directory is already owned: "));
  EXPECT_EQ(read_text(dir + "/index"), index_reopened);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vornix_store::segment_cache
