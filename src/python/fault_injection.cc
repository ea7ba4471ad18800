/*
 * Makes an asyncio bridge operation fail on demand, for tests. inject_fault maps two words to a
 * stage and a failure, refuses pairs that have no meaning, and starts one of several small
 * coroutines. Faults in the call are thrown at once, those of the operation come from the
 * coroutine, and those of the result come from the converter given to bridge. Faults of the pools
 * and of the hand-over are armed through process-wide hooks just before the operation is bridged.
 */
#include "python/fault_injection.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "python/bridge.h"
#include "python/from_edn.h"
#include "python/guarded.h"
#include "runtime/run_blocking.h"
#include "runtime/runtime.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_python {
namespace {

using vornix_ffi::FfiResult;
using vornix_runtime::Task;

// The order carries meaning twice: it matches kStages in inject_fault, and the stages from Thread
// on accept only the memory failure.
enum class Stage { Call, Start, Wait, Build, None, Convert, Thread, Queue, Drop, Settle, Read, Spin };
enum class Failure { Memory, Runtime, Facade, Python };

// Facade and Python would come out as a runtime_error here, so callers deal with those two before
// they get this far.
[[noreturn]] void throw_failure(Failure f) {
  if (f == Failure::Memory) throw std::bad_alloc();
  throw std::runtime_error("injected fault");
}

// Fails before its first wait for Start and after the timer for Wait. For Build, Convert and None
// it succeeds with delay_ms, and any fault is then left to the converter.
Task<FfiResult<long long>> faulty(Stage stage, Failure failure, long long delay_ms) {
  if (stage == Stage::Start) {
    if (failure == Failure::Facade) {
      co_return std::unexpected(FfiError{"injected fault", std::nullopt, FfiErrorKind::Storage});
    }
    throw_failure(failure);
  }
  // The timer runs on the coroutine's own executor, so the wait suspends the operation instead of
  // blocking a worker.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(delay_ms));
  co_await timer.async_wait(asio::use_awaitable);
  if (stage == Stage::Wait) {
    if (failure == Failure::Facade) {
      co_return std::unexpected(FfiError{"injected fault", std::nullopt, FfiErrorKind::Storage});
    }
    throw_failure(failure);
  }
  co_return delay_ms;
}

// Converts [v] as a query result is converted, failing part way with `f`.
PyObject* convert_failing(Failure f, long long v) {
  // Static because conversion_fault is a plain function pointer, and a lambda with captures would
  // not convert to one.
  static Failure failure;  // read by the fault, which runs at once with the lock held
  failure = f;
  detail::conversion_fault = [] {
    // Disarmed before the throw, so later conversions are not hit.
    detail::conversion_fault = nullptr;
    throw_failure(failure);
  };
  vornix_query::Edn::Items items;
  items.push_back(vornix_query::Edn::make_long(v));
  // The temporary picks the consuming overload, the one that calls the hook.
  return composite_to_python(vornix_ffi::CompositeValue::from_result(vornix_query::Edn::make_vector(std::move(items))));
}

// A job on the read pool, as a read's evaluation is one; queued as `stage` says.
Task<FfiResult<long long>> on_read_pool(Stage stage, long long value) {
  auto job = [value] { return value; };
  std::expected<long long, vornix_runtime::BlockingError> done;
  if (stage == Stage::Queue) {
    // Stands in for the step that queues the job and throws in its place. The plus sign turns the
    // lambda into a function pointer.
    auto refuse = [](std::move_only_function<void()>) { throw std::bad_alloc(); };
    done = co_await vornix_runtime::detail::run_submitted(std::move(job), +refuse);
  } else {
    done = co_await vornix_runtime::run_on_read_pool(std::move(job));
  }
  if (!done) {
    // Rethrown so that a bad_alloc keeps its type on the way to the bridge. A failure without an
    // exception becomes a storage error carrying its text.
    if (done.error().exception) std::rethrow_exception(done.error().exception);
    co_return std::unexpected(FfiError{done.error().to_string(), std::nullopt, FfiErrorKind::Storage});
  }
  co_return *done;
}

// A read that runs until its stop is requested (at most `limit_ms`). It says on standard output
// when it starts and when it is stopped, where a test that cannot await it (at exit) sees it.
Task<FfiResult<long long>> spin(long long limit_ms) {
  auto job = [limit_ms](std::stop_token stop) {
    // A direct write has no buffer in the process, so the line is out even if the process ends
    // without flushing its streams.
    constexpr std::string_view kStarted = "read started\n";
    (void)!::write(STDOUT_FILENO, kStarted.data(), kStarted.size());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // The short sleep lets the job notice a stop request within about a millisecond. Reaching the
    // time limit with no request ends the job without a second line.
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (stop.stop_requested()) {
      constexpr std::string_view kStopped = "read stopped\n";
      (void)!::write(STDOUT_FILENO, kStopped.data(), kStopped.size());
    }
    return limit_ms;
  };
  auto done = co_await vornix_runtime::run_on_read_pool(std::move(job));
  if (!done) co_return std::unexpected(FfiError{done.error().to_string(), std::nullopt, FfiErrorKind::Storage});
  co_return *done;
}

// Parks on a waiter that nobody holds: the runtime drops the continuation, as it does when it
// cannot allocate a resumption.
Task<FfiResult<long long>> dropped() {
  // The only shared pointer to the waiter is given away here, so no other code can resume this
  // coroutine through it.
  co_await vornix_runtime::detail::park(std::make_shared<vornix_runtime::detail::Waiter>());
  co_return 0;
}

}  // namespace

bool fault_injection_enabled() {
  const char* v = std::getenv("VORNIX_TEST_FAULTS");
  // A variable set to empty text counts as not set.
  return v && *v;
}

PyObject* inject_fault(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"stage", "failure", "delay_ms", "count", nullptr};
  const char* stage_text = nullptr;
  const char* failure_text = nullptr;
  long long delay_ms = 0;
  int count = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss|Li:_inject_fault", const_cast<char**>(kKeywords), &stage_text,
                                   &failure_text, &delay_ms, &count)) {
    return nullptr;
  }
  static constexpr std::string_view kStages[] = {"call",  "start", "wait",   "build", "none", "convert",
                                                 "thread", "queue", "drop", "settle", "read", "spin"};
  static constexpr std::string_view kFailures[] = {"memory", "runtime", "facade", "python"};
  int stage = -1;
  int failure = -1;
  // The position of a word is the value of its enumerator: "read" is 10, as is Stage::Read. An
  // unknown word leaves -1, which the check below refuses before either enum value is acted on.
  for (int i = 0; i < static_cast<int>(std::size(kStages)); ++i) {
    if (kStages[i] == stage_text) stage = i;
  }
  for (int i = 0; i < static_cast<int>(std::size(kFailures)); ++i) {
    if (kFailures[i] == failure_text) failure = i;
  }
  const auto s = static_cast<Stage>(stage);
  const auto f = static_cast<Failure>(failure);
  // These flags say which pairs exist. "wait" with "facade" passes, "build" with "facade" does
  // not, and "read" with "runtime" is refused because 10 is not below Stage::Thread, which is 6.
  const bool facade_ok = s == Stage::Start || s == Stage::Wait || s == Stage::None;
  const bool python_ok = s == Stage::Build || s == Stage::None;
  const bool convert_ok = f == Failure::Memory || f == Failure::Runtime;
  const bool memory_only = stage >= static_cast<int>(Stage::Thread);
  if (stage < 0 || failure < 0 || delay_ms < 0 || count < 0 || (f == Failure::Facade && !facade_ok) ||
      (f == Failure::Python && !python_ok) || (s == Stage::Convert && !convert_ok) ||
      (memory_only && f != Failure::Memory)) {
    PyErr_SetString(PyExc_ValueError, "no such fault");
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    // Thrown inside guarded, to take the path of a C++ exception that leaves a binding function.
    if (s == Stage::Call) throw_failure(f);
    auto as_int = [](long long v) { return PyLong_FromLongLong(v); };
    switch (s) {
      case Stage::Thread:
        // Armed before bridge is called, so that a thread started for this job can be the one that
        // fails.
        vornix_runtime::fail_thread_start_after(count);
        return bridge(on_read_pool(s, delay_ms), as_int);
      case Stage::Queue:
      case Stage::Read:
        return bridge(on_read_pool(s, delay_ms), as_int);
      case Stage::Drop:
        return bridge(dropped(), as_int);
      case Stage::Spin:
        return bridge(spin(delay_ms), as_int);
      case Stage::Settle:
        detail::fail_next_handovers(count);
        return bridge(on_read_pool(s, delay_ms), as_int);
      default:
        break;
    }
    // The converter runs after this function has returned, so it captures the stage and failure by
    // value. It gets the number the coroutine yielded, which for None is simply the result.
    return bridge(faulty(s, f, delay_ms), [s, f](long long v) -> PyObject* {
      if (s == Stage::Convert) return convert_failing(f, v);
      if (s != Stage::Build) return PyLong_FromLongLong(v);
      if (f == Failure::Python) {
        PyErr_SetString(PyExc_ValueError, "injected fault");
        return nullptr;
      }
      throw_failure(f);
    });
  });
}

PyObject* fail_thread_start_after(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"n", "failures", nullptr};
  int n = 0;
  int failures = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|i:_fail_thread_start_after", const_cast<char**>(kKeywords), &n,
                                   &failures)) {
    return nullptr;
  }
  // Starts no operation of its own: the fault waits for whichever code next starts pool threads.
  vornix_runtime::fail_thread_start_after(n, vornix_runtime::ThreadStartFault::Refused, failures);
  Py_RETURN_NONE;
}

}  // namespace vornix_python
