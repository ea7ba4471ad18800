#include "runtime/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace vornix_runtime {
namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(by, from);
    out.emplace_back(text.substr(from, at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::optional<std::int64_t> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// CPUs that a quota of `quota` per `period` gives, rounded up; none for no limit.
std::optional<std::size_t> cpus_of(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<std::size_t>((*quota + *period - 1) / *period);
}

// A v2 cpu.max: "max PERIOD" or "QUOTA PERIOD".
std::optional<std::size_t> v2_limit(const std::string& dir) {
  auto text = read_text(dir + "/cpu.max");
  if (!text) return std::nullopt;
  auto fields = split(*text, ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return cpus_of(number(fields[0]), number(fields[1]));
}

std::optional<std::size_t> v1_limit(const std::string& dir) {
  auto quota = read_text(dir + "/cpu.cfs_quota_us");
  auto period = read_text(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpus_of(number(*quota), number(*period));
}

struct Hierarchy {
  bool v2 = false;
  std::string path;  // the process's cgroup within the hierarchy
};

// From /proc/self/cgroup: the cpu controller's v1 hierarchy, else the v2 one.
std::optional<Hierarchy> cpu_hierarchy(const std::string& root) {
  auto text = read_text(root + "/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::optional<Hierarchy> v2;
  for (const std::string& line : split(*text, '\n')) {
    auto fields = split(line, ':');
    if (fields.size() < 3) continue;
    // The path may itself hold colons.
    std::string path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty()) {
      v2 = Hierarchy{true, path};
      continue;
    }
    for (const std::string& controller : split(fields[1], ','))
      if (controller == "cpu") return Hierarchy{false, path};
  }
  return v2;
}

struct Mount {
  std::string root;   // the directory of the hierarchy mounted there
  std::string point;
};

// From /proc/self/mountinfo: where the hierarchy is mounted.
std::optional<Mount> cpu_mount(const std::string& root, bool v2) {
  auto text = read_text(root + "/proc/self/mountinfo");
  if (!text) return std::nullopt;
  for (const std::string& line : split(*text, '\n')) {
    auto fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string& type = dash[1];
    bool cpu = v2 ? type == "cgroup2" : false;
    if (!v2 && type == "cgroup") {
      for (const std::string& option : split(dash[3], ','))
        if (option == "cpu") cpu = true;
    }
    if (cpu) return Mount{fields[3], fields[4]};
  }
  return std::nullopt;
}

// The cgroup's path below the directory the hierarchy's mount shows: "" for that directory, else
// "/a/b", so that every ancestor is a cut at a '/'. The mount's root is taken off whole components
// only ("/app" is not a root of "/apple"); a path outside it is already relative to the mounted
// directory, as inside a cgroup namespace.
std::string path_under_mount(std::string path, std::string mount_root) {
  while (!mount_root.empty() && mount_root.back() == '/') mount_root.pop_back();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() != '/') path.insert(0, 1, '/');
  if (!mount_root.empty() && (path == mount_root || path.starts_with(mount_root + '/'))) {
    path.erase(0, mount_root.size());
  }
  return path;
}

std::optional<std::size_t> quota_cpus(const std::string& root) {
  auto hierarchy = cpu_hierarchy(root);
  if (!hierarchy) return std::nullopt;
  auto mount = cpu_mount(root, hierarchy->v2);
  if (!mount) return std::nullopt;
  std::string path = path_under_mount(hierarchy->path, mount->root);
  std::optional<std::size_t> least;
  // The process's cgroup and every ancestor up to the mount: the tightest quota holds.
  for (;;) {
    const std::string dir = root + mount->point + path;
    auto limit = hierarchy->v2 ? v2_limit(dir) : v1_limit(dir);
    if (limit && (!least || *limit < *least)) least = limit;
    if (path.empty()) break;
    path.resize(path.rfind('/'));
  }
  return least;
}

std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t usable_cpus_under(const std::string& root, std::size_t affinity) {
  std::size_t n = std::max<std::size_t>(1, affinity);
  try {
    if (auto quota = quota_cpus(root)) n = std::min(n, *quota);
  } catch (const std::exception&) {
    // No memory to read the files with: the mask alone. The pools are sized in a static's
    // initialisation, which must not throw.
  }
  return std::max<std::size_t>(1, n);
}

std::size_t usable_cpus() { return usable_cpus_under("", affinity_cpus()); }

}  // namespace vornix_runtime
