// EDN values to Python objects: built-in objects where Python has them, the host package's classes
// where it does not.
#pragma once

#include <cstdint>
#include <string_view>

#include "ffi/composite_value.h"
#include "ffi/ffi_error.h"
#include "python/py_ref.h"
#include "edn/edn.h"

namespace vornix_python {

using vornix_ffi::CompositeValue;
using vornix_ffi::FfiError;
using vornix_ffi::FfiErrorKind;

// A new reference, or nullptr with a Python exception set. REQUIRES: the interpreter lock.
PyObject* edn_to_python(const vornix_query::Edn& value);

// Through the codec once more, then edn_to_python; bytes that do not decode raise the host
// package's DecodeError with the codec's text, as a refusal on the way in does.
PyObject* composite_to_python(const CompositeValue& value);
// The same for a value the caller gives up: it is brought into its decoded form in place, with no
// bytes in between.
PyObject* composite_to_python(CompositeValue&& value);

namespace detail {
// Test-only (fault_injection.h): called by composite_to_python with the collector off, to fail
// a conversion part way.
extern void (*conversion_fault)();
}  // namespace detail

// An aware UTC datetime at millisecond precision.
PyObject* datetime_from_millis(std::int64_t ms);

// Bytes from hex digits (either case), or ValueError.
PyObject* hex_decode(std::string_view text);

}  // namespace vornix_python
