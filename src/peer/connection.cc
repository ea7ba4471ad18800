/*
 * Derives the subscription's read time-out and hands out copies of the database value, made under
 * the shared lock so that no report is applied midway.
 */
#include "peer/connection.h"

#include <limits>

namespace vornix_peer {

std::optional<ReadTimeout> Inner::heartbeat_deadline() const {
  if (config.heartbeat_timeout) return ReadTimeout(static_cast<std::uint64_t>(config.heartbeat_timeout->count()));
  std::uint64_t interval = heartbeat_interval_ms.load(std::memory_order_relaxed);
  if (interval == 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 5000 gives 15000; above kMax / 3 the product would wrap to a short time-out.
  return ReadTimeout(interval > kMax / 3 ? kMax : interval * 3);
}

vornix_db::Db Connection::db() const {
  std::shared_lock lock(inner_->state_mutex);
  return inner_->state->db;
}

}  // namespace vornix_peer
