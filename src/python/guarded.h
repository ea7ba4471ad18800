// The wrapper of every function the interpreter calls into: no C++ exception may unwind into it.
#pragma once

#include <exception>
#include <new>

#include "python/py_ref.h"
#include "runtime/thread_start_error.h"

namespace vornix_python {

// Sets MemoryError for a C++ allocation failure. A fresh instance, not PyErr_NoMemory's: once 16
// of those are alive, CPython 3.12 on hands out one shared, untracked MemoryError whose traceback
// grows with every raise and keeps every frame it passed through alive for good, and a future
// failed with it keeps its caller's locals (other futures among them).
inline void raise_memory_error() { PyErr_SetNone(PyExc_MemoryError); }

// A thread that the system would not start: RuntimeError, as Python's own threads raise for it,
// with the text "cannot start a thread: " and the system's reason. REQUIRES: the interpreter lock.
inline void raise_thread_start_error(const char* text) { PyErr_SetString(PyExc_RuntimeError, text); }

// Sets the Python error of the exception being handled: RuntimeError for a thread that could not
// start, MemoryError for any other std::bad_alloc, else SystemError with the exception's text.
// REQUIRES: the interpreter lock; called in a handler.
inline void raise_current_exception() {
  try {
    throw;
  } catch (const vornix_runtime::ThreadStartError& e) {
    raise_thread_start_error(e.what());
  } catch (const std::bad_alloc&) {
    raise_memory_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

// `body()`'s result; when it throws, nullptr with the error of raise_current_exception.
// REQUIRES: the interpreter lock.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

}  // namespace vornix_python
