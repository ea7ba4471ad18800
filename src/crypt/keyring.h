// The interface through which a connection obtains keys. The library ships no implementation and
// configures none through its own entry points; a connection holds one as
// std::shared_ptr<Keyring> when its configuration supplies it.
//
// Every operation is asynchronous and yields a SecretKey or a KeyError. Implementations must be
// safe to call from several threads at once. Coroutine parameters are taken by value.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "crypt/key_error.h"
#include "crypt/key_id.h"
#include "crypt/secret_key.h"
#include "runtime/task.h"

namespace vornix_crypt {

using KeyResult = std::expected<SecretKey, KeyError>;

class Keyring {
 public:
  virtual ~Keyring() = default;

  // The key of a protection class (named by the class's key identity) at that epoch. The
  // connection asks once per class when it builds its hydrator; an error drops that class.
  virtual vornix_runtime::Task<KeyResult> class_key(KeyId key_id, std::uint32_t epoch) = 0;

  // The key at the identity's current epoch (KeyError::NoCurrentEpoch when it has none).
  // Nothing in the library calls it.
  virtual vornix_runtime::Task<KeyResult> current_key(KeyId key_id) = 0;

  // A storage key the keyring holds directly, by identity and epoch. Nothing in the library
  // calls it.
  virtual vornix_runtime::Task<KeyResult> storage_key(KeyId key_id, std::uint32_t epoch) = 0;

  // The storage key that `wrapped` holds, unwrapped with the key-encryption key kek_id at
  // kek_epoch. Called for every storage key of a key manifest.
  virtual vornix_runtime::Task<KeyResult> unwrap_storage_key(KeyId kek_id, std::uint32_t kek_epoch,
                                                             std::vector<std::uint8_t> wrapped) = 0;
};

}  // namespace vornix_crypt
