// How many CPUs this process may use, which sizes the runtime's pools: a machine's core count says
// nothing about a process pinned to two of them or a container given two CPUs' worth of time.
#pragma once

#include <cstddef>
#include <string>

namespace vornix_runtime {

// The CPUs of the calling thread's affinity mask, fewer where the CPU quota of the process's cgroup
// or of one of its ancestors (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us)
// allows less time, rounded up; at least 1.
std::size_t usable_cpus();

// The same for `affinity` CPUs in the mask, with `root` put before the path of every file read
// ("" for this system; a test lays out a directory like the system's).
std::size_t usable_cpus_under(const std::string& root, std::size_t affinity);

}  // namespace vornix_runtime
