// The bearer token that authenticates every call to the transactor, the peer server and the catalog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

namespace vornix_protocol {

// The longest token sent. With "Bearer " and a call's other headers it stays well inside the
// 8 KiB of metadata that a gRPC server accepts by default; past that the server refuses the call
// as ResourceExhausted, which reads as an exhausted query budget.
inline constexpr std::size_t kMaxTokenBytes = 4096;

enum class AuthError : std::uint8_t {
  // The value holds a byte that gRPC would not carry as metadata.
  InvalidMetadata,
  // The token is longer than kMaxTokenBytes.
  TooLong,
};

std::string to_string(AuthError error);
// The status that fails a refused call: Internal with the error's text.
grpc::Status to_status(AuthError error);

inline constexpr std::string_view kAuthorizationKey = "authorization";

struct TokenInterceptor {
  std::optional<std::string> token;

  // "Bearer " and the token, built afresh for each call; none without a token. Only the printable
  // ASCII bytes 0x20-0x7E pass: the gRPC runtime aborts the process on any other byte in a metadata
  // value, so refusing here turns a crash into a failed call. A token over kMaxTokenBytes is
  // refused too.
  std::expected<std::optional<std::string>, AuthError> authorization() const;

  // Sets "authorization" in a call's metadata, replacing an entry already there; without a token
  // the metadata is left as it is. A refused token changes nothing and returns the failing status.
  grpc::Status call(std::multimap<std::string, std::string>& metadata) const;
  // The same for a call about to be made. REQUIRES: a fresh context (one per call), which cannot
  // hold an authorization entry yet.
  grpc::Status call(grpc::ClientContext& context) const;
};

}  // namespace vornix_protocol
