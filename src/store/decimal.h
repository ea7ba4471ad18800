// The one decimal reader of the storage records: digits only, at most one leading "+" (or "-" for a
// signed field), no blanks, and the value must fit the field's width.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornix_store {

std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept;
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;

}  // namespace vornix_store
