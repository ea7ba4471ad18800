/*
 * Admits a text as an id by length first and then by ASCII character, so mixed case passes and is
 * kept as given.
 */
#include "store/blob_id.h"

namespace vornix_store {

bool is_blob_id_text(std::string_view text) noexcept {
  if (text.size() != BlobId::kLength) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<BlobId> BlobId::from_hex(std::string_view text) {
  if (!is_blob_id_text(text)) return std::nullopt;
  return BlobId(std::string(text));
}

}  // namespace vornix_store
