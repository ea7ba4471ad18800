// Facade errors to the host package's exception classes (vornix.errors).
#pragma once

#include "ffi/composite_value.h"
#include "ffi/ffi_error.h"
#include "python/py_ref.h"

namespace vornix_python {

using vornix_ffi::CompositeValue;
using vornix_ffi::FfiError;
using vornix_ffi::FfiErrorKind;

// The exception to raise for `error`: its kind's class called with the message and grpc_code; when
// building it fails, that failure instead. Any thread; attaches to the interpreter while it runs.
PyRef ffi_error(FfiError error);

// ffi_error, raised: sets the error indicator. REQUIRES: the interpreter lock.
void raise_ffi_error(FfiError error);

// The pending Python error as an exception instance (its traceback attached), cleared from the
// indicator; the binding's SystemError when none was set. REQUIRES: the interpreter lock.
PyRef take_exception();

}  // namespace vornix_python
