#include "python/binding_error.h"

#include "core/text.h"
#include "protocol/codec.h"

namespace vornix_python {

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
  }
  return {};
}

PyObject* raise(BindingError error, const std::string& detail) {
  PyObject* type = PyExc_ValueError;
  if (error == BindingError::EntityIdRange) type = PyExc_OverflowError;
  if (error == BindingError::Unsupported) type = PyExc_TypeError;
  if (error == BindingError::TooDeep) type = PyExc_RecursionError;
  PyErr_SetString(type, to_string(error, detail).c_str());
  return nullptr;
}

}  // namespace vornix_python
