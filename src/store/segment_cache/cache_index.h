// The cache's index file: one line per entry, "ID SIZE GENERATION\n", lines ordered by id text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "store/blob_id.h"
#include "store/io_error.h"

namespace vornix_store::segment_cache {

// id -> (size, generation); a later line for the same id wins.
using LoadedIndex = std::unordered_map<BlobId, std::pair<std::uint64_t, std::uint64_t>>;

// Lines may end in CR LF, the last may lack its LF, fields are separated by runs of white space and
// numbers may carry a leading '+'. An invalid-data error "malformed segment cache index" otherwise.
std::expected<LoadedIndex, IoError> parse_index(std::string_view text);

}  // namespace vornix_store::segment_cache
