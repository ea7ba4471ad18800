// The reader's side of protected values: what a reader sees of one stored value, given the class
// keys it holds. One hydrator per connection, built once from the keys its keyring supplies (none
// without a keyring), shared read-only by every query on that connection through a shared_ptr.
//
// Policies are always those of the attribute's current class, even for a value sealed under an
// older class. Opened values are cached by a digest of everything that decides the outcome
// (attribute, class, epoch, value type, the class's key identity, body), so a relabelled body
// never hits the cache instead of failing authentication. Keyword results are not cached: their
// id depends on the reader's interner, and a keyword that became global must not come back with a
// stale local id. The cache holds at most kCacheLimit entries and is emptied at once when full.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "crypt/blake3.h"
#include "db/protect.h"
#include "db/protect_error.h"

namespace vornix_db::protect {

// What a reader gets for one stored value.
struct Hydrated {
  // Hidden: withheld; the reader treats the datom as absent.
  struct Hidden {
    bool operator==(const Hidden&) const = default;
  };
  // Unreadable: the reader must fail (the query engine reports the class as unreadable).
  struct Unreadable {
    EntityId class_id;
    bool operator==(const Unreadable&) const = default;
  };

  // Value: opened, unchanged, a redaction, or a sealed value left sealed.
  using Data = std::variant<Value, Hidden, Unreadable>;
  Data data;

  template <class T>
    requires std::is_constructible_v<Data, T&&>
  Hydrated(T&& payload) : data(std::forward<T>(payload)) {}  // NOLINT: implicit by design

  const Value* value() const noexcept { return std::get_if<Value>(&data); }
  bool hidden() const noexcept { return std::holds_alternative<Hidden>(data); }
  const Unreadable* unreadable() const noexcept { return std::get_if<Unreadable>(&data); }

  friend bool operator==(const Hydrated&, const Hydrated&) = default;
  std::string debug() const;
};

class Hydrator {
 public:
  static constexpr std::size_t kCacheLimit = 10'000;

  explicit Hydrator(KeyMap keys) : keys_(std::move(keys)) {}
  Hydrator(const Hydrator&) = delete;
  Hydrator& operator=(const Hydrator&) = delete;

  // What a reader sees of `value`, stored for `attribute` (the entity does not matter). Safe to
  // call from any number of threads; the cache lock is never held while decrypting.
  std::expected<Hydrated, ProtectError> hydrate(const Schema& schema, const KeywordInterner& interner,
                                                EntityId attribute, EntityId entity, const Value& value) const;

  // Stores an opened value; a cache already holding kCacheLimit entries is emptied first.
  void remember(const vornix_crypt::Blake3Digest& digest, Value value) const;

  const KeyMap& keys() const noexcept { return keys_; }
  bool has_key(EntityId class_id, std::uint32_t epoch) const { return keys_.contains({class_id, epoch}); }
  std::size_t cache_size() const;

 private:
  struct DigestHash {
    std::size_t operator()(const vornix_crypt::Blake3Digest& d) const noexcept {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);  // already uniformly distributed
      return h;
    }
  };

  const KeyMap keys_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<vornix_crypt::Blake3Digest, Value, DigestHash> cache_;
};

}  // namespace vornix_db::protect
