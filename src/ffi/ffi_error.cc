/*
 * Flattens the layered client and peer errors into one record of message, optional status code and
 * kind. from_client visits the client error and hands a wrapped peer error on to peer_error, which
 * visits its own alternatives in turn. Failures that carry a gRPC status take their kind from
 * kind_of_status_code; the others go through plain, which leaves the code empty.
 */
#include "ffi/ffi_error.h"

#include <array>
#include <type_traits>
#include <variant>

namespace vornix_ffi {

using vornix_client::ClientError;
using vornix_peer::PeerError;

namespace {

FfiError of_status(const grpc::Status& status) {
  const int code = static_cast<int>(status.error_code());
  return FfiError{vornix_peer::status_text(status), code, kind_of_status_code(code)};
}

FfiError plain(std::string message, FfiErrorKind kind) { return FfiError{std::move(message), std::nullopt, kind}; }

}  // namespace

FfiErrorKind kind_of_status_code(int code) {
  using K = FfiErrorKind;
  // Indexed by code minus 3: InvalidArgument .. Unauthenticated.
  static constexpr std::array<K, 14> kByCode = {
      K::Query,     K::ConnectionFailed, K::Protocol,    K::Protocol,         K::PermissionDenied,
      K::FuelExhausted, K::Transaction,  K::Transaction, K::Protocol,         K::Protocol,
      K::Protocol,  K::ConnectionFailed, K::Protocol,    K::Authentication,
  };
  // The range test must come before the cast, since a code below 3 would wrap to a huge index.
  if (code < 3 || code > 16) return K::Protocol;
  // Code 8 reads index 5, FuelExhausted; code 14 reads index 11, ConnectionFailed.
  return kByCode[static_cast<std::size_t>(code - 3)];
}

FfiError FfiError::closed() { return plain("peer is closed", FfiErrorKind::Closed); }

FfiError peer_error(PeerError error) {
  return std::visit(
      [&](auto& e) -> FfiError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PeerError::Transport>) {
          return plain(e.error.to_string(), FfiErrorKind::ConnectionFailed);
        } else if constexpr (std::is_same_v<E, PeerError::Status>) {
          return of_status(e.status);
        } else if constexpr (std::is_same_v<E, PeerError::InDoubt>) {
          const int code = static_cast<int>(e.status.error_code());
          // Keeps the text of the whole error rather than that of the status alone, while code and
          // kind still come from the status.
          return FfiError{error.to_string(), code, kind_of_status_code(code)};
        } else if constexpr (std::is_same_v<E, PeerError::Codec>) {
          return plain(e.error.to_string(), FfiErrorKind::Decode);
        } else if constexpr (std::is_same_v<E, PeerError::Snapshot>) {
          return plain(e.error.to_string(), FfiErrorKind::Storage);
        } else if constexpr (std::is_same_v<E, PeerError::Protocol>) {
          return plain(std::move(e.text), FfiErrorKind::Protocol);  // without the display's prefix
        } else if constexpr (std::is_same_v<E, PeerError::Closed>) {
          return plain("connection closed", FfiErrorKind::Closed);
        } else {  // TxForm, MissingSealKey, Protect, TransactorBehind
          // A new peer alternative without its own branch also lands here and is reported as
          // Transaction.
          return plain(error.to_string(), FfiErrorKind::Transaction);
        }
      },
      error.data);
}

FfiError FfiError::from_client(ClientError error) {
  return std::visit(
      [&](auto& e) -> FfiError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ClientError::Peer>) {
          return peer_error(std::move(e.error));
        } else if constexpr (std::is_same_v<E, ClientError::Query>) {
          // Tested before the general case so that running out of fuel gets the same kind as
          // status code 8 instead of Query.
          if (e.error.template is<vornix_query::QueryError::FuelExhausted>()) {
            return plain("query fuel exhausted", FfiErrorKind::FuelExhausted);
          }
          return plain(e.error.to_string(), FfiErrorKind::Query);
        } else if constexpr (std::is_same_v<E, ClientError::Status>) {
          return of_status(*e.status);
        } else if constexpr (std::is_same_v<E, ClientError::Transport>) {
          return plain(e.error.to_string(), FfiErrorKind::ConnectionFailed);
        } else if constexpr (std::is_same_v<E, ClientError::Codec>) {
          return plain(e.error.to_string(), FfiErrorKind::Decode);
        } else if constexpr (std::is_same_v<E, ClientError::Invalid>) {
          return plain(std::move(e.text), FfiErrorKind::Decode);
        } else {
          // This branch reads e.text, so a new client alternative without such a member fails to
          // compile until it gets a branch of its own.
          return plain(std::move(e.text), FfiErrorKind::Protocol);
        }
      },
      error.data);
}

}  // namespace vornix_ffi
