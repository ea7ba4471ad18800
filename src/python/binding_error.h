// The binding's own argument and conversion errors, raised as built-in Python exceptions.
#pragma once

#include <string>
#include <string_view>

#include "python/py_ref.h"

namespace vornix_python {

enum class BindingError {
  EntityIdRange,     // OverflowError
  ReservedTag,       // ValueError, with the tag
  Unsupported,       // TypeError, with the type's qualified name
  TooDeep,           // RecursionError
  NegativeEntityId,  // ValueError
  OddLengthHex,      // ValueError
  InvalidHex,        // ValueError
  DictChanged,       // RuntimeError
  NotAnException,    // TypeError: an error class built something that cannot be raised
  NoException,       // SystemError: a failed import set no exception
};

std::string to_string(BindingError error, const std::string& detail = {});

// Sets the Python error indicator to the error's exception; returns nullptr for convenience.
PyObject* raise(BindingError error, const std::string& detail = {});

// Sets the error indicator to `type` with the whole text as its message (a text given to
// PyErr_SetString or PyErr_Format ends at its first NUL byte); returns nullptr.
PyObject* raise_text(PyObject* type, std::string_view message);

}  // namespace vornix_python
