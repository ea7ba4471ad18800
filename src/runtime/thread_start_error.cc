/*
 * Tells a refused thread start apart by its cause, by mapping a stack-sized region and unmapping
 * it at once. When that probe fails, the cause counts as memory shortage; otherwise the refusal
 * becomes a ThreadStartError carrying the system's code. One entry point classifies an error
 * already in hand, the other provokes one with a trial thread.
 */
#include "runtime/thread_start_error.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <string>
#include <thread>

namespace vornix_runtime {

ThreadStartError::ThreadStartError(std::error_code cause) {
  try {
    // The text is cut to 127 characters and a terminator, so a long reason is shortened.
    std::snprintf(text_, sizeof text_, "cannot start a thread: %s", cause.message().c_str());
  } catch (const std::bad_alloc&) {
    // Short of memory too: the code alone.
    std::snprintf(text_, sizeof text_, "cannot start a thread: error %d", cause.value());
  }
}

namespace {

// Whether a new thread's stack, as the C library would map it, finds no room now.
bool no_room_for_a_stack() {
  // 8,388,608 bytes, kept when the default attributes cannot be read.
  std::size_t size = std::size_t{8} << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  void* stack = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return true;
  ::munmap(stack, size);
  return false;
}

}  // namespace

void throw_thread_start_failure(std::error_code cause) {
  if (no_room_for_a_stack()) throw std::bad_alloc();
  throw ThreadStartError(cause);
}

std::optional<ThreadStartError> refused_thread_start() {
  try {
    std::thread([] {}).join();
  } catch (const std::system_error& refused) {
    if (refused.code() == std::errc::resource_unavailable_try_again && !no_room_for_a_stack()) {
      return ThreadStartError(refused.code());
    }
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

}  // namespace vornix_runtime
