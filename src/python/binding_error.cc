/*
 * Maps each binding error to a message and a Python exception type, then sets the interpreter's
 * error indicator, so callers need the interpreter lock. raise() picks the type, takes the wording
 * from to_string() and passes both to raise_text().
 */
#include "python/binding_error.h"

#include "core/text.h"
#include "protocol/codec.h"

namespace vornix_python {

// Only ReservedTag and Unsupported use `detail`; the other cases ignore it.
std::string to_string(BindingError error, const std::string& detail) {
  switch (error) {
    case BindingError::EntityIdRange:
      return "entity id exceeds the boundary range";
    case BindingError::ReservedTag:
      return "tag " + vornix_core::quote(detail) + " is reserved for a dedicated Vornix boundary type";
    case BindingError::Unsupported:
      return "unsupported Vornix boundary value: " + detail;
    case BindingError::TooDeep:
      return "value nested deeper than " + std::to_string(vornix_protocol::kMaxDepth) + " levels";
    case BindingError::NegativeEntityId:
      return "negative entity id from native boundary";
    case BindingError::OddLengthHex:
      return "byte value has odd-length hex";
    case BindingError::InvalidHex:
      return "byte value contains invalid hex";
    case BindingError::DictChanged:
      return "dictionary changed size during iteration";
    case BindingError::NotAnException:
      return "exceptions must derive from BaseException";
    case BindingError::NoException:
      return "attempted to fetch exception but none was set";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return {};
}

PyObject* raise(BindingError error, const std::string& detail) {
  // Stays ValueError for cases that reach `default`, such as OddLengthHex.
  PyObject* type = PyExc_ValueError;
  switch (error) {
    case BindingError::EntityIdRange: type = PyExc_OverflowError; break;
    case BindingError::Unsupported:
    case BindingError::NotAnException: type = PyExc_TypeError; break;
    case BindingError::TooDeep: type = PyExc_RecursionError; break;
    case BindingError::DictChanged: type = PyExc_RuntimeError; break;
    case BindingError::NoException: type = PyExc_SystemError; break;
    default: break;
  }
  return raise_text(type, to_string(error, detail));
}

PyObject* raise_text(PyObject* type, std::string_view message) {
  // "replace" turns malformed UTF-8 into U+FFFD, so a bad byte in `message` does not raise
  // UnicodeDecodeError instead of `type`.
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // If decoding failed, its own exception stays set, so the null return still carries an error.
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

}  // namespace vornix_python
