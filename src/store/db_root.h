// The root record through which a database's published snapshot is found.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/blob_id.h"

namespace vornix_store {

struct DbRoot {
  std::uint32_t version = 1;
  std::uint64_t word_1 = 0;
  std::uint64_t basis_t = 0;
  // The index roots of a group, the eavt root first.
  std::optional<std::array<BlobId, 4>> current_roots;
  std::string text_1;
  std::int64_t int_1 = 0;
  std::string text_2;
  std::uint64_t next_user = 0;
  std::int64_t int_2 = std::numeric_limits<std::int64_t>::min();
  std::uint64_t word_2 = 0;
  std::optional<std::array<BlobId, 4>> history_roots;

  // Nothing for every malformed record; there is no message of its own.
  static std::optional<DbRoot> decode(std::span<const std::uint8_t> bytes);
};

// A text field: the empty text for an empty line or a line of exactly "-", else the line.
std::string parse_field(std::string_view line);

}  // namespace vornix_store
