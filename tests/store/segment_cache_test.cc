// The segment cache: its owned directory, index file, disk admission and eviction, verified disk
// reads, the memory tier, and single-flight loading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sleep.h"
#include "runtime/spawn.h"
#include "store/digest.h"
#include "store/segment_cache/cache_events.h"
#include "store/segment_cache/cache_index.h"
#include "store/segment_cache/segment_cache.h"
#include "support/run_store_task.h"
#include "temp_dir.h"

namespace vornix_store::segment_cache {
namespace {

namespace fs = std::filesystem;
using vornix_test::run_store_task;
using vornix_test::TempDir;

// A payload paired with its own digest, so the bytes verify against the id wherever the cache
// checks them.
struct Segment {
  BlobId id;
  Bytes bytes;
};

// The id is computed from the bytes, so the same size and fill give the same id, and a different
// fill gives a different segment. Tests vary the fill when they want equal sizes but distinct ids.
Segment segment(std::size_t n, std::uint8_t fill) {
  Bytes b(n, fill);
  return {digest(b), b};
}

// A file that cannot be opened yields an empty string rather than an error, because nothing is
// inserted into the string stream.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Missing parent folders are made first and an existing file is replaced. The stream is a
// temporary, so it is closed and the contents are written out before the function returns.
void write_file(const std::string& path, std::string_view contents) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// Mirrors the on-disk layout: the first two characters of the id text name a folder and the other
// 62 name the file. Tests use it to plant, damage or remove objects without going through the
// cache.
std::string object_file(const std::string& dir, const BlobId& id) {
  return dir + "/objects/" + id.text().substr(0, 2) + "/" + id.text().substr(2);
}

// A refused open throws with the cache's own error text, which fails the calling test. Calling it
// and discarding the result is useful too: the cache is dropped at the end of the statement,
// leaving a prepared directory with its lock released. The default memory budget of 0 keeps the
// memory tier out of disk tests.
std::shared_ptr<SegmentCache> open_cache(const std::string& dir, std::uint64_t capacity, std::uint64_t memory = 0) {
  auto c = SegmentCache::open({dir, capacity, memory});
  if (!c) throw std::runtime_error(c.error().to_string());
  return *c;
}

// Returns a copy taken inside with_disk, so it does not follow later changes and has to be fetched
// again after each step that matters. Keys are the id texts, which makes lookups and map
// comparisons simple.
std::map<std::string, Entry> entries_of(SegmentCache& c) {
  return c.with_disk([](DiskTier& d) {
    std::map<std::string, Entry> out;
    for (const auto& [id, e] : d.entries) out[id.text()] = e;
    return out;
  });
}

// Collects the warning events raised while it lives.
struct Events {
  std::vector<CacheEvent> seen;
  Events() {
    // The receiver captures this object's address, so the destructor has to unregister it. A test
    // that declares its Events before the cache also keeps the receiver alive while the cache is
    // being destroyed.
    set_event_receiver([this](const CacheEvent& e) { seen.push_back(e); });
  }
  ~Events() { set_event_receiver({}); }
};

// The two bounds are tested at their edges: a capacity of 0 fails, a memory budget of 101 against
// a capacity of 100 fails, and 100 against 100 passes because the memory tier may equal the total.
TEST(SegmentCacheOpen, ConfigurationBounds) {
  struct Case {
    std::uint64_t capacity, memory;
    const char* error;  // nullptr: accepted
  };
  for (const Case& c : {Case{0, 0, "cache capacity must be non-zero"}, Case{100, 101, "memory cache exceeds total capacity"},
                        Case{100, 100, nullptr}, Case{100, 0, nullptr}}) {
    TempDir t;
    // The path is a child that does not exist yet, so its absence after a refused open shows that
    // nothing was created.
    const std::string dir = t / "cache";
    auto r = SegmentCache::open({dir, c.capacity, c.memory});
    if (c.error) {
      ASSERT_FALSE(r) << c.capacity;
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
      EXPECT_FALSE(fs::exists(dir)) << "the file system is touched only after the bounds are checked";
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(fs::is_directory(dir + "/objects"));
      EXPECT_TRUE(fs::is_directory(dir + "/tmp"));
      EXPECT_TRUE(fs::exists(dir + "/LOCK"));
      // Masking with perms::all leaves only the mode bits. They must be exactly owner read, write
      // and execute, with nothing for group or others.
      EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
}

TEST(SegmentCacheOpen, SecondOpenIsRefusedWhileTheFirstLives) {
  TempDir t;
  {
    auto first = open_cache(t.path(), 1000);
    // Both opens happen in one process, so the ownership lock has to exclude a second cache in the
    // same process as well.
    auto second = SegmentCache::open({t.path(), 1000, 0});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().to_string().starts_with("segment cache directory is already owned: "))
        << second.error().to_string();
  }
  // The inner block has ended and destroyed the first cache, so the same directory can be opened
  // again.
  EXPECT_TRUE(SegmentCache::open({t.path(), 1000, 0})) << "dropping the cache releases the lock";
}

TEST(SegmentCacheOpen, RefusesANonEmptyDirectoryThatIsNotACache) {
  TempDir t;
  write_file(t / "notes.txt", "mine");
  fs::create_directories(t / "tmp");
  // Opening a real cache empties its tmp folder. A file placed there shows whether the directory
  // was judged foreign before that cleaning could start.
  write_file(t / "tmp/draft", "keep me");
  auto r = SegmentCache::open({t.path(), 1000, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(read_text(t / "tmp/draft"), "keep me");
  EXPECT_FALSE(fs::exists(t / "LOCK"));
  EXPECT_FALSE(fs::exists(t / "objects"));
}

// The directory text is refused before any file-system call: a NUL byte would cut every path at
// the NUL (here onto an existing, non-empty directory), and the empty text would root the cache at "/".
TEST(SegmentCacheOpen, RefusesADirectoryTextThatNamesAnotherPlace) {
  TempDir t;
  const std::string other = t / "v";
  write_file(other + "/notes.txt", "mine");
  // The mode is set to 0755 explicitly, whatever the umask, because a successful open leaves its
  // directory at 0700. A path cut at the NUL would therefore show up as a changed mode here.
  fs::permissions(other, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    std::string directory;
    const char* error;
  };
  // The NUL is added through std::string(1, '\0') because a plain literal converted to a string
  // would end at it. One case has text after the NUL and the other ends with it, so both positions
  // are covered.
  const Case cases[] = {
      {"", "segment cache directory is empty"},
      {other + std::string(1, '\0') + "/c", "segment cache directory contains a NUL byte"},
      {other + std::string(1, '\0'), "segment cache directory contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto r = SegmentCache::open({c.directory, 1000, 0});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  }
  EXPECT_EQ(fs::status(other).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1) << "only notes.txt";
}

TEST(SegmentCacheOpen, EmptiesTmpOfRegularFiles) {
  TempDir t;
  // The cache is dropped at once, which leaves the layout in place and frees the lock for the
  // second open below.
  open_cache(t.path(), 1000);
  write_file(t / "tmp/leftover-1", "x");
  fs::create_directories(t / "tmp/sub");
  open_cache(t.path(), 1000);
  EXPECT_FALSE(fs::exists(t / "tmp/leftover-1"));
  // Only regular files are cleared from tmp, so a subfolder stays.
  EXPECT_TRUE(fs::exists(t / "tmp/sub"));
}

// Only the prefix is compared, so the test does not depend on how the rest of the quarantine name
// is formed.
bool has_quarantine(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("index.corrupt-")) return true;
  return false;
}

// Each case puts one object on disk beside a different index file and reopens. The object must be
// kept every time; what varies is whether the index is quarantined and which generation the object
// ends up with.
TEST(SegmentCacheIndex, VariantsOfTheIndexFile) {
  const Segment a = segment(10, 1);
  const std::string id = a.id.text();
  struct Case {
    const char* name;
    std::optional<std::string> index;  // nullopt: no index file
    bool quarantined;
    // Where the index gives no line for the object, it gets the generation after the largest one
    // loaded: 1 when nothing was loaded, or 4 when the only line names another id at generation 3.
    // A 0 here means the generation is not checked.
    std::uint64_t generation;  // of a afterwards
  };
  // The first is 2^64 - 1, the largest value a 64-bit unsigned integer holds. The second is one
  // more and cannot be represented, so it has to be rejected instead of wrapping to 0.
  const std::string max = "18446744073709551615", over = "18446744073709551616";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, 1},
      {"empty", "", false, 1},
      {"plain", id + " 10 7\n", false, 7},
      {"crlf, runs of blanks, plus sign, no final LF", "  " + id + "\t 10  +7 \r", false, 7},
      {"upper-case id names another id", "AB" + id.substr(2) + " 10 3\n", false, 4},
      {"later line wins", id + " 10 7\n" + id + " 10 4\n", false, 4},
      {"largest generation", id + " 10 " + max + "\n", false, 0},
      {"empty line", id + " 10 7\n\n", true, 1},
      {"fourth field", id + " 10 7 1\n", true, 1},
      {"63-character id", id.substr(1) + " 10 7\n", true, 1},
      {"size of 2^64", id + " " + over + " 7\n", true, 1},
      {"not UTF-8", id + " 10 7\n\xff\n", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // This first open only builds the layout. It must be closed again before the object and index
    // are planted, because a live cache would hold the lock and keep its own view of the
    // directory.
    open_cache(t.path(), 1000);
    write_file(object_file(t.path(), a.id), std::string(a.bytes.begin(), a.bytes.end()));
    if (c.index) {
      write_file(t / "index", *c.index);
    } else {
      fs::remove(t / "index");
    }
    auto cache = open_cache(t.path(), 1000);
    // Quarantine is for text that breaks the format. A missing or empty index, odd blanks and
    // repeated ids are all accepted without it.
    EXPECT_EQ(has_quarantine(t.path()), c.quarantined);
    auto entries = entries_of(*cache);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[id].size, 10u);
    // At the largest generation there is no higher number to give out, so that case requires only
    // that the object is still held with the right size and accounting.
    if (c.generation != 0) {
      EXPECT_EQ(entries[id].generation, c.generation);
    }
    // The object is charged 10 bytes of data plus a fixed 96, giving 106. A duplicate line or a
    // line without a file must not add to that.
    EXPECT_EQ(cache->metrics()->disk_used_bytes, 106u);
    EXPECT_EQ(cache->metrics()->disk_entry_count, 1u);
  }
}

TEST(SegmentCacheIndex, OrphansMisnamedFilesAndGenerations) {
  TempDir t;
  const Segment a = segment(1, 1), b = segment(2, 2), c = segment(3, 3), d = segment(4, 4);
  open_cache(t.path(), 10000);
  // The planted contents have the right lengths but do not hash to their ids. The objects are
  // expected among the entries all the same, so opening goes by file name and leaves digest checks
  // to reads.
  write_file(object_file(t.path(), a.id), "a");
  write_file(object_file(t.path(), b.id), "bb");
  write_file(object_file(t.path(), c.id), "ccc");
  // a and b are indexed; d is indexed but has no file; c is unindexed.
  write_file(t / "index", a.id.text() + " 1 5\n" + b.id.text() + " 2 9\n" + d.id.text() + " 4 12\n");
  const std::string x = c.id.text();
  // Each path breaks the layout in one way: a name that is too short, a folder of three
  // characters, and a valid name with a suffix. They must be deleted, while a file directly under
  // objects is not touched.
  const std::string misnamed[] = {
      t / "objects/ab/short",
      t / ("objects/" + x.substr(0, 3) + "/" + x.substr(3)),  // 64 hex characters, but a 3-character folder
      t / ("objects/" + x.substr(0, 2) + "/" + x.substr(2) + ".tmp"),
  };
  for (const auto& p : misnamed) write_file(p, "zz");
  write_file(t / "objects/loose", "left alone");
  // d's 12 is the largest loaded generation, so c's fresh one follows it although d is dropped.
  auto cache = open_cache(t.path(), 10000);
  for (const auto& p : misnamed) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(t / "objects/loose"));
  auto entries = entries_of(*cache);
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries.contains(d.id.text()));
  EXPECT_EQ(entries[a.id.text()].generation, 5u);
  EXPECT_EQ(entries[b.id.text()].generation, 9u);
  EXPECT_EQ(entries[c.id.text()].generation, 13u);
  // The rewritten index is read while the cache is still open, so the line for the vanished object
  // must be gone without waiting for a close.
  EXPECT_EQ(read_text(t / "index").find(d.id.text()), std::string::npos);
}

TEST(SegmentCacheIndex, NewObjectsFollowTheLargestGeneration) {
  TempDir t;
  const Segment a = segment(1, 1), b = segment(2, 2), c = segment(3, 3), d = segment(4, 4);
  open_cache(t.path(), 10000);
  // All four files exist but only two will be indexed, leaving two orphans that need generations
  // above 9.
  for (const Segment* s : {&a, &b, &c, &d}) write_file(object_file(t.path(), s->id), std::string(s->bytes.begin(), s->bytes.end()));
  write_file(t / "index", a.id.text() + " 1 5\n" + b.id.text() + " 2 9\n");
  auto cache = open_cache(t.path(), 10000);
  auto entries = entries_of(*cache);
  // A set is compared because the order in which the two orphans are found is not fixed: either
  // may get 10 and the other 11, but they may not share a number.
  std::set<std::uint64_t> fresh = {entries[c.id.text()].generation, entries[d.id.text()].generation};
  EXPECT_EQ(fresh, (std::set<std::uint64_t>{10, 11}));
}

TEST(SegmentCacheIndex, LinesEndInLineFeedsInIdOrder) {
  TempDir t;
  auto cache = open_cache(t.path(), 100000);
  std::vector<std::string> ids;
  // Eight segments of 5 bytes cost 8 * 101 = 808, far below the capacity, so none is evicted and
  // every id must appear in the index.
  for (std::uint8_t i = 0; i < 8; ++i) {
    auto s = segment(5, i);
    cache->disk_admit(s.id, s.bytes);
    ids.push_back(s.id.text());
  }
  // Ids are digests, so admission order says nothing about their order. Sorting the expected list
  // is what makes the comparison below test the order of the lines.
  std::sort(ids.begin(), ids.end());
  // Index writes happen on a separate thread, so the file may lag behind the entries until it is
  // flushed.
  cache->flush_index();
  const std::string text = read_text(t / "index");
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> seen;
  while (std::getline(in, line)) seen.push_back(line.substr(0, 64));
  EXPECT_EQ(seen, ids);
  // getline accepts a last line without a terminator, so the line feeds are counted separately:
  // eight lines need eight of them.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  EXPECT_EQ(text.back(), '\n');
}

TEST(SegmentCacheAdmit, CostIsSizePlus96) {
  TempDir t;
  auto cache = open_cache(t.path(), 1000);
  // With 96 added, the costs are 196, 1000 and 1001 against a capacity of 1000: one that fits
  // easily, one that fills the cache exactly, and one that can never fit.
  const Segment small = segment(100, 1), exact = segment(904, 2), over = segment(905, 3);
  cache->disk_admit(small.id, small.bytes);
  EXPECT_EQ(cache->metrics()->disk_used_bytes, 196u);
  // An object larger than the whole cache is turned away before any eviction, since emptying the
  // cache would not make room for it. The small object and the used total therefore stay as they
  // were.
  cache->disk_admit(over.id, over.bytes);
  EXPECT_EQ(cache->metrics()->admissions_rejected, 1u);
  EXPECT_EQ(cache->metrics()->admissions, 1u);
  EXPECT_EQ(cache->metrics()->evictions, 0u);
  EXPECT_EQ(cache->metrics()->disk_used_bytes, 196u);
  // This one needs all 1000, so the small object must go. The evicted byte count goes up by its
  // data size of 100, not by its cost of 196.
  cache->disk_admit(exact.id, exact.bytes);
  EXPECT_EQ(cache->metrics()->admissions, 2u);
  EXPECT_EQ(cache->metrics()->evictions, 1u);
  EXPECT_EQ(cache->metrics()->evicted_bytes, 100u);
  EXPECT_EQ(cache->metrics()->disk_used_bytes, 1000u);
  EXPECT_FALSE(fs::exists(object_file(t.path(), small.id)));
  EXPECT_EQ(fs::status(object_file(t.path(), exact.id)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SegmentCacheAdmit, RefreshOnlyGivesANewGeneration) {
  TempDir t;
  // Each 10-byte segment costs 106, so 250 holds two (212) but not three (318). Several tests use
  // this capacity so that a third admission forces exactly one eviction.
  auto cache = open_cache(t.path(), 250);
  const Segment a = segment(10, 1), b = segment(10, 2);
  cache->disk_admit(a.id, a.bytes);
  cache->disk_admit(b.id, b.bytes);
  const auto before = fs::last_write_time(object_file(t.path(), a.id));
  cache->disk_admit(a.id, a.bytes);
  auto e = entries_of(*cache);
  // The admissions handed out 1 to a and 2 to b, and admitting a again moves it to 3. That leaves
  // b with the lowest generation, which is what eviction looks for.
  EXPECT_EQ(e[a.id.text()].generation, 3u);
  EXPECT_EQ(cache->metrics()->evictions, 0u);
  // A refresh counts as an admission even though no object file is written; the unchanged
  // modification time below shows that the file was left alone.
  EXPECT_EQ(cache->metrics()->admissions, 3u);
  EXPECT_EQ(fs::last_write_time(object_file(t.path(), a.id)), before);
  // b is now the oldest, so room for c evicts b, not a.
  const Segment c = segment(10, 3);
  cache->disk_admit(c.id, c.bytes);
  e = entries_of(*cache);
  EXPECT_TRUE(e.contains(a.id.text()));
  EXPECT_FALSE(e.contains(b.id.text()));
}

TEST(SegmentCacheAdmit, ReadersProtectTheirObjects) {
  TempDir t;
  // Declared before the cache, so it is destroyed after it and the receiver stays valid for as
  // long as the cache exists.
  Events events;
  auto cache = open_cache(t.path(), 250);
  const Segment a = segment(10, 1), b = segment(10, 2), c = segment(10, 3);
  cache->disk_admit(a.id, a.bytes);
  cache->disk_admit(b.id, b.bytes);
  // The reader count is set by hand to stand for a read in progress, which avoids having to hold a
  // real one open.
  cache->with_disk([&](DiskTier& d) { d.readers[a.id] = 1; return 0; });
  cache->disk_admit(c.id, c.bytes);
  auto e = entries_of(*cache);
  EXPECT_TRUE(e.contains(a.id.text())) << "the oldest object is being read";
  EXPECT_FALSE(e.contains(b.id.text()));
  // Now both held objects, a and c, are protected. The next admission needs 318 of 250 and has no
  // victim left.
  cache->with_disk([&](DiskTier& d) { d.readers[c.id] = 1; return 0; });
  const Segment x = segment(10, 9);
  cache->disk_admit(x.id, x.bytes);
  // Failing to find room is counted and reported as a warning event, and the new segment is simply
  // not kept. The caller gets no error.
  EXPECT_EQ(cache->metrics()->admission_failures, 1u);
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].target, "vornix_store::segment_cache");
  EXPECT_EQ(events.seen[0].message, "segment cache could not make admission space");
  EXPECT_EQ(events.seen[0].error, "all cache eviction candidates are being read");
  EXPECT_EQ(events.seen[0].segment_id, x.id.text());
  EXPECT_FALSE(entries_of(*cache).contains(x.id.text()));
}

TEST(SegmentCacheAdmit, AVictimFileDeletedBehindTheCacheDoesNotWedgeEviction) {
  TempDir t;
  auto cache = open_cache(t.path(), 250);
  const Segment a = segment(10, 1), b = segment(10, 2), c = segment(10, 3), d = segment(10, 4);
  cache->disk_admit(a.id, a.bytes);
  cache->disk_admit(b.id, b.bytes);
  // The file of the next victim disappears while its entry remains. If eviction treated the
  // missing file as a failure and kept the entry, it would choose the same victim every time and
  // no later admission could succeed.
  fs::remove(object_file(t.path(), a.id));
  cache->disk_admit(c.id, c.bytes);
  cache->disk_admit(d.id, d.bytes);
  // Admitting c drops a, whose file is already gone, and admitting d drops b, so both find room.
  EXPECT_EQ(cache->metrics()->admission_failures, 0u);
  EXPECT_EQ(cache->metrics()->admissions, 4u);
  auto e = entries_of(*cache);
  EXPECT_TRUE(e.contains(c.id.text()));
  EXPECT_TRUE(e.contains(d.id.text()));
}

// Each case admits a 64-byte object, damages its file directly and reads it back. The altered case
// keeps the length and changes only the first byte, so it can be caught by the digest but not by a
// size check.
TEST(SegmentCacheDisk, VerifiedReadsAndCorruptObjectsDiscarded) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"intact", [](const std::string&) {}, true},
      {"truncated", [](const std::string& p) { fs::resize_file(p, 5); }, false},
      {"altered", [](const std::string& p) { std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).put('x'); }, false},
      {"removed", [](const std::string& p) { fs::remove(p); }, false},
      {"lengthened", [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << 'x'; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto cache = open_cache(t.path(), 10000);
    const Segment a = segment(64, 7);
    cache->disk_admit(a.id, a.bytes);
    c.damage(object_file(t.path(), a.id));
    auto got = run_store_task(cache->disk_get(a.id));
    const auto& m = *cache->metrics();
    if (c.hit) {
      ASSERT_TRUE(got);
      EXPECT_EQ(**got, a.bytes);
      EXPECT_EQ(m.disk_hits, 1u);
      EXPECT_EQ(m.disk_hit_bytes, 64u);
      // A verified read counts as a use: admission gave generation 1 and the read moves it to 2.
      EXPECT_EQ(entries_of(*cache)[a.id.text()].generation, 2u);
    } else {
      EXPECT_FALSE(got);
      // A damaged object is counted both as a discard and as a miss, so the caller can go on to
      // load it from elsewhere. Its entry, its charged bytes, its file and its index line all have
      // to go together.
      EXPECT_EQ(m.corrupt_discards, 1u);
      EXPECT_EQ(m.disk_misses, 1u);
      EXPECT_EQ(m.disk_entry_count, 0u);
      EXPECT_EQ(m.disk_used_bytes, 0u);
      cache->flush_index();
      EXPECT_EQ(read_text(t / "index"), "");
      EXPECT_FALSE(fs::exists(object_file(t.path(), a.id)));
    }
    // The reader count taken for the read must be given back on the failure paths as well, or the
    // id would stay protected from eviction.
    EXPECT_TRUE(cache->with_disk([](DiskTier& d) { return d.readers.empty(); }));
  }
}

// The index is written on a thread of its own; once flushed it must equal the entries, whatever
// mix of admissions, refreshes, evictions, verified reads and discards came before, from one
// thread or from several at once.
TEST(SegmentCacheIndex, FlushedIndexEqualsTheEntries) {
  TempDir t;
  std::vector<Segment> pool;
  // Sizes run from 200 to 496 bytes, and the distinct fill values make 48 different ids.
  for (int k = 0; k < 48; ++k) pool.push_back(segment(200 + 37 * static_cast<std::size_t>(k % 9), static_cast<std::uint8_t>(k)));
  // The capacity is 9920, while the whole pool would cost 20979 with the 96 per object. Only part
  // of it fits, so the steps below keep causing evictions.
  auto cache = open_cache(t.path(), 20 * (400 + 96));
  // Compares size and generation for each id in both directions, so a stale extra line fails just
  // as a missing one does. The ASSERT inside returns from the lambda only, not from the test.
  const auto expect_index_matches = [&] {
    cache->flush_index();
    auto parsed = parse_index(read_text(t / "index"));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> on_disk;
    for (const auto& [id, sg] : *parsed) on_disk[id.text()] = sg;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> held;
    for (const auto& [id, e] : entries_of(*cache)) held[id] = {e.size, e.generation};
    EXPECT_EQ(on_disk, held);
  };
  // The fixed seed gives the same sequence of steps on each run, so a failing step can be
  // reproduced.
  std::mt19937 rng(5);
  for (int step = 0; step < 300; ++step) {
    const Segment& s = pool[rng() % pool.size()];
    // Half of the steps admit, a quarter read, and a quarter cut the object to one byte before
    // reading it, which forces a discard if it is held.
    switch (rng() % 4) {
      case 0:
      case 1: cache->disk_admit(s.id, s.bytes); break;
      case 2: (void)run_store_task(cache->disk_get(s.id)); break;
      default:
        if (fs::exists(object_file(t.path(), s.id))) fs::resize_file(object_file(t.path(), s.id), 1);
        (void)run_store_task(cache->disk_get(s.id));
    }
    if (step % 25 == 0) expect_index_matches();
  }
  expect_index_matches();
  std::vector<std::thread> admitting;
  for (unsigned w = 0; w < 4; ++w) {
    // The worker number is captured by value because the loop variable changes while the threads
    // run. The pool size of 48 is a multiple of 4, so worker 1 visits 1, 5, ... 45 and then wraps
    // to 1 again. Each worker keeps to its own 12 segments and admits them four times, so threads
    // compete for space and the index but not for the same id.
    admitting.emplace_back([&, w] {
      for (std::size_t k = w; k < 4 * pool.size(); k += 4) cache->disk_admit(pool[k % pool.size()].id, pool[k % pool.size()].bytes);
    });
  }
  // All workers must be done before the comparison, since flushing and copying the entries are
  // separate steps and an admission between them would make the two differ.
  for (auto& th : admitting) th.join();
  EXPECT_EQ(cache->metrics()->admission_failures, 0u);
  expect_index_matches();
}

TEST(SegmentCacheDisk, MissWithoutEntry) {
  TempDir t;
  auto cache = open_cache(t.path(), 1000);
  // An id the cache has never held is a plain miss. It must not be counted as a corrupt discard,
  // because no object was there to damage.
  EXPECT_FALSE(run_store_task(cache->disk_get(segment(3, 3).id)));
  EXPECT_EQ(cache->metrics()->disk_misses, 1u);
  EXPECT_EQ(cache->metrics()->corrupt_discards, 0u);
}

TEST(SegmentCacheDisk, GenerationsSurviveAReopen) {
  TempDir t;
  const Segment a = segment(10, 1), b = segment(10, 2);
  {
    auto cache = open_cache(t.path(), 10000);
    cache->disk_admit(a.id, a.bytes);
    cache->disk_admit(b.id, b.bytes);
    // The read changes only the generation, so this covers recency changes being saved as well as
    // admissions.
    ASSERT_TRUE(run_store_task(cache->disk_get(a.id)));  // a read bumps a to 3, written at drop
  }
  auto cache = open_cache(t.path(), 10000);
  auto e = entries_of(*cache);
  EXPECT_EQ(e[a.id.text()].generation, 3u);
  EXPECT_EQ(e[b.id.text()].generation, 2u);
  // The used total is rebuilt on opening from the two entries: 2 * (10 + 96) = 212.
  EXPECT_EQ(cache->metrics()->disk_used_bytes, 212u);
}

TEST(SegmentCacheMemory, BudgetCases) {
  TempDir t;
  const Segment a = segment(40, 1), b = segment(40, 2), c = segment(40, 3), big = segment(100, 4), huge = segment(101, 5);
  auto buf = [](const Segment& s) { return std::make_shared<const Bytes>(s.bytes); };
  {
    auto off = open_cache(t / "off", 1000, 0);
    // With a budget of 0 the insert is accepted and ignored, and the lookup after it is an
    // ordinary miss.
    off->memory_insert(a.id, buf(a));
    EXPECT_FALSE(off->memory_get(a.id));
    EXPECT_EQ(off->metrics()->memory_misses, 1u);
    EXPECT_EQ(off->metrics()->memory_entry_count, 0u);
  }
  auto cache = open_cache(t / "on", 1000, 100);
  // The reference is taken before any operation and read throughout the test, so it has to show
  // the live counters and not a snapshot.
  const auto& m = *cache->metrics();
  cache->memory_insert(a.id, buf(a));
  cache->memory_insert(b.id, buf(b));
  cache->memory_insert(a.id, buf(a));  // re-insert: a is now the most recent, bytes counted once
  // The memory tier charges only the data bytes, without the 96 that disk entries carry, so two
  // segments of 40 use 80 of the 100.
  EXPECT_EQ(m.memory_used_bytes, 80u);
  EXPECT_EQ(m.memory_entry_count, 2u);
  cache->memory_insert(c.id, buf(c));  // evicts b, the least recent
  EXPECT_FALSE(cache->memory_get(b.id));
  EXPECT_TRUE(cache->memory_get(a.id));  // a becomes the most recent, so c goes next
  cache->memory_insert(b.id, buf(b));
  EXPECT_FALSE(cache->memory_get(c.id));
  EXPECT_TRUE(cache->memory_get(a.id));
  // Only the two successful lookups of a have hit so far, 40 bytes each. Misses add nothing.
  EXPECT_EQ(m.memory_hit_bytes, 80u);
  // At 100 bytes this fills the budget exactly and is allowed, but everything else must leave to
  // make room.
  cache->memory_insert(big.id, buf(big));
  EXPECT_TRUE(cache->memory_get(big.id));
  EXPECT_EQ(m.memory_entry_count, 1u);
  EXPECT_EQ(m.memory_used_bytes, 100u);
  // One byte over the whole budget: the segment is not kept, and it must not push out the one
  // already there.
  cache->memory_insert(huge.id, buf(huge));
  EXPECT_FALSE(cache->memory_get(huge.id));
  EXPECT_TRUE(cache->memory_get(big.id));
}

// A reader that counts its calls and yields once before answering, so concurrent requests overlap.
struct FakeReader : SegmentReader {
  std::function<StoreResult<std::optional<Bytes>>(const BlobId&)> answer;
  int calls = 0;
  // How long each call sleeps, by call number; 2 ms past the end of the list.
  std::vector<std::chrono::milliseconds> delays;
  vornix_runtime::Task<StoreResult<std::optional<Bytes>>> read_segment(const BlobId& id) override {
    // The delay is picked by the number of earlier calls, so a test can make the first read slow
    // and leave the following ones quick.
    auto delay = calls < static_cast<int>(delays.size()) ? delays[calls] : std::chrono::milliseconds(2);
    // Counted before the suspension, so a test can tell that a read has begun while it is still
    // sleeping.
    ++calls;
    // The parameter is a reference and the coroutine suspends below, so the id is copied into the
    // coroutine frame to remain valid when the answer is built.
    BlobId copy = id;
    co_await vornix_runtime::sleep(delay);
    co_return answer(copy);
  }
};

// Runs `n` concurrent get_or_load calls on one thread and returns their results.
std::vector<StoreResult<std::optional<Buffer>>> load_concurrently(SegmentCache& cache, const BlobId& id,
                                                                 SegmentReader& reader, int n) {
  asio::io_context ctx;
  // Sized before any task starts, because each task holds a reference to its own slot and a
  // growing vector would move them. The optional lets a slot stay empty until its request ends.
  std::vector<std::optional<StoreResult<std::optional<Buffer>>>> results(n);
  for (int i = 0; i < n; ++i) {
    // The lambda captures nothing and receives everything as parameters. Captures would live in
    // the closure, which is destroyed at the end of each loop pass while its coroutine is still
    // waiting; parameters are kept in the coroutine frame.
    auto task = [](SegmentCache& c, BlobId id, SegmentReader& r,
                   std::optional<StoreResult<std::optional<Buffer>>>& out) -> vornix_runtime::Task<void> {
      auto got = co_await c.get_or_load(id, r);
      out.emplace(std::move(got));
    };
    asio::co_spawn(ctx, task(cache, id, reader, results[i]), asio::detached);
  }
  ctx.run();
  std::vector<StoreResult<std::optional<Buffer>>> out;
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

TEST(SegmentCacheLoad, TenConcurrentRequestsMakeOneRead) {
  TempDir t;
  auto cache = open_cache(t.path(), 100000, 10000);
  const Segment a = segment(50, 1);
  FakeReader reader;
  reader.answer = [&](const BlobId&) { return StoreResult<std::optional<Bytes>>(a.bytes); };
  auto results = load_concurrently(*cache, a.id, reader, 10);
  EXPECT_EQ(reader.calls, 1);
  for (auto& r : results) {
    ASSERT_TRUE(r && *r);
    // Comparing addresses shows that the waiters got the loader's buffer and not equal copies of
    // it.
    EXPECT_EQ((**r).get(), (*results[0])->get()) << "one shared buffer";
    EXPECT_EQ(***r, a.bytes);
  }
  const auto& m = *cache->metrics();
  EXPECT_EQ(m.coalesced_loads, 9u);
  EXPECT_EQ(m.loads, 1u);
  // Bytes are counted for each request served, 10 * 50 = 500, although storage was read once and
  // the segment was admitted once.
  EXPECT_EQ(m.loaded_bytes, 500u);
  EXPECT_EQ(m.admissions, 1u);
  EXPECT_TRUE(cache->memory_get(a.id));
}

// The three kinds of outcome are handled differently: an error is not passed on to the waiters, an
// absent segment is, and bytes that do not match the id are an error that leaves nothing cached.
TEST(SegmentCacheLoad, FailuresRetryAndAbsenceIsShared) {
  TempDir t;
  const Segment a = segment(50, 1);
  {
    auto cache = open_cache(t / "fail", 100000, 10000);
    FakeReader reader;
    reader.answer = [](const BlobId&) { return StoreResult<std::optional<Bytes>>(std::unexpected(io_other("down"))); };
    auto results = load_concurrently(*cache, a.id, reader, 4);
    EXPECT_EQ(reader.calls, 4) << "each waiter asks storage again, in turn";
    for (auto& r : results) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), io_other("down").to_string());
    }
    EXPECT_EQ(cache->metrics()->load_failures, 4u);
  }
  {
    auto cache = open_cache(t / "absent", 100000, 10000);
    FakeReader reader;
    reader.answer = [](const BlobId&) { return StoreResult<std::optional<Bytes>>(std::nullopt); };
    auto results = load_concurrently(*cache, a.id, reader, 4);
    EXPECT_EQ(reader.calls, 1);
    for (auto& r : results) {
      // Absence is a successful result holding an empty optional, so the outer check passes and
      // the inner one is false.
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    }
    EXPECT_EQ(cache->metrics()->load_absent, 1u);
  }
  {
    auto cache = open_cache(t / "mismatch", 100000, 10000);
    FakeReader reader;
    // These three bytes do not hash to the requested id. Neither tier may keep them, or a later
    // lookup would hand out wrong data.
    reader.answer = [](const BlobId&) { return StoreResult<std::optional<Bytes>>(Bytes{1, 2, 3}); };
    auto results = load_concurrently(*cache, a.id, reader, 1);
    ASSERT_FALSE(results[0]);
    ASSERT_TRUE(results[0].error().is<StoreError::DigestMismatch>());
    EXPECT_FALSE(cache->memory_get(a.id));
    EXPECT_FALSE(run_store_task(cache->disk_get(a.id)));
  }
}

TEST(SegmentCacheLoad, DiskEvictionRemovesFromMemoryAndZeroBudgetStillWorks) {
  TempDir t;
  {
    // The memory budget of 200 could hold all three 10-byte segments. So when a is missing from
    // memory, the cause is its eviction from disk and not pressure in the memory tier.
    auto cache = open_cache(t / "evict", 250, 200);
    const Segment a = segment(10, 1), b = segment(10, 2), c = segment(10, 3);
    FakeReader reader;
    reader.answer = [&](const BlobId& id) {
      for (const Segment* s : {&a, &b, &c})
        if (s->id == id) return StoreResult<std::optional<Bytes>>(s->bytes);
      return StoreResult<std::optional<Bytes>>(std::nullopt);
    };
    for (const Segment* s : {&a, &b, &c}) ASSERT_TRUE(run_store_task(cache->get_or_load(s->id, reader)));
    EXPECT_FALSE(cache->memory_get(a.id)) << "a left the disk tier, so it left memory too";
    EXPECT_EQ(cache->metrics()->evictions, 1u);
  }
  {
    auto cache = open_cache(t / "zero", 10000, 0);
    const Segment a = segment(10, 1);
    FakeReader reader;
    reader.answer = [&](const BlobId&) { return StoreResult<std::optional<Bytes>>(a.bytes); };
    ASSERT_TRUE(run_store_task(cache->get_or_load(a.id, reader)));
    // Without a memory tier the second request is answered from disk, which is why the reader is
    // still at one call and there is one disk hit.
    auto again = run_store_task(cache->get_or_load(a.id, reader));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(***again, a.bytes);
    EXPECT_EQ(reader.calls, 1);
    EXPECT_EQ(cache->metrics()->disk_hits, 1u);
  }
}

TEST(SegmentCacheLoad, ACancelledLoaderLetsTheNextWaiterLoad) {
  TempDir t;
  auto cache = open_cache(t.path(), 100000, 10000);
  const Segment a = segment(50, 1);
  FakeReader reader;
  reader.answer = [&](const BlobId&) { return StoreResult<std::optional<Bytes>>(a.bytes); };
  // Only the first call gets the long delay. The waiter's own read falls past the end of the list
  // and takes 2 ms.
  reader.delays = {std::chrono::seconds(30)};  // the loader reads until it is abandoned
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::optional<StoreResult<std::optional<Buffer>>> joined;
  auto task = [](SegmentCache& c, BlobId id, SegmentReader& r,
                 std::optional<StoreResult<std::optional<Buffer>>>* out) -> vornix_runtime::Task<void> {
    auto got = co_await c.get_or_load(id, r);
    if (out) out->emplace(std::move(got));
  };
  // The first request has the cancellation slot bound to it, so the signal reaches it alone and
  // leaves the second request running.
  asio::co_spawn(ctx, task(*cache, a.id, reader, nullptr), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(ctx, task(*cache, a.id, reader, &joined), asio::detached);
  // The loader is abandoned once it is in the reader and the waiter has joined its flight (their
  // disk lookups run on other threads, so no fixed number of turns guarantees either).
  std::function<void()> cancel_when_both_wait = [&] {
    // Posting itself again gives the other coroutines a turn between checks. It captures itself by
    // reference, so the function object has to outlive the run below.
    if (reader.calls == 0 || cache->metrics()->coalesced_loads == 0) return asio::post(ctx, cancel_when_both_wait);
    cancel.emit(asio::cancellation_type::all);
  };
  asio::post(ctx, cancel_when_both_wait);
  ctx.run();
  EXPECT_EQ(reader.calls, 2) << "the waiter loads after the abandoned loader";
  ASSERT_TRUE(joined && *joined && **joined);
  EXPECT_EQ(****joined, a.bytes);
  // The abandoned read is not counted as a load, and the waiter stays counted as coalesced
  // although it ended up reading for itself.
  EXPECT_EQ(cache->metrics()->loads, 1u);
  EXPECT_EQ(cache->metrics()->coalesced_loads, 1u);
}

TEST(SegmentCacheLoad, ACancelledWaiterLeavesNothingBehind) {
  TempDir t;
  auto cache = open_cache(t.path(), 100000, 10000);
  const Segment a = segment(50, 1);
  FakeReader reader;
  // An error is used because it is not shared, so each waiter has to take its turn at the gate. A
  // success would release them all without showing whether the turn was passed on.
  reader.answer = [](const BlobId&) { return StoreResult<std::optional<Bytes>>(std::unexpected(io_other("down"))); };
  reader.delays = {std::chrono::milliseconds(300)};  // time for both others to join the flight
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::optional<StoreResult<std::optional<Buffer>>> loader, cancelled, waiter;
  auto task = [](SegmentCache& c, BlobId id, SegmentReader& r,
                 std::optional<StoreResult<std::optional<Buffer>>>& out) -> vornix_runtime::Task<void> {
    out.emplace(co_await c.get_or_load(id, r));
  };
  asio::co_spawn(ctx, task(*cache, a.id, reader, loader), asio::detached);
  asio::co_spawn(ctx, task(*cache, a.id, reader, cancelled), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(ctx, task(*cache, a.id, reader, waiter), asio::detached);
  // All three have started (two queue on the loader's gate) when the first in the queue goes.
  std::function<void()> cancel_when_queued = [&] {
    if (reader.calls == 0 || cache->metrics()->coalesced_loads < 2) return asio::post(ctx, cancel_when_queued);
    cancel.emit(asio::cancellation_type::all);
  };
  asio::post(ctx, cancel_when_queued);
  ctx.run_for(std::chrono::seconds(10));  // bounded: a permit kept by the cancelled waiter would hang the last one
  ASSERT_TRUE(loader && waiter) << "the waiter behind the cancelled one was served";
  // The cancelled request never got past its co_await, so nothing was stored. The other two hold
  // results, and the checks below look inside them for the error.
  EXPECT_FALSE(cancelled);
  EXPECT_FALSE(*loader);
  EXPECT_FALSE(*waiter);
  EXPECT_EQ(reader.calls, 2) << "the loader, then the remaining waiter in turn";
  EXPECT_EQ(cache->metrics()->coalesced_loads, 2u);
  // Nobody holds the flight any more, so a new request starts its own instead of joining it.
  EXPECT_FALSE(run_store_task(cache->get_or_load(a.id, reader)));
  // The count did not rise, so this request led a new flight. A leftover flight would have made it
  // join and raised the count to 3.
  EXPECT_EQ(cache->metrics()->coalesced_loads, 2u);
  EXPECT_EQ(reader.calls, 3);
}

TEST(SegmentCacheLoad, ALoadThatLandedWhileThisRequestMissedIsNotRepeated) {
  TempDir t;
  auto cache = open_cache(t.path(), 100000, 10000);
  const Segment a = segment(50, 1);
  // The entry has to exist first, so that the request goes to disk for it before it considers
  // storage.
  cache->disk_admit(a.id, a.bytes);
  // The request's disk read blocks on a pipe in place of the object, then finds it damaged.
  const std::string path = object_file(t.path(), a.id);
  fs::remove(path);
  // Opening a pipe for reading blocks until a writer opens it, which holds the request inside its
  // disk read for as long as the test needs.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  FakeReader reader;
  reader.answer = [&](const BlobId&) { return StoreResult<std::optional<Bytes>>(a.bytes); };
  auto request = vornix_runtime::spawn(cache->get_or_load(a.id, reader));
  int writer = -1;
  for (int i = 0; i < 5000 && writer < 0; ++i) {
    // A non-blocking open for writing fails while no reader has the pipe open, so success proves
    // that the disk read has started. The loop allows about five seconds for that.
    writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(writer, 0) << "the disk read never started";
  // Meanwhile another request's load ends: it leaves the segment in memory and its flight is gone.
  cache->memory_insert(a.id, std::make_shared<const Bytes>(a.bytes));
  ::close(writer);
  // Closing the writer ended the read with no data, so the object was discarded as corrupt. The
  // segment had to be in memory before that close: the request then finds it by looking in memory
  // again before it turns to storage.
  auto got = request.wait();
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ(****got, a.bytes);
  EXPECT_EQ(reader.calls, 0) << "storage was asked again for a segment already loaded";
  EXPECT_EQ(cache->metrics()->corrupt_discards, 1u);
}

TEST(SegmentCacheDisk, AnAbandonedReadGivesBackItsProtection) {
  TempDir t;
  auto cache = open_cache(t.path(), 250);
  const Segment a = segment(10, 1), b = segment(10, 2), c = segment(10, 3);
  cache->disk_admit(a.id, a.bytes);
  cache->disk_admit(b.id, b.bytes);
  // The object becomes a pipe, so its read blocks on the pool until this test writes or closes it.
  const std::string path = object_file(t.path(), a.id);
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  FakeReader reader;
  reader.answer = [&](const BlobId&) { return StoreResult<std::optional<Bytes>>(a.bytes); };
  auto request = vornix_runtime::spawn(cache->get_or_load(a.id, reader));
  // A writer can open the pipe without blocking only once the read has opened it.
  int writer = -1;
  for (int i = 0; i < 5000 && writer < 0; ++i) {
    writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(writer, 0) << "the disk read never started";
  // Confirms that the read holds one protection before the cancel, so that the empty map
  // afterwards means it was given back. Checking with contains avoids adding an entry, which
  // operator[] would do.
  EXPECT_EQ(cache->with_disk([&](DiskTier& d) { return d.readers.contains(a.id) ? d.readers.at(a.id) : 0; }), 1u);
  request.cancel();
  // The request must end as cancelled even though the pool thread is still blocked on the pipe,
  // since the writer is still open at this point.
  auto ended = request.wait();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_cancelled());
  EXPECT_TRUE(cache->with_disk([](DiskTier& d) { return d.readers.empty(); }));
  EXPECT_TRUE(entries_of(*cache).contains(a.id.text())) << "an abandoned read changes nothing else";
  EXPECT_EQ(cache->metrics()->corrupt_discards, 0u);
  EXPECT_EQ(reader.calls, 0);
  // Unprotected again, the oldest object is the victim of the next admission.
  cache->disk_admit(c.id, c.bytes);
  // The admission needs 318 of 250, so one object has to go, and a has the lowest generation. Had
  // its protection leaked, b would have been evicted instead.
  EXPECT_FALSE(entries_of(*cache).contains(a.id.text()));
  EXPECT_EQ(cache->metrics()->admission_failures, 0u);
  ::close(writer);  // the read left running on the pool ends unobserved
}

}  // namespace
}  // namespace vornix_store::segment_cache
