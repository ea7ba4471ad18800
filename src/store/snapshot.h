// The blobs of a published index: index manifests that list segment-key blobs, and the segment-key
// blobs themselves.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "store/blob_id.h"
#include "store/store_error.h"

namespace vornix_store::snapshot {

// Whether the blob starts with the 24-byte manifest magic; nothing else is looked at.
bool is_index_manifest(std::span<const std::uint8_t> bytes) noexcept;

// The child ids in line order. Failures are I/O errors of kind "other":
// "malformed index manifest: not UTF-8" / "...: missing magic" / "...: invalid child id".
StoreResult<std::vector<BlobId>> decode_index_manifest(std::span<const std::uint8_t> bytes);

// Records of a big-endian 64-bit length and that many bytes, no header or trailer. A record cut
// short is the I/O error "truncated segment".
StoreResult<std::vector<std::vector<std::uint8_t>>> decode_segment_keys(std::span<const std::uint8_t> bytes);
// The same records as views into `bytes`, with the same failures.
StoreResult<std::vector<std::span<const std::uint8_t>>> segment_key_views(std::span<const std::uint8_t> bytes);

}  // namespace vornix_store::snapshot
