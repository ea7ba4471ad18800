// The key manifest of a database whose blobs are stored encrypted: the key-encryption key, the
// storage keys by epoch (each wrapped under it) and the key identities of the protection classes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "crypt/key_id.h"
#include "crypt/keyring.h"
#include "crypt/secret_key.h"
#include "runtime/task.h"
#include "store/store_error.h"

namespace vornix_store::key_manifest {

// "keys:" and the database name, unchanged.
std::string keys_root_name(std::string_view database);

enum class StorageKeyState : std::uint8_t { Active, Retiring, Retired };

// "active", "retiring" or "retired", exactly.
std::optional<StorageKeyState> parse_state(std::string_view text) noexcept;

struct StorageKey {
  std::uint32_t epoch = 0;
  std::uint32_t kek_epoch = 0;
  StorageKeyState state = StorageKeyState::Active;
  std::int64_t timestamp = 0;
  std::uint64_t basis = 0;
  std::uint64_t live_objects = 0;
  std::vector<std::uint8_t> wrapped;
};

struct ProtectionClassKey {
  vornix_core::EntityId class_id;  // the class entity
  std::uint32_t epoch = 0;
  vornix_crypt::KeyId key_id;
};

struct KeyManifest {
  // The newest format this build reads.
  static constexpr std::uint32_t kSupportedFormat = 1;

  std::uint32_t version = 0;
  vornix_crypt::KeyId kek_id;
  std::vector<StorageKey> storage_keys;        // in line order
  std::vector<ProtectionClassKey> class_keys;  // in line order

  // Reads, then validates; the first problem is the error and nothing partial is returned.
  static StoreResult<KeyManifest> decode(std::span<const std::uint8_t> bytes);
  // Epochs strictly ascending and ascending in basis, classes strictly ascending, and exactly
  // one active storage key when there is any.
  StoreResult<void> validate() const;
  // Every storage key, whatever its state, unwrapped by the keyring under `kek_id` at its
  // kek_epoch; the map is by storage-key epoch. The first KeyError is KeyUnavailable, and the keys
  // obtained so far are dropped (and wiped). REQUIRES: the manifest outlives the task.
  vornix_runtime::Task<StoreResult<std::map<std::uint32_t, vornix_crypt::SecretKey>>> unwrap_storage_keys(
      std::shared_ptr<vornix_crypt::Keyring> keyring) const;
};

// A count line: "missing entry count" when absent or not an unsigned 64-bit decimal.
StoreResult<std::uint64_t> parse_count(std::optional<std::string_view> line);
// Two hexadecimal digits (either case) per byte: "wrapped key is not hex" otherwise.
StoreResult<std::vector<std::uint8_t>> unhex(std::string_view text);
// StoreError::InvalidKeyManifest with the message.
StoreError invalid(std::string message);

}  // namespace vornix_store::key_manifest
