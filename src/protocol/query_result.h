// Joining the streamed chunks of a remote query into one result.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <variant>

#include "protocol/codec.h"
#include "protocol/pb.h"

namespace vornix_protocol {

// Shapes 3 (tuple) and 4 (scalar) carry the whole result in their first chunk; every other shape,
// 0 and values above 4 included, carries row vectors.
inline constexpr std::uint32_t kShapeTuple = 3;
inline constexpr std::uint32_t kShapeScalar = 4;

struct AssembleError {
  // A chunk whose rows do not decode, or the decoded rows of a chunk that is not a vector.
  std::variant<CodecError, Edn> cause;

  // The codec's text, or "bad result chunk {}" with the value in EDN syntax.
  std::string to_string() const;
};

// No chunk gives an empty vector. Returns no partial result.
std::expected<Edn, AssembleError> assemble_query_result(std::span<const pb::QueryResultChunk> chunks);

}  // namespace vornix_protocol
