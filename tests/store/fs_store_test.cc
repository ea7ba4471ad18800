// What the file-system store adds to the shared contract: its directory layout, root-name rules,
// digest checks on read, and what its listings skip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// Writes past the store, so a test can plant contents or names the store itself would not produce.
// The stream is a temporary, flushed and closed when the statement ends, so the file is complete
// on return.
void write_file(const std::string& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// A set, because directory order is unspecified. Comparing the whole set also catches a file that
// should not be there.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Every test gets its own store in the subdirectory `s`, which leaves room beside it in `dir` for
// other paths. `store` is declared after `dir`, so it is released first.
class FsStoreTest : public testing::Test {
 protected:
  void SetUp() override { store = *FsStore::open(dir / "s"); }

  std::string blobs() const { return dir / "s/blobs"; }
  std::string roots_dir() const { return dir / "s/roots"; }
  // Expects the root to be absent, so it can only create: a second call for a name that still
  // exists conflicts. Success and failure both come back as text, which lets the table in
  // RootNames compare one string.
  std::string cas(std::string_view name, std::string_view value) {
    auto data = bytes_of(value);
    auto r = run_store_task(store->cas_root(name, std::nullopt, data));
    return r ? "ok" : r.error().to_string();
  }

  TempDir dir;
  std::shared_ptr<FsStore> store;
};

TEST_F(FsStoreTest, OpenCreatesTheLayoutAndReopensUnchanged) {
  EXPECT_EQ(names_in(dir / "s"), (std::set<std::string>{"blobs", "roots"}));
  auto id = *run_store_task(store->put(bytes_of("x")));
  // A second handle on the same directory while the first is still open: a blob put through one is
  // read through the other.
  auto again = FsStore::open(dir / "s");
  ASSERT_TRUE(again);
  EXPECT_EQ(*run_store_task((*again)->get(id)), bytes_of("x"));

  auto nested = FsStore::open(dir / "a/b/c");
  ASSERT_TRUE(nested);
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c/roots"));
}

TEST_F(FsStoreTest, OpenFailures) {
  write_file(dir / "file", "");
  auto on_file = FsStore::open(dir / "file");
  ASSERT_FALSE(on_file);
  // The system's own message and number (20 is ENOTDIR) are part of the expected text.
  EXPECT_EQ(on_file.error().to_string(), "store I/O failed: Not a directory (os error 20)");

  // Cut at the NUL, the path would name the store at `dir/ok`.
  auto with_nul = FsStore::open(dir / std::string("ok\0/elsewhere", 13));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().to_string(), "store I/O failed: path contains a NUL byte");
  // This refusal carries no os error number, so a caller has to recognise it by its kind.
  EXPECT_EQ(with_nul.error().get_if<StoreError::Io>()->error.kind, IoErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(dir / "ok"));
}

TEST_F(FsStoreTest, ReadsCheckTheDigest) {
  // The digest is computed without a put, so the file planted next holds the right name and the
  // wrong bytes.
  auto id = digest(bytes_of("right"));
  write_file(blobs() + "/" + id.text(), "wrong");
  // put and put_if_absent find the file and leave it alone, wrong contents and all.
  EXPECT_EQ(*run_store_task(store->put(bytes_of("right"))), id);
  EXPECT_EQ(*run_store_task(store->put_if_absent(bytes_of("right"))), id);
  auto got = run_store_task(store->get(id));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "blob content did not match digest " + id.text());
  // Neither the two puts nor the failed get may have repaired or removed the file.
  std::ifstream in(blobs() + "/" + id.text());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "wrong");
}

TEST_F(FsStoreTest, UpperCaseIdNamesAnotherFile) {
  auto id = *run_store_task(store->put(bytes_of("case")));
  std::string upper = id.text();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // from_hex accepts upper-case digits and keeps their case. The id's text is the file name, so
  // the same digest in capitals finds nothing, and that is an absent blob, not an error.
  auto upper_id = *BlobId::from_hex(upper);
  EXPECT_EQ(*run_store_task(store->get(upper_id)), std::nullopt);
  EXPECT_EQ(*run_store_task(store->contains(upper_id)), false);
}

TEST_F(FsStoreTest, DirectoryInPlaceOfABlob) {
  auto id = digest(bytes_of("dir"));
  // contains answers false for anything but a file, while get reports the failed read (21 is
  // EISDIR) and does not pass the blob off as absent.
  fs::create_directory(blobs() + "/" + id.text());
  EXPECT_EQ(*run_store_task(store->contains(id)), false);
  auto got = run_store_task(store->get(id));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "store I/O failed: Is a directory (os error 21)");
}

TEST_F(FsStoreTest, ListSkipsWhatIsNotABlobFile) {
  auto id = *run_store_task(store->put(bytes_of("kept")));
  // Capitals are hex digits too, so this name counts as an id. The contents do not hash to it,
  // which shows that listing goes by name and file type and leaves the digest check to get.
  const std::string by_hand(64, 'C');
  write_file(blobs() + "/" + by_hand, "placed by hand");
  // From here each entry fails for one reason: a suffix after 64 digits, a name that is no id, 63
  // digits in place of 64, a directory, and a symbolic link, even though it points at a real blob.
  write_file(blobs() + "/" + std::string(64, 'd') + ".tmp", "");
  write_file(blobs() + "/" + std::string(64, 'd') + ".77.0.tmp", "");
  write_file(blobs() + "/notes.txt", "");
  write_file(blobs() + "/" + std::string(63, 'e'), "");
  fs::create_directory(blobs() + "/" + std::string(64, 'f'));
  fs::create_symlink(blobs() + "/" + id.text(), blobs() + "/" + std::string(64, '1'));
  // A multiset, so an id listed twice fails the comparison; a set would hide it.
  std::multiset<std::string> listed;
  auto listing = *run_store_task(store->list());
  while (auto item = run_store_task(listing.next())) listed.insert((*item)->text());
  EXPECT_EQ(listed, (std::multiset<std::string>{id.text(), by_hand}));
}

TEST_F(FsStoreTest, ListOfMissingDirectoryFailsAtOnce) {
  fs::remove_all(blobs());
  // The error has to come from list itself, not from the first call of next, so a caller never
  // holds a listing that could not start.
  auto listing = run_store_task(store->list());
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().to_string(), "store I/O failed: No such file or directory (os error 2)");
}

TEST_F(FsStoreTest, ListingOutlivesTheStoreAndItsConsumerMayStop) {
  for (int i = 0; i < 200; ++i) run_store_task(store->put(bytes_of(std::to_string(i))));
  auto listing = *run_store_task(store->list());
  // Released before the first next, so the listing has to keep alive whatever it still needs.
  store.reset();
  auto first = run_store_task(listing.next());
  ASSERT_TRUE(first && *first);
  // Dropping the listing with the channel full stops the walk at its next send.
}

TEST_F(FsStoreTest, PutLeavesOnlyTheBlobFile) {
  auto id = *run_store_task(store->put(bytes_of("alone")));
  EXPECT_EQ(names_in(blobs()), std::set<std::string>{id.text()});
}

TEST_F(FsStoreTest, ModifiedAt) {
  auto id = *run_store_task(store->put(bytes_of("t")));
  auto at = *run_store_task(store->modified_at(id));
  ASSERT_TRUE(at);
  // The wide margin allows for clock differences yet still catches a wrong epoch or unit. The
  // difference may have either sign, hence abs.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *at), std::chrono::minutes(5));
  EXPECT_EQ(*run_store_task(store->modified_at(digest(bytes_of("absent")))), std::nullopt);
}

// Runs each name through cas, get and delete, in that order, so an accepted root exists when it is
// read and deleted. All three must refuse a bad name with the same text.
TEST_F(FsStoreTest, RootNames) {
  struct Case {
    std::string name;
    std::string outcome;
  };
  // Only the whole names `.` and `..` are refused, so `..a` passes. The reserved extensions match
  // in either case and must match fully: `x.LOCK` fails, `x.locks` passes. `.lock` passes because
  // a leading dot starts no extension. The message escapes the name, so one backslash shows as
  // two. A NUL gets a path error, not a name error.
  const std::vector<Case> cases = {
      {"", "invalid root name \"\""},
      {".", "invalid root name \".\""},
      {"..", "invalid root name \"..\""},
      {"a/b", "invalid root name \"a/b\""},
      {"a\\b", "invalid root name \"a\\\\b\""},
      {"/etc", "invalid root name \"/etc\""},
      // Their lock or temporary file would be another root's file.
      {"x.lock", "invalid root name \"x.lock\""},
      {"x.tmp", "invalid root name \"x.tmp\""},
      {"x.LOCK", "invalid root name \"x.LOCK\""},
      {"db:x.Tmp", "invalid root name \"db:x.Tmp\""},
      {std::string("a\0b", 3), "store I/O failed: path contains a NUL byte"},
      {"..a", "ok"},
      {"a..b", "ok"},
      {".x", "ok"},
      {".lock", "ok"},
      {"x.locks", "ok"},
      {"db:sales", "ok"},
      {"spaces and \xC3\xA9", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cas(c.name, "v"), c.outcome) << c.name;
    auto get = run_store_task(store->get_root(c.name));
    auto del = run_store_task(store->delete_root(c.name));
    if (c.outcome == "ok") {
      EXPECT_TRUE(get && del) << c.name;
    } else {
      ASSERT_FALSE(get) << c.name;
      ASSERT_FALSE(del) << c.name;
      EXPECT_EQ(get.error().to_string(), c.outcome);
      EXPECT_EQ(del.error().to_string(), c.outcome);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(FsStoreTest, CasCreatesTheRootAndItsLockFile) {
  ASSERT_EQ(cas("db:sales", "1"), "ok");
  EXPECT_EQ(names_in(roots_dir()), (std::set<std::string>{"db:sales", "db:sales.lock"}));
  // The lock is named after the stem, so `db:sales.old` shares `db:sales.lock` with `db:sales` and
  // no second lock file appears.
  ASSERT_EQ(cas("db:sales.old", "2"), "ok");
  EXPECT_EQ(names_in(roots_dir()), (std::set<std::string>{"db:sales", "db:sales.lock", "db:sales.old"}));
  // Deleting an absent root succeeds, but it still takes the lock, and the lock file stays behind.
  ASSERT_TRUE(run_store_task(store->delete_root("absent")));
  EXPECT_TRUE(fs::exists(roots_dir() + "/absent.lock"));
}

TEST_F(FsStoreTest, ListRootsSkipsLockAndTemporaryFiles) {
  // Created out of order, while the expected list is sorted. `meta:a` is there for the prefix to
  // filter out.
  for (std::string name : {"db:x", "db:x.old", "db:b", "meta:a", "db:a"}) ASSERT_EQ(cas(name, "v"), "ok");
  for (std::string name : {"db:x.tmp", "db:x.LOCK", "db:y.Tmp"}) write_file(roots_dir() + "/" + name, "");
  fs::create_directory(roots_dir() + "/db:dir");
  fs::create_symlink(roots_dir() + "/db:a", roots_dir() + "/db:link");
  // The byte 0xFF cannot occur in UTF-8, and a name that is not UTF-8 is left out of the list
  // without failing it.
  write_file(roots_dir() + "/db:\xff", "");
  EXPECT_EQ(*run_store_task(store->list_roots("db:")), (std::vector<std::string>{"db:a", "db:b", "db:x", "db:x.old"}));
  fs::remove_all(roots_dir());
  auto gone = run_store_task(store->list_roots(""));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "store I/O failed: No such file or directory (os error 2)");
}

TEST_F(FsStoreTest, RootReadFailures) {
  fs::create_directory(roots_dir() + "/db:dir");
  auto got = run_store_task(store->get_root("db:dir"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "store I/O failed: Is a directory (os error 21)");
  // A directory under the root's name is not taken for an absent root, even though cas passes no
  // expected value.
  EXPECT_EQ(cas("db:dir", "v"), "store I/O failed: Is a directory (os error 21)");
}

// An inherited lock descriptor would keep a root locked after its owner let go.
TEST_F(FsStoreTest, DescriptorsAreCloseOnExec) {
  // Held to the end of the test: the lock's descriptor must be open while the loop looks for it.
  auto lock = store->root_lock("db:x");
  ASSERT_TRUE(lock);
  // The links in /proc/self/fd show resolved paths, so the name compared with them must be free of
  // symbolic links too.
  std::string lock_file = fs::canonical(roots_dir() + "/db:x.lock").string();
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (ec || target.string() != lock_file) continue;
    int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++found;
  }
  // Without this count the test would pass having checked no descriptor at all.
  EXPECT_EQ(found, 1);
}

// The name splits at its last dot, unless that dot comes first: `..a` gives `.` and `a`, but `.x`
// is all stem. `x.` has an empty extension, which differs from having none.
TEST(FsFiles, StemAndExtension) {
  struct Case {
    std::string name, stem;
    std::optional<std::string> ext;
  };
  const std::vector<Case> cases = {
      {"db:sales", "db:sales", std::nullopt}, {"db:sales.old", "db:sales", "old"},
      {".x", ".x", std::nullopt},            {"..a", ".", "a"},
      {"a..b", "a.", "b"},                   {"x.", "x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs_files::stem(c.name), c.stem) << c.name;
    auto ext = fs_files::extension(c.name);
    EXPECT_EQ(ext ? std::optional<std::string>(*ext) : std::nullopt, c.ext) << c.name;
  }
  // An empty directory adds no leading slash, and a trailing slash is not doubled.
  EXPECT_EQ(fs_files::join("", "blobs"), "blobs");
  EXPECT_EQ(fs_files::join("r/", "blobs"), "r/blobs");
}

}  // namespace
}  // namespace vornix_store
