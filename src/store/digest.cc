/*
 * Hashes bytes into an id, relying on the hex text having 64 characters.
 */
#include "store/digest.h"

#include "crypt/blake3.h"

namespace vornix_store {

BlobId digest(std::span<const std::uint8_t> bytes) {
  return *BlobId::from_hex(vornix_crypt::digest_hex(vornix_crypt::blake3(bytes)));
}

}  // namespace vornix_store
