/*
 * Pins down which texts and byte strings become key identities and secret keys, how a secret key
 * prints and moves, and how the test keyring answers. The keyring test is one running story on a
 * single ring: keys are added first, then served, refused and failed. Its call counts add up over
 * all the steps before them, so inserting or reordering a request changes the expected numbers.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "crypt/key_id.h"
#include "crypt/keyring.h"
#include "crypt/secret_key.h"
#include "support/run_task.h"
#include "support/test_keyring.h"

namespace vornix_crypt {
namespace {

using vornix_test::run_task;
using vornix_test::TestKeyring;

TEST(KeyId, KeepsTextExactlyAndRefusesEmpty) {
  // Trimming, case folding or an ASCII-only rule would each break one of these texts.
  for (std::string text : {" ", "a b", "File:/x", "ÄÖ"}) {
    auto id = KeyId::make(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(id->to_string(), text);
  }
  auto empty = KeyId::make("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "key identity must not be empty");
}

TEST(SecretKey, OnlyExactly32Bytes) {
  // 31 and 33 sit directly beside the accepted length; 16 is a valid AES key length but still
  // refused.
  for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
    auto k = SecretKey::from_bytes(std::vector<std::uint8_t>(n, 1));
    ASSERT_FALSE(k.has_value()) << n;
    EXPECT_EQ(k.error().to_string(), "secret key must be exactly 32 bytes");
  }
  auto k = SecretKey::from_bytes(std::vector<std::uint8_t>(32, 0xAB));
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->bytes()[31], 0xAB);
}

// The bytes show up in no printed form: neither as raw characters nor as hex or decimal numbers.
TEST(SecretKey, NeverPrinted) {
  const auto raw = vornix_test::key_bytes(0x41);  // 'A', 'B', ...: printable on purpose
  const SecretKey key(raw);
  std::ostringstream streamed;
  streamed << key;
  // The test framework's printer counts as a third route, since it dumps the raw bytes of a type
  // it finds no printer for.
  const std::string forms[] = {key.debug(), streamed.str(), testing::PrintToString(key)};
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(form, "SecretKey(<redacted>)");
  }
}

TEST(SecretKey, MovedFromKeyIsWiped) {
  SecretKey a(vornix_test::key_bytes(1));
  SecretKey b(std::move(a));
  // The source started with 1 in its first byte, so a move that merely copied would fail here.
  for (std::uint8_t byte : a.bytes()) EXPECT_EQ(byte, 0);  // NOLINT: reading the moved-from key
  EXPECT_EQ(b.bytes()[0], 1);
}

TEST(TestKeyring, ServesCountsRefusesAndFails) {
  TestKeyring ring;
  ring.add("orders", 1, vornix_test::key_bytes(10));
  ring.add("orders", 2, vornix_test::key_bytes(20));
  ring.add("kek", 7, vornix_test::key_bytes(70));
  const KeyId orders = *KeyId::make("orders");
  const KeyId kek = *KeyId::make("kek");

  auto k = run_task(ring.class_key(orders, 2));
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->bytes()[0], 20);
  EXPECT_EQ(run_task(ring.class_key(orders, 3)).error(), KeyError(KeyError::NoMaterialForEpoch{"orders", 3}));
  // Epochs 1 and 2 both exist; a first byte of 20 shows that epoch 2 is the current one.
  EXPECT_EQ(run_task(ring.current_key(orders))->bytes()[0], 20);
  EXPECT_EQ(run_task(ring.current_key(*KeyId::make("none"))).error(),
            KeyError(KeyError::NoCurrentEpoch{"none"}));
  // The failed request for epoch 3 counts too, while the two current_key requests do not.
  EXPECT_EQ(ring.class_key_calls(), 2);

  const SecretKey storage = vornix_test::test_key(99);
  // The wrapping key has to match the bytes added for kek at epoch 7, or the unwrap below fails
  // authentication.
  const auto wrapped = TestKeyring::wrap(vornix_test::test_key(70), storage);
  auto unwrapped = run_task(ring.unwrap_storage_key(kek, 7, wrapped));
  ASSERT_TRUE(unwrapped.has_value());
  EXPECT_EQ(unwrapped->bytes()[0], 99);
  EXPECT_EQ(run_task(ring.unwrap_storage_key(kek, 7, {1, 2, 3})).error(),
            KeyError(KeyError::Crypt{CryptError::authentication_failed()}));
  // A wrapped 16-byte key is not a storage key.
  auto short_key = *seal_deterministic(vornix_test::test_key(70), {}, std::vector<std::uint8_t>(16, 1));
  EXPECT_EQ(run_task(ring.unwrap_storage_key(kek, 7, short_key)).error(), KeyError(KeyError::WrappedKeyNot256{}));
  EXPECT_EQ(ring.unwrap_calls(), 3);

  // The same request for epoch 2 succeeded above, so only the refusal can make it fail.
  ring.refuse("orders");
  EXPECT_FALSE(run_task(ring.class_key(orders, 2)).has_value());
  ring.fail_with(KeyError::Unreadable{"kek", "disk on fire"});
  EXPECT_EQ(run_task(ring.unwrap_storage_key(kek, 7, wrapped)).error().to_string(),
            "key kek could not be read: disk on fire");
  // Two class_key, two current_key and three unwrap requests, then the refused one and the failed
  // one: 2 + 2 + 3 + 1 + 1 = 9.
  EXPECT_EQ(ring.calls(), 9);
}

}  // namespace
}  // namespace vornix_crypt
