// The one error of every storage operation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/kind_error.h"
#include "crypt/crypt_error.h"
#include "crypt/key_error.h"
#include "store/blob_id.h"
#include "store/io_error.h"

namespace vornix_store {

class StoreErrorKinds {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // The variants, in their declared order; each displays as noted.
  struct Io { IoError error; };  // "store I/O failed: {}"
  struct RootConflict {          // "root CAS failed: expected {:?}, actual {:?}"
    std::optional<Bytes> expected;
    std::optional<Bytes> actual;
  };
  struct DigestMismatch { BlobId id; };                // "blob content did not match digest {}"
  struct MissingBlob { BlobId id; };                   // "reachable blob is missing: {}"
  struct KeyEpochUnavailable { std::uint32_t epoch; };
  struct IdMismatch {  // displays the returned id first
    BlobId expected;
    BlobId returned;
  };
  struct Crypt { vornix_crypt::CryptError error; };         // "encrypted blob failed: {}"
  struct KeyUnavailable { vornix_crypt::KeyError error; };  // "storage key unavailable: {}"
  struct NoStorageKey {
    std::string database;
    std::string key_id;
  };
  struct InvalidKeyManifest { std::string message; };
  struct KeyManifestTooNew {
    std::uint32_t found;
    std::uint32_t supported;
  };
  struct UnsupportedAlgorithm { std::string algorithm; };
  struct EpochsExhausted {};
  struct InvalidRootName { std::string name; };
  struct BlockingTask { std::string description; };
  struct BackendUnavailable { std::string kind; };
  struct InvalidConfig {
    std::string kind;
    std::string message;
  };
  struct Backend {
    std::string kind;
    std::string message;
  };
  // The path's bytes as given; displayed with bytes that are not UTF-8 replaced by U+FFFD.
  struct TransactorStorageUnreachable { std::string path; };

  using Payload =
      std::variant<Io, RootConflict, DigestMismatch, MissingBlob, KeyEpochUnavailable, IdMismatch,
                   Crypt, KeyUnavailable, NoStorageKey, InvalidKeyManifest, KeyManifestTooNew, UnsupportedAlgorithm,
                   EpochsExhausted, InvalidRootName, BlockingTask, BackendUnavailable, InvalidConfig,
                   Backend, TransactorStorageUnreachable>;
};

class StoreError : public vornix_core::KindError<StoreErrorKinds, StoreErrorKinds::Payload> {
 public:
  using KindError::KindError;

  std::string to_string() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// An I/O error of kind "other" carrying a fixed message, as the record decoders report.
StoreError io_other(std::string message);

}  // namespace vornix_store
