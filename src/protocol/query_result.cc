/*
 * Decodes the EDN payload of streamed chunks and joins them. The first chunk's shape picks the
 * path: a result taken whole from that chunk, or row vectors appended in chunk order.
 */
#include "protocol/query_result.h"

namespace vornix_protocol {
namespace {

std::expected<Edn, AssembleError> decode_rows(const std::string& rows) {
  auto v = decode_edn({reinterpret_cast<const std::uint8_t*>(rows.data()), rows.size()});
  if (!v) return std::unexpected(AssembleError{v.error()});
  return std::move(*v);
}

}  // namespace

std::string AssembleError::to_string() const {
  if (const auto* codec = std::get_if<CodecError>(&cause)) return codec->to_string();
  return "bad result chunk " + std::get<Edn>(cause).to_string();
}

std::expected<Edn, AssembleError> assemble_query_result(std::span<const pb::QueryResultChunk> chunks) {
  if (chunks.empty()) return Edn::make_vector({});
  std::uint32_t shape = chunks.front().shape();
  // Chunks after the first are not looked at for these two shapes, and the decoded value need not
  // be a vector.
  if (shape == kShapeTuple || shape == kShapeScalar) return decode_rows(chunks.front().rows());
  Edn::Items rows;
  for (const auto& chunk : chunks) {
    auto v = decode_rows(chunk.rows());
    if (!v) return v;
    if (!v->is(Edn::Kind::Vector)) return std::unexpected(AssembleError{std::move(*v)});
    // Joins one level only: chunks [[1] [2]] and [[3]] give [[1] [2] [3]]. An empty chunk vector
    // adds nothing.
    for (Edn& row : v->items()) rows.push_back(std::move(row));
  }
  return Edn::make_vector(std::move(rows));
}

}  // namespace vornix_protocol
