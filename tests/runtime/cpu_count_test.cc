// The CPUs the process may use: its affinity mask, cut by the CPU quota of its cgroup or of an
// ancestor, and the pools sized by them.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cpu_count.h"
#include "runtime/runtime.h"

namespace vornix_runtime {
namespace {

namespace fs = std::filesystem;

// In a mountinfo line the fourth field is the root of the mount within its filesystem and the
// fifth is the mount point. The type follows the lone dash.
constexpr const char* kV2Mount = "29 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// The mount shows only the subtree under /app, so the cgroup /app/job is found at
// /sys/fs/cgroup/job.
constexpr const char* kV2MountOfApp = "29 23 0:26 /app /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// The optional field shared:9 stands before the dash, so the type has no fixed position. The
// controllers are named in the last field.
constexpr const char* kV1Mount =
    "30 23 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n";

// The affinity is given, not read from the machine, so the expected count is the same on every
// host.
struct CpuCase {
  const char* name;
  std::size_t affinity;
  // Paths must be relative: joining an absolute path to the root would replace the root.
  std::vector<std::pair<std::string, std::string>> files;  // path under the root, text
  std::size_t expected;
};

// A quota counts as quota divided by period, rounded up: 150000 / 100000 gives 2, and 20000 /
// 100000 gives 1. The smallest of the affinity and the quotas wins, so 800000 / 100000 = 8 is cut
// to an affinity of 2. "max" in v2 and -1 in v1 set no limit. /apple begins with the text /app but
// does not lie under it, so its path stays whole and its quota gives 3.
const CpuCase kCases[] = {
    {"no cgroup files", 8, {}, 8},
    {"v2 without a limit",
     8,
     {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
     8},
    {"v2 quota rounded up",
     8,
     {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
     2},
    {"v2 quota under one CPU",
     8,
     {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/app/cpu.max", "20000 100000\n"}},
     1},
    {"v2 ancestor's quota",
     8,
     {{"proc/self/cgroup", "0::/app/job\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/app/cpu.max", "300000 100000\n"},
      {"sys/fs/cgroup/app/job/cpu.max", "max 100000\n"}},
     3},
    {"v2 quota above the affinity",
     2,
     {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", "800000 100000\n"}},
     2},
    {"v1 quota",
     16,
     {{"proc/self/cgroup", "5:memory:/ctr\n4:cpu,cpuacct:/ctr\n0::/\n"},
      {"proc/self/mountinfo", std::string(kV2Mount) + kV1Mount},
      {"sys/fs/cgroup/cpu,cpuacct/ctr/cpu.cfs_quota_us", "400000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/ctr/cpu.cfs_period_us", "100000\n"}},
     4},
    {"v2 mount of a cgroup: its root taken off",
     8,
     {{"proc/self/cgroup", "0::/app/job\n"},
      {"proc/self/mountinfo", kV2MountOfApp},
      {"sys/fs/cgroup/job/cpu.max", "200000 100000\n"}},
     2},
    {"v2 mount of a cgroup whose name starts a sibling's",
     8,
     {{"proc/self/cgroup", "0::/apple\n"},
      {"proc/self/mountinfo", kV2MountOfApp},
      {"sys/fs/cgroup/apple/cpu.max", "300000 100000\n"}},
     3},
    {"v1 path without a leading slash",
     16,
     {{"proc/self/cgroup", "4:cpu,cpuacct:ctr\n"},
      {"proc/self/mountinfo", kV1Mount},
      {"sys/fs/cgroup/cpu,cpuacct/ctr/cpu.cfs_quota_us", "400000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/ctr/cpu.cfs_period_us", "100000\n"}},
     4},
    {"v1 without a limit",
     16,
     {{"proc/self/cgroup", "4:cpu,cpuacct:/ctr\n"},
      {"proc/self/mountinfo", kV1Mount},
      {"sys/fs/cgroup/cpu,cpuacct/ctr/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/ctr/cpu.cfs_period_us", "100000\n"}},
     16},
};

TEST(UsableCpus, AffinityCutByTheTightestCgroupQuota) {
  for (const CpuCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // The process id keeps test processes that run at the same time out of each other's files.
    const fs::path root = fs::temp_directory_path() / ("vornix_cpus_" + std::to_string(::getpid()));
    // Files left by an earlier run would count as quotas in this one.
    fs::remove_all(root);
    for (const auto& [path, text] : c.files) {
      fs::create_directories((root / path).parent_path());
      // The temporary stream closes at the end of the statement, so the text is on disk before it
      // is read.
      std::ofstream(root / path) << text;
    }
    EXPECT_EQ(usable_cpus_under(root.string(), c.affinity), c.expected);
    fs::remove_all(root);
  }
}

// Pinned to two CPUs (as taskset does), the pools are sized for two, and keep two read threads.
TEST(UsableCpus, PoolsFollowTheAffinityMask) {
  // The pinning happens in a child process, so this one keeps its mask. The child exits with 1 for
  // wrong sizes and 3 if it cannot be pinned. usable_cpus() may be below 2 because a cgroup quota
  // can cut it further.
  EXPECT_EXIT(
      {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        if (sched_getaffinity(0, sizeof(mine), &mine) != 0 || CPU_COUNT(&mine) < 2) std::_Exit(0);  // nothing to pin
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
          // Takes the first two CPUs already allowed: a mask of 4, 5 and 6 gives 4 and 5.
          if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &two);
            ++taken;
          }
        }
        if (sched_setaffinity(0, sizeof(two), &two) != 0) std::_Exit(3);
        const bool ok = usable_cpus() <= 2 && worker_pool_size() == 2 && read_pool_size() == 2;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vornix_runtime
