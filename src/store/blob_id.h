// The identity of a stored blob: the 64 hexadecimal characters of its BLAKE3 digest.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornix_store {

// Ids compare and hash as their texts, so an upper-case id differs from its lower-case form.
// Every id has the 64-character form: `from_hex` and `digest` are the only ways to make one.
class BlobId {
 public:
  static constexpr std::size_t kLength = 64;

  // The id with exactly this text when it is 64 characters of 0-9, a-f or A-F; no case folding.
  static std::optional<BlobId> from_hex(std::string_view text);

  const std::string& text() const noexcept { return text_; }
  std::string to_string() const { return text_; }

  friend bool operator==(const BlobId&, const BlobId&) = default;
  friend std::strong_ordering operator<=>(const BlobId&, const BlobId&) = default;

 private:
  explicit BlobId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Whether a text has the id form (used by listings and decoders that only test names).
bool is_blob_id_text(std::string_view text) noexcept;

}  // namespace vornix_store

template <>
struct std::hash<vornix_store::BlobId> {
  std::size_t operator()(const vornix_store::BlobId& id) const noexcept {
    return std::hash<std::string>{}(id.text());
  }
};
