// BLAKE3 throughput in bytes per second (Google Benchmark reports it as bytes_per_second).
//
// Target: hashing a 256 MiB file (memory-mapped, one thread) runs at least at 0.9x the throughput
// of `b3sum --num-threads 1` on the same file, timed in the same run. The reference tool's figure
// includes starting its process (about a millisecond against a few hundred for the file). When
// b3sum is not installed its benchmark reports an error and the others still run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypt/blake3.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFileSize = std::size_t{256} << 20;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

void BM_Blake3(benchmark::State& state) {
  const auto input = pattern(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vornix_crypt::blake3(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Blake3)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);

// One file for both file benchmarks, written once per run.
const std::string& bench_file() {
  static const std::string path = [] {
    auto p = std::filesystem::temp_directory_path() / ("vornix-blake3-bench-" + std::to_string(getpid()));
    std::ofstream out(p, std::ios::binary);
    const auto block = pattern(1 << 20);
    for (std::size_t i = 0; i < kFileSize / block.size(); ++i) {
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(std::filesystem::temp_directory_path() /
                                  ("vornix-blake3-bench-" + std::to_string(getpid())),
                              ec);
    });
    return p.string();
  }();
  return path;
}

void BM_Blake3File256MiB_Ours(benchmark::State& state) {
  const std::string& path = bench_file();
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    void* map = mmap(nullptr, kFileSize, PROT_READ, MAP_PRIVATE, fd, 0);
    auto digest = vornix_crypt::blake3({static_cast<const std::uint8_t*>(map), kFileSize});
    benchmark::DoNotOptimize(digest);
    munmap(map, kFileSize);
    close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Blake3File256MiB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The same file read in 1 MiB pieces into one buffer, for a reader that does not map files.
void BM_Blake3File256MiB_OursBufferedRead(benchmark::State& state) {
  const std::string& path = bench_file();
  std::vector<std::uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    vornix_crypt::Blake3Hasher h;
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
      h.update({buffer.data(), static_cast<std::size_t>(n)});
    }
    benchmark::DoNotOptimize(h.finalize());
    close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Blake3File256MiB_OursBufferedRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Blake3File256MiB_B3sumOneThread(benchmark::State& state) {
  const std::string& path = bench_file();
  for (auto _ : state) {
    const char* argv[] = {"b3sum", "--num-threads", "1", "--no-names", path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const auto start = Clock::now();
    int rc = posix_spawnp(&pid, "b3sum", &actions, nullptr, const_cast<char**>(argv), environ);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    const auto stop = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("b3sum is not available");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Blake3File256MiB_B3sumOneThread)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
