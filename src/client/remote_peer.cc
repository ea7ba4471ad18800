/*
 * Carries out reads and transactions through calls to a peer server and converts the replies into
 * client types. The backend holds no database value, only a client and a database name, and each
 * read sends its view along. Query and datoms collect a stream to its end before they answer, so a
 * failure midway yields an error and no partial result; the other operations take a single reply.
 * All handles of a peer share one backend.
 */
#include "client/remote_peer.h"

#include <utility>
#include <variant>

#include "client/remote_wire.h"
#include "peer/transactor_channel.h"
#include "protocol/datoms.h"
#include "protocol/query_result.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_client::remote {

namespace {

// A view, not a copy: the string, here a field of a reply or chunk, must stay alive and unchanged
// while the span is in use.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Task<ClientResult<QueryAnswer>> RemoteDbBackend::query(ClientView view, Edn query, std::vector<Edn> args,
                                                       std::optional<std::uint64_t> fuel) {
  // The copy in the frame shares the channel and keeps it open for the length of the call.
  PeerServerClient client = client_;
  auto reader = co_await client.query(query_request(db_name_, view, query, args, fuel));
  if (!reader) co_return std::unexpected(ClientError(std::move(reader.error())));
  // A chunk's `last` is not consulted: only the end of the stream ends the result.
  std::vector<pb::QueryResultChunk> chunks;
  for (;;) {
    // A read has three outcomes: an error when the stream failed, an empty value at its regular
    // end, and otherwise a message.
    auto next = co_await reader->read();
    if (!next) co_return std::unexpected(ClientError(std::move(next.error())));
    if (!*next) break;
    chunks.push_back(std::move(**next));
  }
  // The chunks are only read here, not moved from, because the shape is taken from them
  // afterwards. Chunks that do not join are reported as Invalid with the text of the cause.
  auto joined = vornix_protocol::assemble_query_result(chunks);
  if (!joined) co_return std::unexpected(ClientError::invalid(joined.error().to_string()));
  co_return QueryAnswer{std::move(*joined), static_cast<QueryShape>(query_shape(chunks))};
}

Task<ClientResult<Edn>> RemoteDbBackend::pull(ClientView view, Edn pattern, Edn entity) {
  PeerServerClient client = client_;
  auto reply = co_await client.pull(pull_request(db_name_, view, pattern, entity));
  if (!reply) co_return std::unexpected(ClientError(std::move(reply.error())));
  auto value = vornix_protocol::decode_edn(as_bytes(reply->result()));
  if (!value) co_return std::unexpected(ClientError(value.error()));
  co_return std::move(*value);
}

Task<ClientResult<std::vector<DatomRow>>> RemoteDbBackend::datoms(ClientView view, std::uint8_t index,
                                                                  std::vector<Edn> components,
                                                                  std::uint64_t limit) {
  PeerServerClient client = client_;
  auto reader = co_await client.datoms(datoms_request(db_name_, view, index, components, limit));
  if (!reader) co_return std::unexpected(ClientError(std::move(reader.error())));
  // One table for the whole call, so a keyword keeps its id across chunks.
  vornix_core::KeywordInterner names;
  std::vector<DatomRow> rows;
  // Rows are not counted against the limit here; it travels in the request, and the loop keeps
  // what the stream delivers.
  for (;;) {
    auto next = co_await reader->read();
    if (!next) co_return std::unexpected(ClientError(std::move(next.error())));
    if (!*next) break;
    auto datoms = vornix_protocol::decode_datoms(as_bytes((*next)->datoms()), names);
    if (!datoms) co_return std::unexpected(ClientError(datoms.error()));
    // Keyword ids in a decoded value have meaning only in the table used to decode it. Rendering
    // at once with that table gives rows that no longer depend on it when the call ends.
    for (auto& d : *datoms) rows.push_back(DatomRow{d.e.value, d.a.value, render_value(d.v, names), d.tx.value, d.added});
  }
  co_return rows;
}

Task<ClientResult<ClientDbStats>> RemoteDbBackend::stats(ClientView view) {
  PeerServerClient client = client_;
  auto reply = co_await client.stats(stats_request(db_name_, view));
  if (!reply) co_return std::unexpected(ClientError(std::move(reply.error())));
  // Four plain numbers matched by position: swapping two would compile and give wrong stats.
  co_return ClientDbStats{reply->basis_t(), reply->datom_count(), reply->entity_count(), reply->attribute_count()};
}

Task<ClientResult<std::shared_ptr<RemotePeer>>> RemotePeer::connect(std::string endpoint, std::string database,
                                                                    std::optional<std::string> token,
                                                                    std::optional<vornix_peer::TlsConfig> tls) {
  // Framework retries are off because a transaction sent twice without the caller's knowledge
  // could be applied twice.
  auto channel = co_await vornix_peer::open_channel(std::move(endpoint), std::move(tls),
                                                    vornix_peer::FrameworkRetries::Off);
  if (!channel) {
    auto& error = channel.error();
    // Protocol and transport failures are unwrapped into the client's own forms. Both tests must
    // precede the last return, which moves the error away.
    if (auto* p = error.get_if<vornix_peer::PeerError::Protocol>()) co_return std::unexpected(ClientError::protocol(p->text));
    if (auto* t = error.get_if<vornix_peer::PeerError::Transport>()) co_return std::unexpected(ClientError(t->error));
    co_return std::unexpected(ClientError(std::move(error)));
  }
  // The database name is only stored at this point; it first goes out with a later request.
  auto backend = std::make_shared<RemoteDbBackend>(
      PeerServerClient(std::move(*channel), vornix_protocol::TokenInterceptor{std::move(token)}), std::move(database));
  co_return std::make_shared<RemotePeer>(std::move(backend));
}

Task<ClientResult<Db>> RemotePeer::db() { co_return Db(vornix_protocol::ViewCurrent{}, backend_); }

// Makes no call: a current-view handle holds no snapshot that could be out of date, as the view is
// sent again with each read.
Task<ClientResult<Db>> RemotePeer::sync() { co_return Db(vornix_protocol::ViewCurrent{}, backend_); }

Task<ClientResult<ClientTxReport>> RemotePeer::transact(std::vector<Edn> forms) {
  // The shared reference keeps the backend, and the name that db_name points into, alive during
  // the call; the returned handle then uses it as well.
  auto backend = backend_;
  PeerServerClient client = backend->client();
  auto reply = co_await client.transact(transact_request(backend->db_name(), forms));
  if (!reply) {
    // Separates failures after which the transaction may still have been applied. They become
    // InDoubt, which tells the caller that simply repeating the transaction could apply it a
    // second time.
    if (vornix_peer::outcome_unknown(reply.error())) {
      co_return std::unexpected(ClientError(vornix_peer::PeerError::InDoubt{std::move(reply.error())}));
    }
    co_return std::unexpected(ClientError(std::move(reply.error())));
  }
  // The server has already replied without an error, so a failure from here on means that its
  // reply could not be read, not that the transaction was refused.
  auto tempids = decode_tempids(reply->tempids());
  if (!tempids) {
    if (auto* codec = std::get_if<vornix_protocol::CodecError>(&tempids.error().cause))
      co_return std::unexpected(ClientError(*codec));
    co_return std::unexpected(ClientError::protocol(std::get<std::string>(tempids.error().cause)));
  }
  // Pinned: every read on it asks for the as-of view at the transaction's basis.
  co_return ClientTxReport{Db(vornix_protocol::ViewAsOf{reply->basis_t()}, backend), reply->basis_before(),
                           reply->basis_t(), reply->tx_instant(), std::move(*tempids)};
}

}  // namespace vornix_client::remote
