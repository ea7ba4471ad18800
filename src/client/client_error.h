// The one error of the client layer. It has no text of its own: the facade renders it from the
// wrapped error, which keeps its own variant.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "core/kind_error.h"
#include "peer/peer_error.h"
#include "protocol/codec_error.h"
#include "query/query_error.h"

namespace vornix_client {

class ClientErrorKinds {
 public:
  // The variants, in their declared order.
  struct Peer { vornix_peer::PeerError error; };
  struct Query { vornix_query::QueryError error; };
  struct Status { std::shared_ptr<const grpc::Status> status; };  // boxed: a status is large
  struct Transport { vornix_peer::TransportError error; };
  struct Codec { vornix_protocol::CodecError error; };
  struct Invalid { std::string text; };
  struct Protocol { std::string text; };

  using Payload = std::variant<Peer, Query, Status, Transport, Codec, Invalid, Protocol>;
};

class ClientError : public vornix_core::KindError<ClientErrorKinds, ClientErrorKinds::Payload> {
 public:
  using KindError::KindError;

  // Each wrapped error converts into its variant unchanged.
  ClientError(vornix_peer::PeerError e) : KindError(Peer{std::move(e)}) {}            // NOLINT
  ClientError(vornix_query::QueryError e) : KindError(Query{std::move(e)}) {}         // NOLINT
  ClientError(grpc::Status s)                                                         // NOLINT
      : KindError(Status{std::make_shared<const grpc::Status>(std::move(s))}) {}
  ClientError(vornix_peer::TransportError e) : KindError(Transport{std::move(e)}) {}  // NOLINT
  ClientError(vornix_protocol::CodecError e) : KindError(Codec{std::move(e)}) {}      // NOLINT

  static ClientError invalid(std::string text) { return Invalid{std::move(text)}; }
  static ClientError protocol(std::string text) { return Protocol{std::move(text)}; }
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

}  // namespace vornix_client
