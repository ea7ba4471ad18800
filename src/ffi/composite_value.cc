/*
 * Converts a wrapped EDN value from and to codec bytes, turning a decoding failure into an error
 * of kind Decode without a gRPC code.
 */
#include "ffi/composite_value.h"

#include "protocol/codec.h"

namespace vornix_ffi {

std::expected<CompositeValue, FfiError> CompositeValue::from_bytes(std::span<const std::uint8_t> bytes) {
  auto v = vornix_protocol::decode_edn(bytes);
  if (!v) return std::unexpected(FfiError{v.error().to_string(), std::nullopt, FfiErrorKind::Decode});
  return CompositeValue(std::move(*v));
}

std::vector<std::uint8_t> CompositeValue::to_bytes() const { return vornix_protocol::encode_edn(value_); }

}  // namespace vornix_ffi
