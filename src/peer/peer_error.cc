/*
 * Sorts failed transaction calls by whether the transaction may have been committed, and renders
 * every kind of peer error as text. transaction_status relies on outcome_unknown to choose between
 * InDoubt and Status; to_string later picks the wording by the alternative held, and both of those
 * go through status_text.
 */
#include "peer/peer_error.h"

#include <array>
#include <string_view>

#include "core/text.h"

namespace vornix_peer {

std::string TransportError::to_string() const {
  switch (kind) {
    case Kind::Transport: return "transport error";
    case Kind::InvalidUri: return "invalid URI";
    case Kind::InvalidUserAgent: return "user agent is not a valid header value";
    case Kind::TlsForUnixSocket: return "cannot apply TLS config for unix domain socket";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "transport error";
}

std::string status_text(const grpc::Status& status) {
  // Indexed by the numeric gRPC status code, 0 to 16, so the order must stay that of the codes: 5,
  // NOT_FOUND, reads "Some requested entity was not found".
  static constexpr std::array<std::string_view, 17> kDescriptions = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  // As an unsigned number a negative code becomes very large, so the single bound check below
  // covers both ends: -1 selects entry 2, as 17 does.
  auto code = static_cast<unsigned>(status.error_code());
  // Codes outside the table are read as Unknown, as the framework does.
  std::string out = "code: '";
  out += kDescriptions[code < kDescriptions.size() ? code : 2];
  out += "'";
  // With no message the text ends after the description, as in code: 'Internal error'.
  if (!status.error_message().empty()) {
    out += ", message: ";
    vornix_core::append_quoted(out, status.error_message());
  }
  return out;
}

bool outcome_unknown(const grpc::Status& status) {
  switch (status.error_code()) {
    // The deadline can pass after the server has committed but before its reply arrives, so the
    // caller cannot tell which happened.
    case grpc::StatusCode::DEADLINE_EXCEEDED: return true;
    // Decided by the message text alone, with a case-sensitive search: "failed to connect to all
    // addresses" counts as a call that was not delivered and gives false, while "Socket closed"
    // gives true and the call becomes InDoubt, which is not retried.
    case grpc::StatusCode::UNAVAILABLE: return status.error_message().find("connect") == std::string::npos;
    default: return false;
  }
}

PeerError PeerError::transaction_status(grpc::Status s) {
  if (outcome_unknown(s)) return InDoubt{std::move(s)};
  return Status{std::move(s)};
}

std::string PeerError::to_string() const {
  // std::visit needs an overload for each alternative of `data`, so a new kind of error also needs
  // its text here.
  struct Text {
    std::string operator()(const Transport& v) const { return v.error.to_string(); }
    std::string operator()(const Status& v) const { return status_text(v.status); }
    std::string operator()(const Codec& v) const { return v.error.to_string(); }
    std::string operator()(const Snapshot& v) const { return v.error.to_string(); }
    std::string operator()(const Protocol& v) const { return "protocol error: " + v.text; }
    std::string operator()(const Closed&) const { return "connection closed"; }
    std::string operator()(const TxForm& v) const { return v.error.to_string(); }
    std::string operator()(const MissingSealKey& v) const {
      return "cannot seal for protection class " + v.class_id.to_string() + ": this peer holds no key for it";
    }
    std::string operator()(const Protect& v) const { return v.error.to_string(); }
    std::string operator()(const TransactorBehind& v) const {
      return "transactor basis " + std::to_string(v.transactor_basis) + " is behind peer basis " +
             std::to_string(v.peer_basis) + ": transaction " + std::to_string(v.t) + " is not in the peer's value";
    }
    std::string operator()(const InDoubt& v) const {
      return status_text(v.status) + "; the transaction may have been committed";
    }
  };
  return std::visit(Text{}, data);
}

}  // namespace vornix_peer
