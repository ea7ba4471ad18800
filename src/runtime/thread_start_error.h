// A thread the system would not start (a process or thread limit). It is a
// std::bad_alloc, a resource as short as memory, so that every caller that copes with an
// allocation failure copes with it too; only the text differs, for whoever shows it to a user:
// "cannot start a thread: " and the system's reason.
#pragma once

#include <new>
#include <optional>
#include <system_error>

namespace vornix_runtime {

class ThreadStartError : public std::bad_alloc {
 public:
  explicit ThreadStartError(std::error_code cause);
  const char* what() const noexcept override { return text_; }

 private:
  char text_[128];  // copied without allocating, as an exception must be
};

// What a thread start the system refused with `cause` throws: std::bad_alloc when there is no
// room for a thread's stack (the system says EAGAIN for that too, under an address-space limit),
// else ThreadStartError.
[[noreturn]] void throw_thread_start_failure(std::error_code cause);

// Starts a thread that ends at once and joins it: the error when the system refuses it now (not
// for lack of memory), else none. For a failure that may be a thread another library could not
// start and did not report (gRPC's own threads, whose calls then only time out).
std::optional<ThreadStartError> refused_thread_start();

}  // namespace vornix_runtime
