/*
 * Pins down the text form of the key manifest: which texts decode, to which values, and the exact
 * message for those refused. Texts run header, key-encryption key name, storage-key count and
 * lines, class-key count and lines. Tables of cases go through outcome(), which folds success and
 * failure into one string, while tests that look at values call decode() directly. The unwrap
 * tests also write their manifests as text, with hex() for the wrapped bytes, then run the decoded
 * manifest against a test keyring.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/key_manifest.h"
#include "support/run_task.h"
#include "support/test_keyring.h"

namespace vornix_store::key_manifest {
namespace {

// Pointer and length are passed together, so the decoder sees exactly the string's bytes and needs
// no terminator.
StoreResult<KeyManifest> decode(const std::string& text) {
  return KeyManifest::decode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The decoded manifest is dropped, so a case expecting "ok" proves acceptance and nothing about
// the values.
std::string outcome(const std::string& text) {
  auto m = decode(text);
  return m ? "ok" : m.error().to_string();
}

// A valid storage-key line without its newline, so cases can append to it: epoch 1, KEK epoch 0,
// algorithm, state, timestamp -5, basis 10, 3 live objects, wrapped bytes 00 FF.
const std::string kActive = "1 0 aes-256 active -5 10 3 00ff";

TEST(KeyManifest, DecodesEveryField) {
  // One text gathers the lenient forms: a CRLF line end, a plus sign, an empty wrapped key, hex in
  // mixed case, a key name with spaces, and no newline after the last line.
  auto m = decode(std::string("vornix-keys-v1\r\nkek main\n2\n1 0 aes-256 retired +7 8 0 \n") +
                  "2 4 aes-256 active -9223372036854775808 8 18446744073709551615 ABcd\n2\n5 1 class key  a\n" +
                  "9 4294967295 k");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->kek_id.to_string(), "kek main");
  ASSERT_EQ(m->storage_keys.size(), 2u);
  const auto& a = m->storage_keys[0];
  EXPECT_EQ(a.epoch, 1u);
  EXPECT_EQ(a.kek_epoch, 0u);
  EXPECT_EQ(a.state, StorageKeyState::Retired);
  EXPECT_EQ(a.timestamp, 7);
  EXPECT_EQ(a.basis, 8u);
  // The space after the live-object count 0 makes an eighth field that is present but empty;
  // without that space the line would be truncated, as a case in Errors shows.
  EXPECT_TRUE(a.wrapped.empty());
  const auto& b = m->storage_keys[1];
  EXPECT_EQ(b.kek_epoch, 4u);
  EXPECT_EQ(b.timestamp, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(b.live_objects, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(b.wrapped, (std::vector<std::uint8_t>{0xAB, 0xCD}));
  ASSERT_EQ(m->class_keys.size(), 2u);
  EXPECT_EQ(m->class_keys[0].class_id, vornix_core::EntityId(5));
  // The key name is the whole rest of the line after the second field, so its double space
  // survives.
  EXPECT_EQ(m->class_keys[0].key_id.to_string(), "class key  a");
  EXPECT_EQ(m->class_keys[1].epoch, 4294967295u);
}

TEST(KeyManifest, HeaderVersions) {
  EXPECT_EQ(outcome("vornix-keys-v1\nk\n0\n0\n"), "ok");
  // Versions up to 1 are accepted, 0 included, and the number may carry a plus sign.
  EXPECT_EQ(outcome("vornix-keys-v0\nk\n0\n0"), "ok");
  EXPECT_EQ(outcome("vornix-keys-v+1\nk\n0\n0"), "ok");
  // 2 still parses as a version and gets its own message, whereas 4294967296 does not fit and
  // counts as a missing header in Errors.
  EXPECT_EQ(outcome("vornix-keys-v2\nk\n0\n0\n"), "key manifest format 2 is newer than supported format 1");
  auto empty = decode("vornix-keys-v1\nk\n0\n0\n");
  ASSERT_TRUE(empty);
  // With no storage keys at all, the lack of an active epoch is no error; a list of only retiring
  // keys is refused in Validation.
  EXPECT_TRUE(empty->storage_keys.empty() && empty->class_keys.empty());
}

TEST(KeyManifest, Errors) {
  const std::string head = "vornix-keys-v1\nk\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // Fields are split at single spaces, so a doubled space yields an empty field: "1  aes-256"
  // fails on the KEK epoch instead of skipping ahead, and a space after the wrapped key is already
  // one field too many. One newline may end the text, but a second is trailing content. Numeric
  // fields fail just past their range, at 4294967296 for the class epoch and 18446744073709551616
  // for the live-object count.
  const std::vector<Case> cases = {
      {"\xff", "invalid key manifest: manifest is not UTF-8"},
      {"", "invalid key manifest: missing manifest header"},
      {"vornix-keys-v", "invalid key manifest: missing manifest header"},
      {"vornix-keys-", "invalid key manifest: missing manifest header"},
      {"vornix-keys-v1 \nk\n0\n0", "invalid key manifest: missing manifest header"},
      {"vornix-keys-v4294967296\nk\n0\n0", "invalid key manifest: missing manifest header"},
      {"vornix-keys-v1", "invalid key manifest: missing key-encryption key"},
      {"vornix-keys-v1\n\n0\n0", "storage key unavailable: key identity must not be empty"},
      {head, "invalid key manifest: missing entry count"},
      {head + "-1\n0", "invalid key manifest: missing entry count"},
      {head + "0\n", "invalid key manifest: missing entry count"},
      {head + "0\n0\n\n", "invalid key manifest: trailing content after the class entries"},
      {head + "0\n0\nx", "invalid key manifest: trailing content after the class entries"},
      {head + "1\n" + kActive + " extra\n0", "invalid key manifest: trailing storage-key field"},
      {head + "1\n" + kActive + " \n0", "invalid key manifest: trailing storage-key field"},
      {head + "1\n1 0 aes-256 active -5 10 3\n0", "invalid key manifest: truncated storage key"},
      {head + "1\n", "invalid key manifest: truncated storage key"},
      {head + "1\nx 0 aes-256 active -5 10 3 00\n0", "invalid key manifest: invalid storage-key epoch"},
      {head + "1\n1  aes-256 active -5 10 3 00\n0", "invalid key manifest: invalid KEK epoch"},
      {head + "1\n1 0 AES-256 active -5 10 3 00\n0", "unsupported storage encryption algorithm \"AES-256\""},
      {head + "1\n1 0 aes-256 Active -5 10 3 00\n0", "invalid key manifest: invalid storage-key state"},
      {head + "1\n1 0 aes-256 active 5.0 10 3 00\n0", "invalid key manifest: invalid storage-key timestamp"},
      {head + "1\n1 0 aes-256 active 5 -10 3 00\n0", "invalid key manifest: invalid storage-key basis"},
      {head + "1\n1 0 aes-256 active 5 10 18446744073709551616 00\n0",
       "invalid key manifest: invalid live-object count"},
      {head + "1\n1 0 aes-256 active 5 10 3 abc\n0", "invalid key manifest: wrapped key is not hex"},
      {head + "1\n1 0 aes-256 active 5 10 3 0g\n0", "invalid key manifest: wrapped key is not hex"},
      // The class count line is read as the second storage-key line; its second field is missing.
      {head + "2\n" + kActive + "\n0", "invalid key manifest: truncated storage key"},
      {head + "0\n1\n5 1", "invalid key manifest: truncated class key"},
      {head + "0\n2\n5 1 k", "invalid key manifest: truncated class key"},
      {head + "0\n1\n-5 1 k", "invalid key manifest: invalid class id"},
      {head + "0\n1\n5 4294967296 k", "invalid key manifest: invalid class epoch"},
      {head + "0\n1\n5 1 ", "storage key unavailable: key identity must not be empty"},
      // A count far beyond the lines present fails on the lines, without sizing anything by it.
      {head + "18446744073709551615\n" + kActive, "invalid key manifest: truncated storage key"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.error) << c.text;
}

TEST(KeyManifest, Validation) {
  const std::string head = "vornix-keys-v1\nk\n";
  // Only the three values that the rules compare vary; key(1, "retired", 5) gives "1 0 aes-256
  // retired 0 5 0 00" and its newline.
  auto key = [](int epoch, std::string state, int basis) {
    return std::to_string(epoch) + " 0 aes-256 " + state + " 0 " + std::to_string(basis) + " 0 00\n";
  };
  struct Case {
    std::string body;
    std::string outcome;
  };
  // Epochs must rise strictly, while the basis may stay equal but not fall: 5 then 5 passes, 10
  // then 9 does not. A non-empty list needs exactly one active key. Class entries are ordered by
  // class id alone, so 5 twice fails even with epochs 1 and 2, while ids 5 and 6 may share epoch
  // and key name.
  const std::vector<Case> cases = {
      {"2\n" + key(1, "retired", 5) + key(2, "active", 5) + "0\n", "ok"},
      {"2\n" + key(2, "retired", 5) + key(2, "active", 5) + "0\n",
       "invalid key manifest: storage-key epochs are not strictly ascending"},
      {"2\n" + key(1, "retired", 10) + key(2, "active", 9) + "0\n",
       "invalid key manifest: storage-key epochs are not ordered in t"},
      // The first offending pair decides.
      {"3\n" + key(1, "retired", 10) + key(2, "active", 9) + key(2, "retired", 9) + "0\n",
       "invalid key manifest: storage-key epochs are not ordered in t"},
      {"2\n" + key(1, "retiring", 1) + key(2, "retiring", 2) + "0\n", "invalid key manifest: no active storage-key epoch"},
      {"2\n" + key(1, "active", 1) + key(2, "active", 2) + "0\n",
       "invalid key manifest: more than one active storage-key epoch"},
      {"0\n2\n5 1 a\n5 2 b\n", "invalid key manifest: class entries are not strictly ascending"},
      {"0\n2\n6 1 a\n5 2 b\n", "invalid key manifest: class entries are not strictly ascending"},
      {"0\n2\n5 1 a\n6 1 a\n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(head + c.body), c.outcome) << c.body;
}

TEST(KeyManifest, Helpers) {
  EXPECT_EQ(keys_root_name("orders"), "keys:orders");
  EXPECT_EQ(parse_state("active"), StorageKeyState::Active);
  EXPECT_EQ(parse_state("retiring"), StorageKeyState::Retiring);
  EXPECT_EQ(parse_state("retired"), StorageKeyState::Retired);
  EXPECT_EQ(parse_state("RETIRED"), std::nullopt);
  EXPECT_EQ(*unhex(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(*unhex("0aFf"), (std::vector<std::uint8_t>{0x0A, 0xFF}));
  // The length is even, so it is the sign that fails: counts take a plus, as parse_count shows
  // below, but hex digits do not.
  EXPECT_EQ(unhex("+1").error().to_string(), "invalid key manifest: wrapped key is not hex");
  // An absent optional stands for a line that is not there.
  EXPECT_EQ(parse_count(std::nullopt).error().to_string(), "invalid key manifest: missing entry count");
  EXPECT_EQ(*parse_count("+3"), 3u);
  EXPECT_EQ(invalid("x").to_string(), "invalid key manifest: x");
}

// Writes the form unhex() reads back, high half first: 0xAB gives digits[10] and digits[11], "ab".
std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

TEST(KeyManifest, UnwrapsEveryStorageKeyWhateverItsState) {
  auto keyring = std::make_shared<vornix_test::TestKeyring>();
  // Two epochs of one key name hold different material, so a lookup that ignored the KEK epoch on
  // a storage-key line would unwrap one of the two keys with the wrong bytes.
  keyring->add("kek", 3, vornix_test::key_bytes(100));
  keyring->add("kek", 4, vornix_test::key_bytes(200));
  auto wrapped1 = vornix_test::TestKeyring::wrap(vornix_test::test_key(100), vornix_test::test_key(1));
  auto wrapped2 = vornix_test::TestKeyring::wrap(vornix_test::test_key(200), vornix_test::test_key(2));
  auto m = decode("vornix-keys-v1\nkek\n2\n7 3 aes-256 retired 0 1 0 " + hex(wrapped1) + "\n9 4 aes-256 active 0 2 0 " +
                  hex(wrapped2) + "\n0\n");
  ASSERT_TRUE(m) << m.error().to_string();
  auto keys = vornix_test::run_task(m->unwrap_storage_keys(keyring));
  ASSERT_TRUE(keys) << keys.error().to_string();
  ASSERT_EQ(keys->size(), 2u);
  // The result is looked up by storage-key epoch, 7 and 9, not by position or KEK epoch.
  EXPECT_TRUE(std::ranges::equal(keys->at(7).bytes(), vornix_test::key_bytes(1)));
  EXPECT_TRUE(std::ranges::equal(keys->at(9).bytes(), vornix_test::key_bytes(2)));
  EXPECT_EQ(keyring->unwrap_calls(), 2);
}

TEST(KeyManifest, FirstUnwrapFailureEndsTheOperation) {
  auto keyring = std::make_shared<vornix_test::TestKeyring>();
  keyring->add("kek", 3, vornix_test::key_bytes(100));
  auto wrapped = vornix_test::TestKeyring::wrap(vornix_test::test_key(100), vornix_test::test_key(1));
  // Epoch 8 names KEK epoch 5, which the keyring was never given. The manifest itself is valid,
  // with rising epochs and one active key, so the failure can only come from unwrapping.
  auto m = decode("vornix-keys-v1\nkek\n3\n7 3 aes-256 retired 0 1 0 " + hex(wrapped) +
                  "\n8 5 aes-256 active 0 2 0 00\n9 3 aes-256 retired 0 2 0 " + hex(wrapped) + "\n0\n");
  ASSERT_TRUE(m) << m.error().to_string();
  auto keys = vornix_test::run_task(m->unwrap_storage_keys(keyring));
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().to_string(), "storage key unavailable: key kek has no material for epoch 5");
  // Epoch 7 unwraps and epoch 8 fails, which makes two calls; epoch 9 is not tried, though its KEK
  // epoch 3 is available.
  EXPECT_EQ(keyring->unwrap_calls(), 2);
}

}  // namespace
}  // namespace vornix_store::key_manifest
