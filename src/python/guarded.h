// The wrapper of every function the interpreter calls into: no C++ exception may unwind into it.
#pragma once

#include <exception>
#include <new>

#include "python/py_ref.h"

namespace vornix_python {

// `body()`'s result; when it throws, nullptr with MemoryError for std::bad_alloc and SystemError
// with the exception's text for any other. REQUIRES: the interpreter lock.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
    return nullptr;
  }
}

}  // namespace vornix_python
