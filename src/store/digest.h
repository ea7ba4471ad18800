// The identity of a byte string as a blob: its unkeyed 32-byte BLAKE3 hash in lower-case hex.
#pragma once

#include <cstdint>
#include <span>

#include "store/blob_id.h"

namespace vornix_store {

BlobId digest(std::span<const std::uint8_t> bytes);

}  // namespace vornix_store
