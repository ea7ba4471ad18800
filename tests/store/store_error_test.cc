/*
 * Pins the exact texts and rules that other code and users see: how each kind of store error is
 * worded, how system error codes map to kinds, which strings are blob ids, and how root names are
 * formed. Most tests walk a table of inputs with expected outcomes. A change to a message or to
 * the accepted ids shows up here as a plain text or flag difference.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "store/blob_id.h"
#include "store/root_names.h"
#include "store/store_error.h"

namespace vornix_store {
namespace {

// The character must be a hex digit, or from_hex gives no id to unwrap.
BlobId id_of(char c) { return *BlobId::from_hex(std::string(64, c)); }

TEST(StoreError, DisplayTexts) {
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    StoreError error;
    std::string text;
  };
  // Byte values print as decimal lists, with None for an absent value and Some([]) for an empty
  // one. Names in quotes are escaped, so a quote or a tab inside them shows as a backslash
  // sequence. IdMismatch takes the expected id first but prints the returned one first. The path
  // byte 0xFF is not valid UTF-8 and becomes the replacement character, bytes EF BF BD.
  const std::vector<Case> cases = {
      {StoreError::Io{IoError::from_errno(ENOENT)}, "store I/O failed: No such file or directory (os error 2)"},
      {StoreError::Io{IoError::custom(IoErrorKind::Other, "truncated segment")}, "store I/O failed: truncated segment"},
      {StoreError::RootConflict{std::nullopt, StoreError::Bytes{1, 2}},
       "root CAS failed: expected None, actual Some([1, 2])"},
      {StoreError::RootConflict{StoreError::Bytes{}, std::nullopt}, "root CAS failed: expected Some([]), actual None"},
      {StoreError::DigestMismatch{id_of('a')}, "blob content did not match digest " + a},
      {StoreError::MissingBlob{id_of('b')}, "reachable blob is missing: " + b},
      {StoreError::KeyEpochUnavailable{4294967295u}, "encrypted blob requires unavailable storage-key epoch 4294967295"},
      {StoreError::IdMismatch{id_of('a'), id_of('b')}, "blob store returned id " + b + ", expected " + a},
      {StoreError::NoStorageKey{"sa\"les", "kek-1"},
       "database \"sa\\\"les\" is encrypted under key kek-1; no storage key is configured"},
      {StoreError::InvalidKeyManifest{"missing entry count"}, "invalid key manifest: missing entry count"},
      {StoreError::KeyManifestTooNew{2, 1}, "key manifest format 2 is newer than supported format 1"},
      {StoreError::UnsupportedAlgorithm{"AES-256"}, "unsupported storage encryption algorithm \"AES-256\""},
      {StoreError::EpochsExhausted{}, "storage key epochs are exhausted"},
      {StoreError::InvalidRootName{"a/b"}, "invalid root name \"a/b\""},
      {StoreError::InvalidRootName{"tab\there"}, "invalid root name \"tab\\there\""},
      {StoreError::BlockingTask{"job was cancelled"}, "store blocking task failed: job was cancelled"},
      {StoreError::BackendUnavailable{"memory"},
       "storage backend \"memory\" is not available; install or load its plugin"},
      {StoreError::InvalidConfig{"filesystem", "missing field `root`"},
       "invalid storage configuration for \"filesystem\": missing field `root`"},
      {StoreError::Backend{"s3", "bucket gone"}, "storage backend \"s3\" failed: bucket gone"},
      {StoreError::TransactorStorageUnreachable{"/srv/x\xff/store"},
       "the transactor's local storage at /srv/x\xEF\xBF\xBD/store is not reachable from this process"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(StoreError, IoErrorKindsFollowTheOsCode) {
  EXPECT_EQ(IoError::from_errno(ENOENT).kind, IoErrorKind::NotFound);
  EXPECT_EQ(IoError::from_errno(EACCES).kind, IoErrorKind::PermissionDenied);
  // A code without a kind of its own falls back to Other, but the text still carries the system's
  // message and number.
  EXPECT_EQ(IoError::from_errno(EISDIR).kind, IoErrorKind::Other);
  EXPECT_EQ(IoError::from_errno(EISDIR).to_string(), "Is a directory (os error 21)");
}

TEST(BlobId, FromHexAcceptsExactly64HexCharacters) {
  const std::string lower(64, 'a');
  struct Case {
    std::string text;
    bool ok;
  };
  // The third case is 22 + 42 = 64 characters and mixes both cases. The g and space cases have the
  // right length and fail on one character. The last non-empty case is 62 letters plus a two-byte
  // character: 64 bytes, so a check of the length alone would let it through.
  const std::vector<Case> cases = {
      {lower, true},
      {std::string(64, 'F'), true},
      {"0123456789abcdefABCDEF" + std::string(42, '0'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {std::string(62, 'a') + "\xC3\xA9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto id = BlobId::from_hex(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      // The id keeps the text as given, without folding it to lower case.
      EXPECT_EQ(id->text(), c.text);
    }
  }
}

// Two spellings of the same hex value are two different ids, so a lookup must use the case the id
// was stored with. The hash has to follow equality here, and equality compares the text.
TEST(BlobId, CaseIsKeptAndDistinguishes) {
  auto upper = BlobId::from_hex(std::string(64, 'A'));
  auto lower = BlobId::from_hex(std::string(64, 'a'));
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(upper->to_string(), std::string(64, 'A'));
  EXPECT_NE(*upper, *lower);
  EXPECT_NE(std::hash<BlobId>{}(*upper), std::hash<BlobId>{}(*lower));
}

// The prefix is put in front and nothing is checked or escaped: an empty name gives the bare
// prefix, and colons or slashes pass through.
TEST(RootNames, AppendTheNameUnchanged) {
  EXPECT_EQ(db_root_name(""), "db:");
  EXPECT_EQ(db_root_name("a:b:c"), "db:a:b:c");
  EXPECT_EQ(meta_root_name("sales"), "meta:sales");
  EXPECT_EQ(meta_root_name("x/y"), "meta:x/y");
}

}  // namespace
}  // namespace vornix_store
