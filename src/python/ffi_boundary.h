// What the binding needs of the facade's boundary: the facade error (message, optional gRPC code,
// one of ten kinds) and the boundary value, which holds an EDN value that has passed through the
// compact codec.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/codec.h"

namespace vornix_python {

enum class FfiErrorKind : std::uint8_t {
  ConnectionFailed = 0,
  Authentication = 1,
  PermissionDenied = 2,
  Protocol = 3,
  Query = 4,
  Transaction = 5,
  Decode = 6,
  Storage = 7,
  FuelExhausted = 8,
  Closed = 9,
};

struct FfiError {
  std::string message;
  std::optional<std::int32_t> grpc_code;  // present exactly when the failure was a gRPC status
  FfiErrorKind kind = FfiErrorKind::Protocol;
};

class CompositeValue {
 public:
  // Boundary bytes that do not decode are a Decode error with the codec's text.
  static std::expected<CompositeValue, FfiError> from_bytes(std::span<const std::uint8_t> bytes) {
    auto v = vornix_protocol::decode_edn(bytes);
    if (!v) return std::unexpected(FfiError{v.error().to_string(), std::nullopt, FfiErrorKind::Decode});
    return CompositeValue(std::move(*v));
  }
  std::vector<std::uint8_t> to_bytes() const { return vornix_protocol::encode_edn(value_); }
  vornix_query::Edn decode() const { return value_; }

 private:
  explicit CompositeValue(vornix_query::Edn v) : value_(std::move(v)) {}
  vornix_query::Edn value_;
};

}  // namespace vornix_python
