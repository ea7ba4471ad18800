/*
 * Pins how errors from the client, peer and storage layers are flattened into the one error type
 * of the facade: a kind, a text and an optional gRPC code. One test walks the status codes,
 * another the individual error variants with their exact texts. Peer errors can arrive directly or
 * wrapped in a client error, and both ways must give the same result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ffi/ffi_error.h"

namespace vornix_ffi {
namespace {

using vornix_client::ClientError;
using vornix_peer::PeerError;
using K = FfiErrorKind;

TEST(FfiError, EveryStatusCodeHasItsKindAndKeepsItsCode) {
  // Codes 0 to 16 are the whole gRPC range. Several codes share a kind, such as 9 and 10 under
  // Transaction, so the kept code is what still tells them apart.
  const std::vector<std::pair<int, K>> table = {
      {0, K::Protocol},         {1, K::Protocol},         {2, K::Protocol},    {3, K::Query},
      {4, K::ConnectionFailed}, {5, K::Protocol},         {6, K::Protocol},    {7, K::PermissionDenied},
      {8, K::FuelExhausted},    {9, K::Transaction},      {10, K::Transaction}, {11, K::Protocol},
      {12, K::Protocol},        {13, K::Protocol},        {14, K::ConnectionFailed}, {15, K::Protocol},
      {16, K::Authentication},
  };
  for (auto [code, kind] : table) {
    // Code 0 is converted like the others: an OK status that arrives as an error counts as
    // Protocol.
    FfiError e = FfiError::from_client(grpc::Status(static_cast<grpc::StatusCode>(code), "m"));
    EXPECT_EQ(e.kind, kind) << code;
    EXPECT_EQ(e.grpc_code, code) << code;
  }
  // Numbers on either side of the known range fall back to Protocol, so a code from a newer or
  // faulty server still gets a kind.
  EXPECT_EQ(kind_of_status_code(-1), K::Protocol);
  EXPECT_EQ(kind_of_status_code(17), K::Protocol);
}

TEST(FfiError, KindsAndTexts) {
  vornix_peer::TransportError transport;
  // The cause must not reach the text: the case below expects just "transport error". Likewise the
  // "x" of the bad URI is dropped.
  transport.cause = "connection refused";
  vornix_peer::TransportError bad_uri{vornix_peer::TransportError::Kind::InvalidUri, "x"};
  // The status message is quoted with its inner quotes escaped, so bad "token" appears as "bad
  // \"token\"" after the description of the code.
  const std::string unauthenticated =
      "code: 'The request does not have valid authentication credentials', message: \"bad \\\"token\\\"\"";
  struct Case {
    std::string name;
    ClientError error;
    K kind;
    std::string message;
    // Set only where the error carries a gRPC status; for the other variants it must stay empty
    // instead of becoming 0, which would read as OK.
    std::optional<std::int32_t> code;
  };
  // An empty status message removes the whole message part, leaving the description of the code
  // alone. A transaction in doubt keeps code 4 and its ConnectionFailed kind, and its text adds
  // that the transaction may have been committed, so a caller knows that a blind retry could apply
  // it twice.
  const std::vector<Case> cases = {
      {"status with a message", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad \"token\""), K::Authentication,
       unauthenticated, 16},
      {"status without a message", grpc::Status(grpc::StatusCode::UNAVAILABLE, ""), K::ConnectionFailed,
       "code: 'The service is currently unavailable'", 14},
      {"cancelled status", grpc::Status(grpc::StatusCode::CANCELLED, ""), K::Protocol,
       "code: 'The operation was cancelled'", 1},
      {"peer status", PeerError::status(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "")), K::Transaction,
       "code: 'The system is not in a state required for the operation's execution'", 9},
      {"fuel", vornix_query::QueryError(vornix_query::QueryError::FuelExhausted{}), K::FuelExhausted, "query fuel exhausted", std::nullopt},
      {"other query error", vornix_query::QueryError(vornix_query::QueryError::Arity{"query needs more arguments"}), K::Query,
       "arity error: query needs more arguments", std::nullopt},
      {"client transport", transport, K::ConnectionFailed, "transport error", std::nullopt},
      {"peer transport", PeerError(PeerError::Transport{bad_uri}), K::ConnectionFailed, "invalid URI", std::nullopt},
      {"client codec", vornix_protocol::CodecError::truncated(), K::Decode,
       vornix_protocol::CodecError::truncated().to_string(), std::nullopt},
      {"peer codec", PeerError(PeerError::Codec{vornix_protocol::CodecError::truncated()}), K::Decode,
       vornix_protocol::CodecError::truncated().to_string(), std::nullopt},
      {"invalid", ClientError::invalid("negative entity id"), K::Decode, "negative entity id", std::nullopt},
      {"client protocol", ClientError::protocol("malformed tempids"), K::Protocol, "malformed tempids", std::nullopt},
      {"peer protocol, without its prefix", PeerError::protocol("tempids must be a map"), K::Protocol,
       "tempids must be a map", std::nullopt},
      {"snapshot", PeerError(PeerError::Snapshot{vornix_peer::SnapshotError::MalformedRoot{"db"}}), K::Storage,
       "malformed published root for database \"db\"", std::nullopt},
      {"connection closed", PeerError(PeerError::Closed{}), K::Closed, "connection closed", std::nullopt},
      {"missing seal key", PeerError(PeerError::MissingSealKey{vornix_core::EntityId(200)}), K::Transaction,
       "cannot seal for protection class 200: this peer holds no key for it", std::nullopt},
      {"transactor behind", PeerError(PeerError::TransactorBehind{3, 10, 4}), K::Transaction,
       "transactor basis 3 is behind peer basis 10: transaction 4 is not in the peer's value", std::nullopt},
      {"transaction in doubt", PeerError(PeerError::InDoubt{grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "")}),
       K::ConnectionFailed,
       "code: 'Deadline expired before operation could complete'; the transaction may have been committed", 4},
  };
  for (const auto& c : cases) {
    FfiError e = FfiError::from_client(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.grpc_code, c.code) << c.name;
    // Rows built from a PeerError are wrapped in a ClientError by the table, so they are converted
    // a second time from the inner error. Kind, text and code must all agree with the first
    // conversion.
    if (const auto* p = c.error.get_if<ClientError::Peer>()) {
      EXPECT_EQ(peer_error(p->error), e) << c.name;
    }
  }
  // The aggregate order is message, code, kind; the other literals in these tests rely on it too.
  EXPECT_EQ(FfiError::closed(), (FfiError{"peer is closed", std::nullopt, K::Closed}));
}

TEST(FfiError, StorageErrorsCarryTheirText) {
  // A local type with nothing but to_string() shows that storage_error asks no more of an error
  // than that.
  struct Failure {
    std::string to_string() const { return "disk gone"; }
  };
  EXPECT_EQ(storage_error(Failure{}), (FfiError{"disk gone", std::nullopt, K::Storage}));
}

}  // namespace
}  // namespace vornix_ffi
