// The cache's warning events and the process-wide receiver for them (none unless one is set).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vornix_store::segment_cache {

struct CacheEvent {
  std::string target;  // "vornix_store::segment_cache"
  std::string message;
  std::string error;
  std::optional<std::string> segment_id;
};

using EventReceiver = std::function<void(const CacheEvent&)>;

// Replaces the receiver; an empty function drops events. Returns the previous one.
EventReceiver set_event_receiver(EventReceiver receiver);
void warn(std::string message, std::string error, std::optional<std::string> segment_id = std::nullopt);

}  // namespace vornix_store::segment_cache
