// The segment cache on a full file system: admissions fail and are counted, the open never fails.
// The disk is a small tmpfs mounted for the test; where mounting is not allowed the test is skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/digest.h"
#include "store/segment_cache/cache_index.h"
#include "store/segment_cache/segment_cache.h"
#include "support/run_store_task.h"
#include "temp_dir.h"

namespace vornix_store::segment_cache {
namespace {

namespace fs = std::filesystem;
using vornix_test::run_store_task;
using vornix_test::TempDir;

// A tmpfs of `bytes` at `path` while it lives.
struct Tmpfs {
  std::string path;
  int error = 0;
  Tmpfs(std::string at, std::size_t bytes) : path(std::move(at)) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) error = errno;
  }
  ~Tmpfs() {
    if (error == 0) ::umount2(path.c_str(), MNT_DETACH);
  }
  bool grow(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    return ::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
};

struct Segment {
  BlobId id;
  Bytes bytes;
};

Segment segment(std::size_t k) {
  Bytes b(4000);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 131 + k * 7919) >> 3);
  b[0] = static_cast<std::uint8_t>(k);
  b[1] = static_cast<std::uint8_t>(k >> 8);
  return {digest(b), std::move(b)};
}

// Takes every byte left: whole pages first, then whatever smaller writes still fit.
void fill_up(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::vector<char> chunk(4096, 'f');
  for (std::size_t n = chunk.size(); n > 0; n /= 2) {
    while (::write(fd, chunk.data(), n) == static_cast<ssize_t>(n)) {
    }
  }
  ::close(fd);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t files_in(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

TEST(SegmentCacheFullDisk, AdmissionsFailCountedAndTheCacheStillOpens) {
  TempDir t;
  const std::string disk = t / "disk";
  fs::create_directories(disk);
  Tmpfs tmpfs(disk, 256 << 10);
  if (tmpfs.error != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(tmpfs.error) << "); the full-disk case needs one";
  }
  const std::string dir = disk + "/cache";
  constexpr std::uint64_t kCapacity = 1 << 20;  // more than the disk holds: the disk fills first
  std::vector<Segment> pool;
  for (std::size_t k = 0; k < 100; ++k) pool.push_back(segment(k));

  std::uint64_t admitted = 0;
  {
    auto cache = SegmentCache::open({dir, kCapacity, 0});
    ASSERT_TRUE(cache) << cache.error().to_string();
    const auto& m = *(*cache)->metrics();
    for (std::size_t k = 0; k < pool.size() && m.admission_failures == 0; ++k) {
      (*cache)->disk_admit(pool[k].id, pool[k].bytes);
    }
    ASSERT_GT(m.admission_failures, 0u) << "the disk never filled";
    admitted = m.admissions;
    ASSERT_GT(admitted, 0u);
    EXPECT_EQ(files_in(dir + "/tmp"), 0u) << "a failed admission leaves no temporary file to hold the room";
  }  // its last index rewrite may fail on the nearly full disk; that is logged, not fatal
  // Whatever the index writer managed before the disk filled, the open must write a new index.
  std::uint64_t objects = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir + "/objects")) objects += e.is_regular_file();
  fs::remove(dir + "/index");
  fill_up(disk + "/filler");

  // The disk has no byte left: the open makes room for its index by giving up the oldest objects.
  auto reopened = SegmentCache::open({dir, kCapacity, 0});
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  SegmentCache& cache = **reopened;
  const auto& m = *cache.metrics();
  EXPECT_GT(m.disk_entry_count, 0u);
  EXPECT_LT(m.disk_entry_count, objects) << "a new index needs room that only eviction gives";
  std::uint64_t held = 0;
  for (const Segment& s : pool) held += static_cast<bool>(run_store_task(cache.disk_get(s.id)));
  EXPECT_EQ(held, m.disk_entry_count) << "every entry that stayed is a whole, readable object";
  EXPECT_EQ(m.corrupt_discards, 0u);
  EXPECT_FALSE(fs::exists(dir + "/index.tmp"));
  auto index = parse_index(read_text(dir + "/index"));
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(index->size(), m.disk_entry_count) << "the index was rewritten whole for what stayed";

  // Full again: the admission fails and is counted; with room again, admissions succeed.
  fill_up(disk + "/filler");
  const Segment extra = segment(1000);
  cache.disk_admit(extra.id, extra.bytes);
  EXPECT_EQ(m.admission_failures, 1u);
  EXPECT_EQ(m.admissions, 0u);
  ASSERT_TRUE(tmpfs.grow(1 << 20)) << std::strerror(errno);
  cache.disk_admit(extra.id, extra.bytes);
  EXPECT_EQ(m.admissions, 1u);
}

}  // namespace
}  // namespace vornix_store::segment_cache
