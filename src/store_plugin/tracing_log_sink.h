// The host's log sink handed to a plug-in with every open: it turns the plug-in's events into
// structured events of the process-wide receiver (none unless one is set), which is also where
// levels are filtered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "store_abi/store_abi.h"

namespace vornix_store_plugin {

enum class LogLevel : std::uint8_t { Debug, Info, Warning, Error };

struct LogEvent {
  std::string target;  // "vornix_store_plugin"
  LogLevel level = LogLevel::Debug;
  std::string message;
  std::string backend;  // the back end's kind
  std::string fields;   // the plug-in's fields text, as one string
};

using LogReceiver = std::function<void(const LogEvent&)>;

// Replaces the receiver; an empty function drops events. Returns the previous one.
LogReceiver set_log_receiver(LogReceiver receiver);

struct TracingLogSink {
  std::string backend;

  // Emits one event; the plug-in's level maps Debug, Info, Warn, Error to the same levels and any
  // other value to Debug. Safe from any thread.
  void event(std::uint8_t level, std::string message, std::string fields) const;

  // A sink for a plug-in to own; its release deletes it.
  static vx_log_sink make(std::string backend);
};

}  // namespace vornix_store_plugin
