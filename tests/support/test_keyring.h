// A keyring for tests: keys held in memory by (identity, epoch), a count of calls per operation,
// and two ways to fail: refuse the class keys of one identity, or fail every operation with a
// given error. Storage keys are wrapped, for this keyring only, as a deterministic seal of the 32
// key bytes under the key-encryption key with empty associated data (see wrap()).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypt/keyring.h"
#include "crypt/seal.h"

namespace vornix_test {

using vornix_crypt::KeyError;
using vornix_crypt::KeyId;
using vornix_crypt::KeyResult;
using vornix_crypt::SecretKey;

// A key whose 32 bytes are seed, seed + 1, ...: distinct seeds give distinct keys.
inline std::array<std::uint8_t, 32> key_bytes(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}
inline SecretKey test_key(std::uint8_t seed) { return SecretKey(key_bytes(seed)); }

class TestKeyring final : public vornix_crypt::Keyring {
 public:
  // Adds or replaces the key of `id` at `epoch`; the highest epoch added is the current one.
  void add(std::string id, std::uint32_t epoch, std::array<std::uint8_t, 32> bytes) {
    std::lock_guard lock(mutex_);
    keys_[{std::move(id), epoch}] = bytes;
  }
  // class_key for this identity fails with NoMaterialForEpoch, whatever keys it holds.
  void refuse(std::string id) {
    std::lock_guard lock(mutex_);
    refused_.insert(std::move(id));
  }
  // Every operation fails with this error (none: stop failing).
  void fail_with(std::optional<KeyError> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }

  int class_key_calls() const { return class_key_calls_.load(); }
  int unwrap_calls() const { return unwrap_calls_.load(); }
  int calls() const { return calls_.load(); }

  // The wrapped form of `key` under `kek`, as unwrap_storage_key reads it.
  static std::vector<std::uint8_t> wrap(const SecretKey& kek, const SecretKey& key) {
    return *vornix_crypt::seal_deterministic(kek, {}, key.bytes());
  }

  vornix_runtime::Task<KeyResult> class_key(KeyId key_id, std::uint32_t epoch) override {
    ++class_key_calls_;
    ++calls_;
    std::lock_guard lock(mutex_);
    if (failure_) co_return std::unexpected(*failure_);
    if (refused_.contains(key_id.to_string())) {
      co_return std::unexpected(KeyError::NoMaterialForEpoch{key_id.to_string(), epoch});
    }
    co_return find(key_id.to_string(), epoch);
  }

  vornix_runtime::Task<KeyResult> current_key(KeyId key_id) override {
    ++calls_;
    std::lock_guard lock(mutex_);
    if (failure_) co_return std::unexpected(*failure_);
    std::optional<std::uint32_t> current;
    for (const auto& [k, bytes] : keys_) {
      if (k.first == key_id.to_string()) current = k.second;
    }
    if (!current) co_return std::unexpected(KeyError::NoCurrentEpoch{key_id.to_string()});
    co_return find(key_id.to_string(), *current);
  }

  vornix_runtime::Task<KeyResult> storage_key(KeyId key_id, std::uint32_t epoch) override {
    ++calls_;
    std::lock_guard lock(mutex_);
    if (failure_) co_return std::unexpected(*failure_);
    co_return find(key_id.to_string(), epoch);
  }

  vornix_runtime::Task<KeyResult> unwrap_storage_key(KeyId kek_id, std::uint32_t kek_epoch,
                                                     std::vector<std::uint8_t> wrapped) override {
    ++unwrap_calls_;
    ++calls_;
    std::lock_guard lock(mutex_);
    if (failure_) co_return std::unexpected(*failure_);
    KeyResult kek = find(kek_id.to_string(), kek_epoch);
    if (!kek) co_return kek;
    auto opened = vornix_crypt::open_deterministic(*kek, {}, wrapped);
    if (!opened) co_return std::unexpected(KeyError::Crypt{opened.error()});
    auto key = SecretKey::from_bytes(*opened);
    explicit_bzero(opened->data(), opened->size());
    if (!key) co_return std::unexpected(KeyError::WrappedKeyNot256{});
    co_return std::move(*key);
  }

 private:
  // REQUIRES: mutex_ held.
  KeyResult find(const std::string& id, std::uint32_t epoch) const {
    auto it = keys_.find({id, epoch});
    if (it == keys_.end()) return std::unexpected(KeyError::NoMaterialForEpoch{id, epoch});
    return SecretKey(it->second);
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint32_t>, std::array<std::uint8_t, 32>> keys_;
  std::set<std::string> refused_;
  std::optional<KeyError> failure_;
  std::atomic<int> class_key_calls_{0};
  std::atomic<int> unwrap_calls_{0};
  std::atomic<int> calls_{0};
};

}  // namespace vornix_test
