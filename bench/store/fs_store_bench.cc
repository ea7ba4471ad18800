// The file-system store against the plainest code that does the same file work, in the same run:
// - get of 4 KiB and 1 MiB blobs (the async operation, and its blocking job alone) against open,
//   read into a fresh buffer and BLAKE3 of the same file;
// - put of new 4 KiB blobs against BLAKE3, write of a temporary file and rename;
// - compare-and-set increments of one root from 1 and from 4 processes (operations per second).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crypt/blake3.h"
#include "store/fs_files.h"
#include "store/fs_store.h"
#include "support/run_store_task.h"

namespace {

using vornix_store::Bytes;

// Under VORNIX_BENCH_DIR when set (to compare file systems), else the temporary directory.
struct Dir {
  Dir() {
    const char* base = std::getenv("VORNIX_BENCH_DIR");
    std::string pattern =
        (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) / "vornix-bench-XXXXXX";
    // mkdtemp writes the unique name over the X's in place, so the template sits in a mutable
    // string that becomes the final path.
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Fills a buffer deterministically: the same size and seed give the same bytes. With seed 1, byte
// 0 is 1 >> 11 = 0 and byte 1 is 2654435762 >> 11 = 1296111, whose low eight bits are 239.
Bytes pattern(std::size_t size, std::uint64_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u + seed) >> 11);
  return b;
}

struct Fixture {
  explicit Fixture(std::size_t size) : store(*vornix_store::FsStore::open(dir.path)) {
    id.emplace(*vornix_test::run_store_task(store->put(pattern(size, 1))));
    // The blob's own file, which the baseline opens directly without going through the store.
    path = dir.path + "/blobs/" + id->text();
  }
  // Declared before the store because the constructor's initialiser reads dir.path. Destruction
  // runs in reverse, so this handle on the store is released before the directory is removed.
  Dir dir;
  std::shared_ptr<vornix_store::FsStore> store;
  std::optional<vornix_store::BlobId> id;
  std::string path;
};

void BM_StoreGet(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  // One task awaits every get, so the figure is the store's own hop through the blocking pool.
  vornix_test::run_store_task([&]() -> vornix_runtime::Task<int> {
    // The coroutine reaches state and f through the closure, a temporary that lives until the
    // enclosing full expression ends. The task must therefore finish inside run_store_task.
    for (auto _ : state) {
      auto got = co_await f.store->get(*f.id);
      benchmark::DoNotOptimize(got);
    }
    co_return 0;
  }());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Runs the read on the benchmark's own thread, with no task or await. The gap between this and
// BM_StoreGet is the cost of the asynchronous path.
void BM_StoreGetJob(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto got = vornix_store::fs_files::get_blob(f.dir.path, *f.id);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BaselineReadAndHash(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    ::fstat(fd, &st);
    // Allocated anew in each iteration, so the baseline also pays for a buffer per read.
    Bytes buf(static_cast<std::size_t>(st.st_size));
    // A read may return fewer bytes than asked for, so this offset carries the progress from one
    // call to the next.
    std::size_t got = 0;
    while (got < buf.size()) got += static_cast<std::size_t>(::read(fd, buf.data() + got, buf.size() - got));
    ::close(fd);
    auto digest = vornix_crypt::blake3(buf);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Wall time is used because the work happens on pool threads, which the benchmark thread's CPU
// time would leave out.
BENCHMARK(BM_StoreGet)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_StoreGetJob)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_BaselineReadAndHash)->Arg(4 << 10)->Arg(1 << 20);

constexpr std::size_t kPutSize = 4 << 10;

void BM_StorePutNew(benchmark::State& state) {
  Dir dir;
  auto store = *vornix_store::FsStore::open(dir.path);
  Bytes blob = pattern(kPutSize, 2);
  std::uint64_t n = 0;
  vornix_test::run_store_task([&]() -> vornix_runtime::Task<int> {
    for (auto _ : state) {
      // Pre-increment yields n itself, so its new value overwrites the first eight bytes: the
      // first blob carries 1, the next 2. Each put thus has new content and a new id. Restarting n
      // on another run is harmless, since that run has a fresh directory.
      std::memcpy(blob.data(), &++n, sizeof n);
      auto id = co_await store->put(blob);
      benchmark::DoNotOptimize(id);
    }
    co_return 0;
  }());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPutSize));
}

// Calls put_blob on the directory path from the benchmark thread; the store handle is dropped
// before the loop.
void BM_StorePutNewJob(benchmark::State& state) {
  Dir dir;
  (void)vornix_store::FsStore::open(dir.path);
  Bytes blob = pattern(kPutSize, 2);
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(blob.data(), &++n, sizeof n);
    auto id = vornix_store::fs_files::put_blob(dir.path, blob);
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPutSize));
}

void BM_BaselineWriteAndRename(benchmark::State& state) {
  Dir dir;
  // No store is opened here, so the directory has to exist before the first file is created in it.
  std::filesystem::create_directories(dir.path + "/blobs");
  Bytes blob = pattern(kPutSize, 2);
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(blob.data(), &++n, sizeof n);
    // Hashing is inside the timed loop because the name is the content's digest. Writing under a
    // .tmp name first means the final name only appears by rename. Nothing is flushed to disk.
    std::string name = dir.path + "/blobs/" + vornix_crypt::digest_hex(vornix_crypt::blake3(blob));
    std::string tmp = name + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    benchmark::DoNotOptimize(::write(fd, blob.data(), blob.size()));
    ::close(fd);
    ::rename(tmp.c_str(), name.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPutSize));
}

BENCHMARK(BM_StorePutNew)->UseRealTime();
BENCHMARK(BM_StorePutNewJob);
BENCHMARK(BM_BaselineWriteAndRename);

// Each iteration: the processes each do kIncrements compare-and-set increments of one root,
// retrying conflicts; items are successful increments.
void BM_CasIncrements(benchmark::State& state) {
  constexpr int kIncrements = 500;
  const int processes = static_cast<int>(state.range(0));
  Dir dir;
  (void)vornix_store::FsStore::open(dir.path);
  // The directory and its root outlive the iterations, so the counter keeps growing: with 4
  // processes it gains 2000 per iteration.
  std::int64_t conflicts = 0;
  for (auto _ : state) {
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      // Forking is inside the timed loop, so process start-up is part of the figure.
      pid_t pid = ::fork();
      // The child must leave through _exit. Returning would carry it on into the parent's
      // benchmark loop and run Dir's destructor, deleting the directory its siblings still use.
      if (pid == 0) {
        int retries = 0;
        for (int i = 0; i < kIncrements; ++i) {
          for (;;) {
            auto current = vornix_store::fs_files::get_root(dir.path, "counter");
            // The root holds decimal text and an absent one counts as 0, so the first increment
            // writes "1" and the next reads that and writes "2".
            long v = current && *current ? std::stol(std::string((*current)->begin(), (*current)->end())) : 0;
            std::string next = std::to_string(v + 1);
            Bytes data(next.begin(), next.end());
            // The value just read is the expected one. If another process changed the root in
            // between, the swap is refused and the loop reads again before retrying.
            if (vornix_store::fs_files::cas_root(dir.path, "counter", vornix_store::optional_view(*current), data)) {
              break;
            }
            ++retries;
          }
        }
        ::_exit(retries > 255 ? 255 : retries);
      }
      children.push_back(pid);
    }
    // The iteration ends only when the slowest child has exited.
    for (pid_t c : children) {
      int status = 0;
      ::waitpid(c, &status, 0);
      // An exit status holds eight bits, hence the child's cap: 300 retries add 255 here, where an
      // uncapped status would wrap to 44.
      conflicts += WEXITSTATUS(status);
    }
  }
  state.SetItemsProcessed(state.iterations() * processes * kIncrements);
  state.counters["retries_per_iter(capped)"] =
      benchmark::Counter(static_cast<double>(conflicts) / static_cast<double>(state.iterations()));
}

// The increments run in child processes, so wall time is what measures them.
BENCHMARK(BM_CasIncrements)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
