// Python objects to EDN values, by the object's type, tried in a fixed order.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "ffi/composite_value.h"
#include "ffi/ffi_error.h"
#include "python/py_ref.h"
#include "query/edn.h"

namespace vornix_python {

using vornix_ffi::CompositeValue;
using vornix_ffi::FfiError;
using vornix_ffi::FfiErrorKind;

// The EDN value of `obj`, or none with a Python exception set. REQUIRES: the interpreter lock.
std::optional<vornix_query::Edn> python_to_edn(PyObject* obj);

// python_to_edn as a boundary value: what it gives is already the value the codec would give back.
std::optional<CompositeValue> python_to_composite(PyObject* obj);

}  // namespace vornix_python
