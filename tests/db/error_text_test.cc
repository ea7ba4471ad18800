// Every display text of the key, cipher, seal-plaintext and protection errors, and proof that no
// text produced on a path that holds a key shows its bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/seal_plaintext.h"
#include "crypt/blob.h"
#include "crypt/crypt_error.h"
#include "crypt/key_error.h"
#include "db/hydrator.h"
#include "db/protect_error.h"
#include "protect_fixture.h"
#include "support/run_task.h"

namespace vornix_db::protect {
namespace {

using namespace vornix_test;
using vornix_core::DecodeError;
using vornix_core::SealPlaintextError;
using vornix_crypt::CryptError;
using vornix_crypt::KeyError;

// Texts are compared in full, so any change of wording, punctuation or number format has to be
// made here as well. The cases with a payload use telling values: the largest 32-bit epoch and
// 64-bit keyword id would come out negative or cut short if printed through a narrower or signed
// type.
TEST(ErrorText, EveryDisplay) {
  // The text is produced while the table is being built, so each row holds a finished string and
  // error types with no common base fit in one table. Errors that wrap another, such as a cipher
  // error inside a key error, have rows of their own because some pass the inner text on unchanged
  // and others put a prefix before it.
  struct Case {
    std::string shown;
    const char* expected;
  } cases[] = {
      {CryptError::key_length().to_string(), "secret key must be exactly 32 bytes"},
      {CryptError{CryptError::Kind::RandomnessUnavailable}.to_string(), "cryptographic randomness is unavailable"},
      {CryptError::invalid_blob_header().to_string(), "invalid encrypted blob header"},
      {CryptError{CryptError::Kind::InvalidLogRecordHeader}.to_string(), "invalid encrypted log record header"},
      {CryptError::unsupported_algorithm(200).to_string(), "unsupported encrypted blob algorithm 200"},
      {CryptError::length_mismatch().to_string(), "encrypted blob length does not match its header"},
      {CryptError::encryption_failed().to_string(), "encryption failed"},
      {CryptError::authentication_failed().to_string(), "authentication failed"},
      {CryptError::plaintext_too_large().to_string(), "plaintext is too large to encrypt"},

      {KeyError(KeyError::EmptyIdentity{}).to_string(), "key identity must not be empty"},
      {KeyError(KeyError::NoMaterialForEpoch{"orders key", 4294967295u}).to_string(),
       "key orders key has no material for epoch 4294967295"},
      {KeyError(KeyError::NoCurrentEpoch{"k"}).to_string(), "key k has no current epoch"},
      {KeyError(KeyError::WrappedKeyNot256{}).to_string(), "wrapped key did not contain a 256-bit key"},
      {KeyError(KeyError::UnresolvableSource{"vault:x"}).to_string(),
       "key vault:x names a key source this build cannot resolve; file: and env: are always available"},
      {KeyError(KeyError::Unreadable{"file:/k", "No such file"}).to_string(),
       "key file:/k could not be read: No such file"},
      {KeyError(KeyError::BadMaterial{"env:K"}).to_string(),
       "key env:K does not hold 32 bytes of key material (raw or 64 hex characters)"},
      {KeyError(KeyError::WrappedEpochMismatch{3, 5}).to_string(), "wrapped key uses epoch 3, expected 5"},
      {KeyError(KeyError::Crypt{CryptError::authentication_failed()}).to_string(), "authentication failed"},

      {SealPlaintextError(SealPlaintextError::Nested{}).to_string(), "sealed values cannot nest"},
      {SealPlaintextError(SealPlaintextError::UnresolvedKeyword{18446744073709551615u}).to_string(),
       "unresolvable keyword id 18446744073709551615"},
      {SealPlaintextError(SealPlaintextError::Malformed{DecodeError::truncated()}).to_string(),
       "malformed seal plaintext: truncated sortable value"},
      {SealPlaintextError(SealPlaintextError::TypeMismatch{ValueType::Long, ValueType::Str}).to_string(),
       "seal plaintext holds a Str where the header declares Long"},

      {ProtectError(ProtectError::NotProtected{EntityId(72)}).to_string(), "attribute 72 is not protected"},
      {ProtectError(ProtectError::ClassNotInstalled{EntityId(9)}).to_string(), "protection class 9 is not installed"},
      {ProtectError(ProtectError::NoKey{EntityId(9), 2}).to_string(), "no key for protection class 9 at epoch 2"},
      {ProtectError(ProtectError::NotAuthenticated{EntityId(9), 2}).to_string(),
       "sealed value for class 9 epoch 2 did not authenticate"},
      {ProtectError(ProtectError::EntityScope{EntityId(9)}).to_string(),
       "protection class 9 uses :db.protect.scope/entity, which this build cannot seal"},
      {ProtectError(ProtectError::SealPlaintext{SealPlaintextError::Nested{}}).to_string(),
       "seal plaintext: sealed values cannot nest"},
      {ProtectError(ProtectError::WrongType{EntityId(72), ValueType::Instant}).to_string(),
       "attribute 72 holds Instant values; this one is not"},
      {ProtectError(ProtectError::NeverSealedUnder{EntityId(72), EntityId(9)}).to_string(),
       "attribute 72 was never sealed under class 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.shown, c.expected);
}

// Texts from failures that happen while a key is held: neither its bytes nor their hex appear.
TEST(ErrorText, NoKeyMaterialOnKeyBearingPaths) {
  const auto raw = key_bytes('Q');  // printable on purpose: 'Q', 'R', 'S', ...
  // Eight bytes are enough to recognise the key, since a text that prints it from the start
  // contains them, and a chance match is very unlikely.
  const std::string raw_text(raw.begin(), raw.begin() + 8);
  std::string hex_text;
  for (int i = 0; i < 8; ++i) {
    // The high half of the byte comes first, then the low half, in lowercase: 'Q' is 0x51 and
    // gives "51".
    hex_text += "0123456789abcdef"[raw[i] >> 4];
    hex_text += "0123456789abcdef"[raw[i] & 0xF];
  }

  KeyMap keys;
  // The same bytes serve as class key here and as key-encryption key below, so one pair of search
  // strings covers every path.
  keys[{kC1, 2}] = std::make_shared<const vornix_crypt::SecretKey>(raw);
  vornix_core::KeywordInterner interner;
  Schema schema = protect_schema();
  // Sealing has to succeed, as the result is dereferenced at once; it gives the opening calls a
  // real sealed value to fail on.
  const Value sealed = *seal_value(schema, keys, kSecret, Value::make_str("x"), interner);
  Schema renamed = schema;
  // Changed after sealing and only in this copy. The right key is still found for the class, so
  // opening fails while the key is in use and not for lack of one.
  renamed.classes[kC1].key_id = "other";

  TestKeyring ring;
  // Only epoch 1 is added, which makes the later request for epoch 2 fail on a ring that does hold
  // a key.
  ring.add("kek", 1, raw);
  const auto kek = *vornix_crypt::KeyId::make("kek");

  // Apart from one, these calls must fail, because their error is read without a check. They cover
  // opening and hydrating under the renamed class, sealing a Long where a Str belongs, decrypting
  // bytes that are no blob, unwrapping three stray bytes and asking for an absent epoch. The
  // exception unwraps successfully and takes the debug text of the key itself, the likeliest place
  // for its bytes to show.
  std::vector<std::string> texts = {
      open_value(renamed, keys, kSecret, *sealed.get_if<vornix_core::Sealed>(), interner).error().to_string(),
      Hydrator(keys).hydrate(renamed, interner, kSecret, EntityId(1), sealed).error().to_string(),
      seal_value(schema, keys, kSecret, Value::make_long(1), interner).error().to_string(),
      vornix_crypt::decrypt_blob(vornix_crypt::SecretKey(raw), std::vector<std::uint8_t>(60, 0)).error().to_string(),
      run_task(ring.unwrap_storage_key(kek, 1, {1, 2, 3})).error().to_string(),
      run_task(ring.unwrap_storage_key(kek, 1, TestKeyring::wrap(vornix_crypt::SecretKey(raw),
                                                                  vornix_crypt::SecretKey(raw))))
          ->debug(),
      run_task(ring.class_key(kek, 2)).error().to_string(),
  };
  for (const std::string& t : texts) {
    // Names the offending text if a search below finds something, since the list has no labels.
    SCOPED_TRACE(t);
    // Both forms are searched in every text, because a byte dump and a hex dump would each escape
    // the other search.
    EXPECT_EQ(t.find(raw_text), std::string::npos);
    EXPECT_EQ(t.find(hex_text), std::string::npos);
  }
}

}  // namespace
}  // namespace vornix_db::protect
