/*
 * Renders every `StoreError` alternative as text and builds the plain I/O error that decoders
 * return. `to_string` visits the variant with `Display`, which picks the overload for the
 * alternative held and calls the helpers above it for optional bytes and for paths. Nested I/O,
 * crypt and key errors supply their own text, which is appended to a prefix.
 */
#include "store/store_error.h"

#include "core/text.h"

namespace vornix_store {
namespace {

// Keeps an absent value distinct from a present but empty one: the first prints as None, the
// second still gets the Some wrapper.
std::string optional_bytes(const std::optional<StoreError::Bytes>& bytes) {
  if (!bytes) return "None";
  return "Some(" + vornix_core::debug_bytes(*bytes) + ")";
}

// Length of the well-formed UTF-8 sequence at the front, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  // Plain char may be signed, in which case bytes from 0x80 up would be negative and pass the
  // ASCII test below. The caller must pass a non-empty view, since byte 0 is read unconditionally.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // The lead byte gives the length: 0xE2 means 3. Bytes 0x80 to 0xC1 give 0, being either
  // continuation bytes or leads of overlong forms.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return 0;
  // The lead byte alone does not prove the sequence, so the full validator still has to reject bad
  // continuation bytes, overlong forms and surrogates.
  return vornix_core::is_valid_utf8(s.substr(0, n)) ? n : 0;
}

// Path bytes that are not UTF-8 become U+FFFD, one per byte that starts no sequence.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  // Each round removes at least one byte, so the loop ends on any input. A path ending in the
  // cut-off pair E2 82 gets two replacement characters: E2 lacks its third byte, and 82 then
  // cannot start a sequence.
  while (!s.empty()) {
    std::size_t n = utf8_sequence(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// `std::visit` needs an overload for each alternative, so a variant added to the payload without
// one here fails to compile.
struct Display {
  std::string operator()(const StoreError::Io& e) const { return "store I/O failed: " + e.error.to_string(); }
  std::string operator()(const StoreError::RootConflict& e) const {
    return "root CAS failed: expected " + optional_bytes(e.expected) + ", actual " + optional_bytes(e.actual);
  }
  std::string operator()(const StoreError::DigestMismatch& e) const {
    return "blob content did not match digest " + e.id.text();
  }
  std::string operator()(const StoreError::MissingBlob& e) const {
    return "reachable blob is missing: " + e.id.text();
  }
  std::string operator()(const StoreError::KeyEpochUnavailable& e) const {
    return "encrypted blob requires unavailable storage-key epoch " + std::to_string(e.epoch);
  }
  std::string operator()(const StoreError::IdMismatch& e) const {
    // The text names the returned id first, the reverse of the field order in the struct.
    return "blob store returned id " + e.returned.text() + ", expected " + e.expected.text();
  }
  std::string operator()(const StoreError::Crypt& e) const { return "encrypted blob failed: " + e.error.to_string(); }
  std::string operator()(const StoreError::KeyUnavailable& e) const {
    return "storage key unavailable: " + e.error.to_string();
  }
  std::string operator()(const StoreError::NoStorageKey& e) const {
    return "database " + vornix_core::quote(e.database) + " is encrypted under key " + e.key_id +
           "; no storage key is configured";
  }
  std::string operator()(const StoreError::InvalidKeyManifest& e) const {
    return "invalid key manifest: " + e.message;
  }
  std::string operator()(const StoreError::KeyManifestTooNew& e) const {
    return "key manifest format " + std::to_string(e.found) + " is newer than supported format " +
           std::to_string(e.supported);
  }
  std::string operator()(const StoreError::UnsupportedAlgorithm& e) const {
    return "unsupported storage encryption algorithm " + vornix_core::quote(e.algorithm);
  }
  std::string operator()(const StoreError::EpochsExhausted&) const {
    return "storage key epochs are exhausted";
  }
  std::string operator()(const StoreError::InvalidRootName& e) const {
    return "invalid root name " + vornix_core::quote(e.name);
  }
  std::string operator()(const StoreError::BlockingTask& e) const {
    return "store blocking task failed: " + e.description;
  }
  std::string operator()(const StoreError::BackendUnavailable& e) const {
    return "storage backend " + vornix_core::quote(e.kind) +
           " is not available; install or load its plugin";
  }
  std::string operator()(const StoreError::InvalidConfig& e) const {
    return "invalid storage configuration for " + vornix_core::quote(e.kind) + ": " + e.message;
  }
  std::string operator()(const StoreError::Backend& e) const {
    return "storage backend " + vornix_core::quote(e.kind) + " failed: " + e.message;
  }
  std::string operator()(const StoreError::TransactorStorageUnreachable& e) const {
    // The path is stored as raw bytes, and converting it here keeps the message valid UTF-8
    // whatever the path holds.
    return "the transactor's local storage at " + lossy_utf8(e.path) +
           " is not reachable from this process";
  }
};

}  // namespace

std::string StoreError::to_string() const { return std::visit(Display{}, data); }

// The message is wrapped twice, as a custom `IoError` and then as the `Io` alternative, so
// `to_string` puts the store I/O prefix in front of it.
StoreError io_other(std::string message) {
  return StoreError::Io{IoError::custom(IoErrorKind::Other, std::move(message))};
}

}  // namespace vornix_store
