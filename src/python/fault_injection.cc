#include "python/fault_injection.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string_view>

#include "python/bridge.h"
#include "python/from_edn.h"
#include "python/guarded.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_python {
namespace {

using vornix_ffi::FfiResult;
using vornix_runtime::Task;

enum class Stage { Call, Start, Wait, Build, None, Convert };
enum class Failure { Memory, Runtime, Facade, Python };

[[noreturn]] void throw_failure(Failure f) {
  if (f == Failure::Memory) throw std::bad_alloc();
  throw std::runtime_error("injected fault");
}

Task<FfiResult<long long>> faulty(Stage stage, Failure failure, long long delay_ms) {
  if (stage == Stage::Start) {
    if (failure == Failure::Facade) {
      co_return std::unexpected(FfiError{"injected fault", std::nullopt, FfiErrorKind::Storage});
    }
    throw_failure(failure);
  }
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
  static Failure failure;  // read by the fault, which runs at once with the lock held
  failure = f;
  detail::conversion_fault = [] {
    detail::conversion_fault = nullptr;
    throw_failure(failure);
  };
  vornix_query::Edn::Items items;
  items.push_back(vornix_query::Edn::make_long(v));
  return composite_to_python(vornix_ffi::CompositeValue::from_result(vornix_query::Edn::make_vector(std::move(items))));
}

}  // namespace

bool fault_injection_enabled() {
  const char* v = std::getenv("VORNIX_TEST_FAULTS");
  return v && *v;
}

PyObject* inject_fault(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"stage", "failure", "delay_ms", nullptr};
  const char* stage_text = nullptr;
  const char* failure_text = nullptr;
  long long delay_ms = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss|L:_inject_fault", const_cast<char**>(kKeywords), &stage_text,
                                   &failure_text, &delay_ms)) {
    return nullptr;
  }
  static constexpr std::string_view kStages[] = {"call", "start", "wait", "build", "none", "convert"};
  static constexpr std::string_view kFailures[] = {"memory", "runtime", "facade", "python"};
  int stage = -1;
  int failure = -1;
  for (int i = 0; i < static_cast<int>(std::size(kStages)); ++i) {
    if (kStages[i] == stage_text) stage = i;
  }
  for (int i = 0; i < static_cast<int>(std::size(kFailures)); ++i) {
    if (kFailures[i] == failure_text) failure = i;
  }
  const auto s = static_cast<Stage>(stage);
  const auto f = static_cast<Failure>(failure);
  const bool facade_ok = s == Stage::Start || s == Stage::Wait || s == Stage::None;
  const bool python_ok = s == Stage::Build || s == Stage::None;
  const bool convert_ok = f == Failure::Memory || f == Failure::Runtime;
  if (stage < 0 || failure < 0 || delay_ms < 0 || (f == Failure::Facade && !facade_ok) ||
      (f == Failure::Python && !python_ok) || (s == Stage::Convert && !convert_ok)) {
    PyErr_SetString(PyExc_ValueError, "no such fault");
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    if (s == Stage::Call) throw_failure(f);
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

}  // namespace vornix_python
