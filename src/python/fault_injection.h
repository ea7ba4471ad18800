// A test-only function of the module, added only when the environment variable
// VORNIX_TEST_FAULTS is set when the module is imported: an awaitable operation that fails at a
// chosen stage with a chosen kind of failure, to exercise every way out of the asyncio bridge.
#pragma once

#include "python/py_ref.h"

namespace vornix_python {

// Whether the test-only function is wanted in this process.
bool fault_injection_enabled();

// _inject_fault(stage, failure, delay_ms=0, count=0): stage "call" (at the call, lock held),
// "start" (as the operation starts on a worker), "wait" (after waiting delay_ms on a worker),
// "build" (while the result is built, lock held), "convert" (inside the conversion of a result to
// Python objects, with the cyclic collector paused; memory and runtime only) or "none" (the
// awaitable yields delay_ms after waiting it). failure "memory" (std::bad_alloc), "runtime"
// (std::runtime_error "injected fault"), "facade" (a StorageError "injected fault"; start and wait
// only) or "python" (ValueError "injected fault"; build only).
// Stages of a job on the read pool, failure "memory" only, the job yielding delay_ms: "thread"
// (after `count` thread starts of the pools, the next one fails), "queue" (queueing the job
// fails), "settle" (the next `count` hand-overs of a result to a loop find no memory), "read"
// (no fault), "spin" (writes "read started" to standard output, runs until its stop is
// requested, at most delay_ms, and then writes "read stopped"). And "drop": the runtime drops the
// operation's continuation.
PyObject* inject_fault(PyObject* module, PyObject* args, PyObject* kwargs);

// _fail_thread_start_after(n, failures=1): after `n` more thread starts of the runtime's pools,
// the next `failures` ones fail as starts the system refuses; a negative `n` disarms it.
PyObject* fail_thread_start_after(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace vornix_python
