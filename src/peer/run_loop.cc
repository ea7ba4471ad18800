#include "peer/run_loop.h"

#include <algorithm>
#include <utility>

#include "peer/apply_item.h"
#include "peer/transactor_channel.h"
#include "runtime/sleep.h"

namespace vornix_peer {

using vornix_runtime::Task;

std::optional<std::chrono::steady_clock::duration> read_limit(const Inner& inner) {
  auto timeout = inner.heartbeat_deadline();
  if (!timeout) return std::nullopt;
  // Far beyond any real interval, and small enough that now + limit cannot overflow.
  constexpr std::uint64_t kMaxMillis = std::uint64_t{1} << 40;
  if (timeout->count() > kMaxMillis) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(timeout->count()));
}

Task<std::expected<TransactorClient::Subscription, PeerError>> reconnect(std::shared_ptr<Inner> inner,
                                                                         std::size_t index) {
  const ConnectConfig& cfg = inner->config;
  const std::size_t at = index % cfg.endpoints.size();
  auto channel = co_await open_channel(cfg.endpoints[at], cfg.tls);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  TransactorClient client = make_client(std::move(*channel), cfg.token);

  pb::SubscribeRequest request;
  request.set_database(cfg.db_name);
  request.set_protocol_revision(pb::kProtocolRevision);
  request.set_resume_basis_t(inner->basis.get());
  auto stream = co_await client.subscribe(std::move(request));
  if (!stream) co_return std::unexpected(PeerError::status(std::move(stream.error())));

  auto first = co_await stream->read(read_limit(*inner));
  auto accepted = accept_handshake(*inner, std::move(first));
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  inner->replace_client(std::move(client));
  inner->endpoint_index.store(at);
  co_return std::move(*stream);
}

Task<void> run_loop(std::shared_ptr<Inner> inner, std::optional<TransactorClient::Subscription> stream) {
  const ConnectConfig& cfg = inner->config;
  const auto initial = std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.initial_backoff);
  const auto maximum = std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.max_backoff);
  auto wait = initial;
  std::size_t index = inner->endpoint_index.load();
  for (;;) {
    if (stream) {
      auto read = co_await stream->read(read_limit(*inner));
      if (!read || !*read) {
        stream.reset();  // the next attempt goes to the same endpoint
      } else {
        // A message whose item fails to apply does not count: a report that always fails must not
        // make the loop resubscribe at the initial wait for ever.
        auto applied = apply_item(*inner, **read);
        if (applied) {
          wait = initial;
        } else {
          stream.reset();
        }
      }
      if (stream) continue;
    }
    Task<void> pause = cfg.backoff_sleep ? cfg.backoff_sleep(wait) : vornix_runtime::sleep(wait);
    co_await std::move(pause);
    wait = std::min(wait * 2, maximum);
    auto attempt = co_await reconnect(inner, index);
    if (attempt) {
      index = inner->endpoint_index.load();
      stream.emplace(std::move(*attempt));
    } else {
      index = (index + 1) % cfg.endpoints.size();
    }
  }
}

}  // namespace vornix_peer
