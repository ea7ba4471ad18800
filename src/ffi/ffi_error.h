// The one error the facade reports to its host: a message, an optional gRPC status code and one
// of ten kinds, which is all a host needs to choose its error class. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "client/client_error.h"
#include "peer/peer_error.h"

namespace vornix_ffi {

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

  // Total: every client error yields a record.
  static FfiError from_client(vornix_client::ClientError error);
  // The facade's own closed error, of a closed peer or handle.
  static FfiError closed();

  friend bool operator==(const FfiError&, const FfiError&) = default;
};

// What from_client gives for ClientError::Peer holding `error`.
FfiError peer_error(vornix_peer::PeerError error);

// The kind of a gRPC status code: a fixed table for 3 to 16, Protocol for every other code.
FfiErrorKind kind_of_status_code(int code);

// A storage-side failure: kind Storage with the error's display text.
template <class E>
  requires requires(const E& e) { { e.to_string() } -> std::convertible_to<std::string>; }
FfiError storage_error(const E& error) {
  return FfiError{error.to_string(), std::nullopt, FfiErrorKind::Storage};
}

}  // namespace vornix_ffi
