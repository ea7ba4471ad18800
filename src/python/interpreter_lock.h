// The interpreter lock taken by a thread that may not hold it, for as long as the object lives:
// released on every way out of the scope, exceptions included.
#pragma once

#include "python/py_ref.h"

namespace vornix_python {

class InterpreterLock {
 public:
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;
  ~InterpreterLock() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

}  // namespace vornix_python
