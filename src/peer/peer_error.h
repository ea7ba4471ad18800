// The error of every operation of the peer connection, the transport error it wraps, and the
// display text of a gRPC status that every status-derived error shows.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/ids.h"
#include "core/kind_error.h"
#include "db/protect_error.h"
#include "forms/tx_form_error.h"
#include "peer/snapshot_error.h"
#include "protocol/codec_error.h"

namespace vornix_peer {

// A failure to reach an endpoint. Only the kind is displayed; the cause is kept for debugging.
struct TransportError {
  enum class Kind : std::uint8_t {
    Transport,         // "transport error": connecting, or the connection, failed
    InvalidUri,        // "invalid URI"
    InvalidUserAgent,  // "user agent is not a valid header value"
    TlsForUnixSocket,  // "cannot apply TLS config for unix domain socket"
  };
  Kind kind = Kind::Transport;
  std::string cause;

  std::string to_string() const;
};

// "code: '{description}'", then ", message: {quoted message}" when the message is not empty.
std::string status_text(const grpc::Status& status);

// Whether a call that failed with `status` may still have been carried out: the connection broke
// or the deadline passed while it was in flight (Unavailable or DeadlineExceeded), unless the
// status says the connection was never made (Unavailable whose message contains "connect").
bool outcome_unknown(const grpc::Status& status);

class PeerErrorKinds {
 public:
  // The variants, in their declared order; each displays as noted.
  struct Transport { TransportError error; };            // the transport error's text
  struct Status { grpc::Status status; };                // status_text
  struct Codec { vornix_protocol::CodecError error; };   // the codec error's text
  struct Snapshot { SnapshotError error; };              // the snapshot error's text
  struct Protocol { std::string text; };                 // "protocol error: {}"
  struct Closed {};                                      // "connection closed"
  struct TxForm { vornix_forms::TxFormError error; };    // the form error's text
  struct MissingSealKey { vornix_core::EntityId class_id; };
  // ^ "cannot seal for protection class {}: this peer holds no key for it"
  struct Protect { vornix_db::protect::ProtectError error; };  // the protection error's text
  // A transactor that lost history committed transaction t under a t this peer already holds.
  struct TransactorBehind {
    std::uint64_t transactor_basis;  // the transactor's basis before it committed t
    std::uint64_t peer_basis;
    std::uint64_t t;
  };
  // ^ "transactor basis {} is behind peer basis {}: transaction {} is not in the peer's value"

  // A transaction's call that ended with the status of a broken connection or of its deadline,
  // after its request may have reached the transactor.
  struct InDoubt { grpc::Status status; };
  // ^ status_text, then "; the transaction may have been committed"

  using Payload = std::variant<Transport, Status, Codec, Snapshot, Protocol, Closed, TxForm, MissingSealKey, Protect,
                               TransactorBehind, InDoubt>;
};

class PeerError : public vornix_core::KindError<PeerErrorKinds, PeerErrorKinds::Payload> {
 public:
  using KindError::KindError;

  static PeerError protocol(std::string text) { return Protocol{std::move(text)}; }
  static PeerError status(grpc::Status s) { return Status{std::move(s)}; }
  // A transaction's failed call: InDoubt when its status leaves the outcome unknown (below), else
  // Status.
  static PeerError transaction_status(grpc::Status s);

  std::string to_string() const;
};

}  // namespace vornix_peer
