#include "peer/run_loop.h"

#include <algorithm>
#include <utility>

#include "peer/apply_item.h"
#include "peer/transactor_channel.h"
#include "runtime/grpc_stream.h"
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

Task<std::expected<OpenSubscription, PeerError>> open_subscription(const ConnectConfig& cfg, std::size_t at,
                                                                   std::uint64_t resume_basis) {
  auto channel = co_await open_channel(cfg.endpoints[at], cfg.tls, FrameworkRetries::On, cfg.connect_timeout,
                                      cfg.keepalive);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  TransactorClient client = make_client(std::move(*channel), cfg.token);
  pb::SubscribeRequest request;
  request.set_database(cfg.db_name);
  request.set_protocol_revision(pb::kProtocolRevision);
  request.set_resume_basis_t(resume_basis);
  auto stream = co_await client.subscribe(std::move(request), cfg.connect_timeout);
  if (!stream) co_return std::unexpected(PeerError::status(std::move(stream.error())));
  co_return OpenSubscription{std::move(client), std::move(*stream)};
}

Task<std::expected<Resubscription, PeerError>> reconnect(std::shared_ptr<Inner> inner, std::size_t index) {
  const ConnectConfig& cfg = inner->config;
  const std::size_t at = index % cfg.endpoints.size();
  auto opened = co_await open_subscription(cfg, at, inner->basis.get());
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto first = co_await opened->stream.read(cfg.connect_timeout);
  auto accepted = accept_handshake(*inner, std::move(first));
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  inner->replace_client(std::move(opened->client));
  inner->endpoint_index.store(at);
  co_return Resubscription{std::move(opened->stream), *accepted};
}

Task<void> run_loop(std::shared_ptr<Inner> inner, std::optional<TransactorClient::Subscription> stream) {
  const ConnectConfig& cfg = inner->config;
  const auto initial = std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.initial_backoff);
  const auto maximum = std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.max_backoff);
  const std::chrono::steady_clock::duration first_answer = cfg.connect_timeout;
  auto wait = initial;
  std::size_t index = inner->endpoint_index.load();
  // The basis the stream's handshake announced. Until the value reaches it, the stream has not
  // answered the resubscription yet: its reads wait no longer than the backfill's limit, and the
  // expiry of that limit counts as a failed attempt at that endpoint.
  std::uint64_t backfill_target = 0;
  std::optional<BackfillLimit> backfill;
  for (;;) {
    if (stream) {
      const bool backfilling = inner->basis.get() < backfill_target;
      auto limit = read_limit(*inner);
      bool first_answer_bound = false;
      if (backfilling) {
        const auto left = backfill->left();
        if (!limit || *limit >= left) {
          limit = left;
          first_answer_bound = true;
        }
      }
      auto read = co_await stream->read(limit);
      if (!read || !*read) {
        if (first_answer_bound && !read && vornix_runtime::is_read_time_out(read.error())) {
          index = (index + 1) % cfg.endpoints.size();
        }
        stream.reset();  // otherwise the next attempt goes to the same endpoint
      } else {
        // A message whose item fails to apply does not count: a report that always fails must not
        // make the loop resubscribe at the initial wait for ever.
        auto applied = apply_item(*inner, **read);
        if (applied) {
          wait = initial;
          if (backfilling) backfill->seen(inner->basis.get());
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
      backfill_target = attempt->handshake_basis;
      backfill.emplace(first_answer, inner->basis.get());
      stream.emplace(std::move(attempt->stream));
    } else {
      index = (index + 1) % cfg.endpoints.size();
    }
  }
}

}  // namespace vornix_peer
