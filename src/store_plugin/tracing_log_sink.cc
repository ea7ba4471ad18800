/*
 * Delivers a plug-in's log events to the process-wide receiver. The table's functions turn the
 * self pointer back into a TracingLogSink, copy the two texts out and call event, which reads the
 * receiver under receiver_mutex and calls it outside the lock.
 */
#include "store_plugin/tracing_log_sink.h"

#include <mutex>
#include <new>
#include <utility>

#include "store_plugin/abi_values.h"

namespace vornix_store_plugin {

namespace {

std::mutex receiver_mutex;

LogReceiver& receiver() {
  static LogReceiver* const r = new LogReceiver;  // never destroyed: plug-in threads may log at exit
  return *r;
}

void sink_release(void* self) noexcept { delete static_cast<TracingLogSink*>(self); }

// An exception must not cross into the plug-in's code, and leaving a noexcept function by one
// would end the process, so failures here, the receiver's included, are dropped.
void sink_event(void* self, std::uint8_t level, vx_buf message, vx_buf fields) noexcept {
  // The texts are the host's to release whatever happens.
  try {
    auto m = take_text(message);
    auto f = take_text(fields);
    static_cast<const TracingLogSink*>(self)->event(level, std::move(m), std::move(f));
  } catch (...) {
  }
}

const vx_log_sink_vtable kSinkTable = {1, sink_release, sink_event};

}  // namespace

LogReceiver set_log_receiver(LogReceiver r) {
  std::lock_guard lock(receiver_mutex);
  return std::exchange(receiver(), std::move(r));
}

void TracingLogSink::event(std::uint8_t level, std::string message, std::string fields) const {
  // Works on a copy so that a receiver may itself call set_log_receiver without deadlock; one just
  // replaced can still get an event already under way.
  LogReceiver r;
  {
    std::lock_guard lock(receiver_mutex);
    r = receiver();
  }
  if (!r) return;
  LogLevel mapped = level <= VX_LEVEL_ERROR ? static_cast<LogLevel>(level) : LogLevel::Debug;
  r(LogEvent{"vornix_store_plugin", mapped, std::move(message), backend, std::move(fields)});
}

vx_log_sink TracingLogSink::make(std::string backend) {
  return vx_log_sink{new TracingLogSink{std::move(backend)}, &kSinkTable};
}

}  // namespace vornix_store_plugin
