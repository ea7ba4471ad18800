/*
 * Refuses empty text and moves any other unchanged into the KeyId.
 */
#include "crypt/key_id.h"

namespace vornix_crypt {

std::expected<KeyId, KeyError> KeyId::make(std::string text) {
  if (text.empty()) return std::unexpected(KeyError::EmptyIdentity{});
  return KeyId(std::move(text));
}

}  // namespace vornix_crypt
