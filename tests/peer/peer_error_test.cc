/*
 * Pins the exact texts of PeerError, SnapshotError and status_text, and the choice between InDoubt
 * and Status for a failed transaction. The tests are tables of values built directly, with no
 * connection behind them. Several PeerError alternatives wrap another error and print its text, so
 * a change of wording in a wrapped type shows up here as well.
 */
#include "peer/peer_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/snapshot_error.h"

namespace vornix_peer {
namespace {

TEST(PeerError, DisplayTexts) {
  struct Case {
    PeerError error;
    std::string text;
  };
  // Transport errors print a fixed text and drop their detail, so "refused" does not appear. A
  // status without a message ends after its description; otherwise the message follows in quotes
  // with its own quotes and line breaks escaped. Codec and Snapshot print just the wrapped error,
  // while InDoubt prints the status and adds that the transaction may have been committed.
  const std::vector<Case> cases = {
      {PeerError::protocol("no endpoints configured"), "protocol error: no endpoints configured"},
      {PeerError::protocol("bad endpoint: empty host"), "protocol error: bad endpoint: empty host"},
      {PeerError::Closed{}, "connection closed"},
      {PeerError::Transport{TransportError{TransportError::Kind::Transport, "refused"}}, "transport error"},
      {PeerError::Transport{TransportError{TransportError::Kind::InvalidUri, "x"}}, "invalid URI"},
      {PeerError::status(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connect failed")),
       "code: 'The service is currently unavailable', message: \"connect failed\""},
      {PeerError::status(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "")),
       "code: 'The system is not in a state required for the operation's execution'"},
      {PeerError::status(grpc::Status(grpc::StatusCode::INTERNAL, "say \"no\"\n")),
       "code: 'Internal error', message: \"say \\\"no\\\"\\n\""},
      {PeerError::Codec{vornix_protocol::CodecError::truncated()}, "truncated wire payload"},
      {PeerError::MissingSealKey{vornix_core::EntityId{4398046511200}},
       "cannot seal for protection class 4398046511200: this peer holds no key for it"},
      {PeerError::Snapshot{SnapshotError::MalformedRoot{"orders"}},
       "malformed published root for database \"orders\""},
      {PeerError::TransactorBehind{0, 3, 1},
       "transactor basis 0 is behind peer basis 3: transaction 1 is not in the peer's value"},
      {PeerError::InDoubt{grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed")},
       "code: 'The service is currently unavailable', message: \"Socket closed\"; the transaction may have been "
       "committed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// Only the statuses of a connection that broke, or of a deadline, under a call that may have
// reached the server leave a transaction's outcome unknown.
TEST(PeerError, TransactionStatusesWhoseOutcomeIsUnknown) {
  using Code = grpc::StatusCode;
  struct Case {
    grpc::Status status;
    bool in_doubt;
  };
  // The code alone does not decide. UNAVAILABLE is in doubt for a broken socket and also for an
  // empty message, but not for "failed to connect to all addresses", where no connection existed
  // to carry the call. An unrecognised UNAVAILABLE text therefore belongs on the doubtful side, as
  // the empty one shows. CANCELLED counts as a plain status.
  const Case cases[] = {
      {grpc::Status(Code::UNAVAILABLE, "Socket closed"), true},
      {grpc::Status(Code::UNAVAILABLE, "Connection reset by peer"), true},
      {grpc::Status(Code::UNAVAILABLE, "Broken pipe"), true},
      {grpc::Status(Code::UNAVAILABLE, "keepalive watchdog timeout"), true},
      {grpc::Status(Code::UNAVAILABLE, ""), true},
      {grpc::Status(Code::DEADLINE_EXCEEDED, "Deadline Exceeded"), true},
      {grpc::Status(Code::UNAVAILABLE, "failed to connect to all addresses"), false},
      {grpc::Status(Code::FAILED_PRECONDITION, "transactor is on standby"), false},
      {grpc::Status(Code::INVALID_ARGUMENT, "unknown attribute"), false},
      {grpc::Status(Code::CANCELLED, "Cancelled"), false},
  };
  for (const auto& c : cases) {
    PeerError e = PeerError::transaction_status(c.status);
    EXPECT_EQ(e.is<PeerError::InDoubt>(), c.in_doubt) << c.status.error_message();
    // Checked together with InDoubt so that a status turned into some third kind of error fails
    // too.
    EXPECT_EQ(e.is<PeerError::Status>(), !c.in_doubt) << c.status.error_message();
  }
}

TEST(SnapshotError, DisplayTexts) {
  struct Case {
    SnapshotError error;
    std::string text;
  };
  // Database names are quoted and escaped: a"b\c comes out with a backslash before the quote and a
  // second one before the backslash. FormatTooNew takes the format found first and the supported
  // one second, so swapping 6 and 5 would reverse the message. The blob id needs 64 hex digits for
  // from_hex to give a value.
  const std::vector<Case> cases = {
      {SnapshotError::MalformedRoot{"orders"}, "malformed published root for database \"orders\""},
      {SnapshotError::MalformedRoot{"a\"b\\c"}, "malformed published root for database \"a\\\"b\\\\c\""},
      {SnapshotError::FormatTooNew{6, 5}, "storage format 6 is newer than supported format 5"},
      {SnapshotError::NoMetadataRoot{"orders"}, "published snapshot for database \"orders\" has no metadata root"},
      {SnapshotError::Codec{vornix_protocol::CodecError::truncated()}, "truncated wire payload"},
      {SnapshotError::Store{vornix_store::StoreError::MissingBlob{
           vornix_store::BlobId::from_hex(std::string(64, 'a')).value()}},
       "reachable blob is missing: " + std::string(64, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// Codes beyond the table read as Unknown, as the framework reads them. (20 is past the table yet
// inside the enumeration's range, so reading it is defined.)
TEST(StatusText, EveryCodeHasItsDescription) {
  // OK has a description like the other codes, and an empty message leaves out the message part
  // altogether.
  EXPECT_EQ(status_text(grpc::Status(grpc::StatusCode::OK, "")), "code: 'The operation completed successfully'");
  EXPECT_EQ(status_text(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "")),
            "code: 'The request does not have valid authentication credentials'");
  // The message is kept even when the code itself is not known.
  EXPECT_EQ(status_text(grpc::Status(static_cast<grpc::StatusCode>(20), "odd")),
            "code: 'Unknown error', message: \"odd\"");
}

}  // namespace
}  // namespace vornix_peer
