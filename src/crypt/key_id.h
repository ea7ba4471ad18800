// The identity of a key: a non-empty text, kept exactly as given (no trimming, no case change).
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

#include "crypt/key_error.h"

namespace vornix_crypt {

class KeyId {
 public:
  // The empty text is KeyError::EmptyIdentity.
  static std::expected<KeyId, KeyError> make(std::string text);

  // Display form: the text itself.
  const std::string& to_string() const noexcept { return text_; }
  std::string_view view() const noexcept { return text_; }

  friend bool operator==(const KeyId&, const KeyId&) = default;
  friend std::strong_ordering operator<=>(const KeyId&, const KeyId&) = default;

 private:
  explicit KeyId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace vornix_crypt
