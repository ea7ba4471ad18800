// The file-system store shared by several processes. The children run the store's file work
// (fs_files, exactly what each FsStore job runs) on their one thread; the parent reads through the
// store. The children never return into the test framework: they leave with _exit. Every fork
// happens before the parent's first store task, while the process still has one thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "store/digest.h"
#include "store/fs_files.h"
#include "store/fs_store.h"
#include "support/run_store_task.h"
#include "temp_dir.h"

namespace vornix_store {
namespace {

namespace fs = std::filesystem;
using vornix_test::run_store_task;
using vornix_test::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Starts a child that runs `body` and exits with its status (0 for success).
pid_t fork_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Bytes pattern(std::size_t size, unsigned seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u + seed) >> 13);
  return b;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(FsStoreProcesses, ForkedCasIncrementsAreNeverLost) {
  constexpr int kProcesses = 4, kIncrements = 100;
  TempDir dir;
  auto store = *FsStore::open(dir.path());
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(fork_child([&] {
      for (int i = 0; i < kIncrements; ++i) {
        for (;;) {
          auto current = fs_files::get_root(dir.path(), "counter");
          if (!current) return 1;
          long n = *current ? std::stol(std::string((*current)->begin(), (*current)->end())) : 0;
          auto next = bytes_of(std::to_string(n + 1));
          auto r = fs_files::cas_root(dir.path(), "counter", optional_view(*current), next);
          if (r) break;
          if (!r.error().is<StoreError::RootConflict>()) return 2;
        }
      }
      return 0;
    }));
  }
  for (pid_t c : children) EXPECT_EQ(wait_status(c), 0);
  auto value = *run_store_task(store->get_root("counter"));
  ASSERT_TRUE(value);
  EXPECT_EQ(std::string(value->begin(), value->end()), std::to_string(kProcesses * kIncrements));
}

// Each value announces its own length, so a torn read shows as a mismatch.
TEST(FsStoreProcesses, ReaderNeverSeesAPartialRoot) {
  TempDir dir;
  auto store = *FsStore::open(dir.path());
  auto value_of = [](int i) {
    std::size_t size = 1 + (static_cast<std::size_t>(i) * 7919) % 200000;
    return std::to_string(size) + ":" + std::string(size, static_cast<char>('a' + i % 26));
  };
  // Written without the store: forking once its worker threads exist can leave the child waiting
  // on an allocator lock that a parent thread held at the fork.
  ASSERT_TRUE(fs_files::cas_root(dir.path(), "db:x", std::nullopt, bytes_of(value_of(0))));
  pid_t writer = fork_child([&] {
    std::string current = value_of(0);
    for (int i = 1; i < 300; ++i) {
      std::string next = value_of(i);
      Bytes want = bytes_of(current), data = bytes_of(next);
      if (!fs_files::cas_root(dir.path(), "db:x", ByteView(want), data)) return 1;
      current = next;
    }
    return 0;
  });
  int reads = 0, torn = 0;
  for (;;) {
    bool finished = ::waitpid(writer, nullptr, WNOHANG) == writer;
    auto got = run_store_task(store->get_root("db:x"));
    ++reads;
    if (!got || !*got) {
      ++torn;
    } else {
      std::string v((*got)->begin(), (*got)->end());
      auto colon = v.find(':');
      std::string body = colon == std::string::npos ? "" : v.substr(colon + 1);
      bool whole = colon != std::string::npos && std::to_string(body.size()) == v.substr(0, colon) &&
                   body.find_first_not_of(body.empty() ? 'a' : body[0]) == std::string::npos;
      torn += !whole;
    }
    if (finished) break;
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  auto last = *run_store_task(store->get_root("db:x"));
  EXPECT_EQ(std::string(last->begin(), last->end()), value_of(299));
}

TEST(FsStoreProcesses, KilledWriterLeavesNoPartialBlob) {
  TempDir dir;
  auto store = *FsStore::open(dir.path());
  const Bytes big = pattern(64u << 20, 7);
  const BlobId id = digest(big);
  const std::string blobs = dir.path() + "/blobs";

  pid_t writer = fork_child([&] { return fs_files::put_blob(dir.path(), big) ? 0 : 1; });
  // Kill it as soon as its temporary file shows: in the middle of the write.
  bool seen_tmp = false;
  while (!seen_tmp) {
    for (const auto& e : fs::directory_iterator(blobs)) seen_tmp |= e.path().extension() == ".tmp";
    if (::waitpid(writer, nullptr, WNOHANG) == writer) break;
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ASSERT_TRUE(seen_tmp) << "the writer finished before it could be killed";

  EXPECT_FALSE(fs::exists(blobs + "/" + id.text()));
  EXPECT_EQ(*run_store_task(store->contains(id)), false);
  auto listing = *run_store_task(store->list());
  EXPECT_FALSE(run_store_task(listing.next()).has_value()) << "the leftover temporary file is not listed";

  auto put = run_store_task(store->put(big));
  ASSERT_TRUE(put);
  EXPECT_EQ(*put, id);
  auto got = run_store_task(store->get(id));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(**got == big);
}

TEST(FsStoreProcesses, TwoProcessesPutTheSameLargeBlob) {
  TempDir dir;
  auto store = *FsStore::open(dir.path());
  const Bytes big = pattern(32u << 20, 3);
  const BlobId id = digest(big);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> writers;
  for (int i = 0; i < 2; ++i) {
    writers.push_back(fork_child([&] {
      char c;
      ::close(go[1]);
      if (::read(go[0], &c, 1) != 0) return 3;  // both start when the pipe closes
      auto r = fs_files::put_blob(dir.path(), big);
      return r && *r == id ? 0 : 1;
    }));
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t w : writers) EXPECT_EQ(wait_status(w), 0);
  EXPECT_EQ(names_in(dir.path() + "/blobs"), std::set<std::string>{id.text()});
  auto got = run_store_task(store->get(id));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(**got == big);
}

}  // namespace
}  // namespace vornix_store
