/*
 * Keeps one receiver behind a mutex, so once set_event_receiver returns, no warn is still running
 * the old one.
 */
#include "store/segment_cache/cache_events.h"

#include <mutex>
#include <utility>

namespace vornix_store::segment_cache {
namespace {
std::mutex receiver_mutex;
EventReceiver& receiver() {
  static EventReceiver r;
  return r;
}
}  // namespace

EventReceiver set_event_receiver(EventReceiver r) {
  std::lock_guard lock(receiver_mutex);
  return std::exchange(receiver(), std::move(r));
}

void warn(std::string message, std::string error, std::optional<std::string> segment_id) {
  // Held during the call below, so a receiver must not call warn or set_event_receiver itself.
  std::lock_guard lock(receiver_mutex);
  if (receiver())
    receiver()(CacheEvent{"vornix_store::segment_cache", std::move(message), std::move(error), std::move(segment_id)});
}

}  // namespace vornix_store::segment_cache
