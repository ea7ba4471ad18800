// The error of loading a database's published snapshot from storage.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/encoding.h"
#include "core/kind_error.h"
#include "protocol/codec_error.h"
#include "store/store_error.h"

namespace vornix_peer {

class SnapshotErrorKinds {
 public:
  // The variants, in their declared order; each displays as noted.
  struct Store { vornix_store::StoreError error; };         // the store error's text
  struct Codec { vornix_protocol::CodecError error; };      // the codec error's text
  struct Decode { vornix_core::DecodeError error; };        // the key decoding error's text
  struct MalformedRoot { std::string database; };           // "malformed published root for database {:?}"
  struct FormatTooNew {                                     // "storage format {} is newer than supported format {}"
    std::uint32_t found = 0;
    std::uint32_t supported = 0;
  };
  struct NoMetadataRoot { std::string database; };  // "published snapshot for database {:?} has no metadata root"

  using Payload = std::variant<Store, Codec, Decode, MalformedRoot, FormatTooNew, NoMetadataRoot>;
};

class SnapshotError : public vornix_core::KindError<SnapshotErrorKinds, SnapshotErrorKinds::Payload> {
 public:
  using KindError::KindError;

  std::string to_string() const;
};

}  // namespace vornix_peer
