/*
 * Builds the message by putting a fixed phrase for the kind before the text.
 */
#include "forms/tx_form_error.h"

namespace vornix_forms {

std::string TxFormError::to_string() const {
  switch (kind) {
    case Kind::BadForm:
      return "bad transaction form: " + text;
    case Kind::UnknownOp:
      return "unknown transaction op " + text;
    case Kind::UnknownAttribute:
      return "unknown attribute " + text;
    case Kind::BadEntityPosition:
      return "bad entity position: " + text;
    case Kind::BadValue:
      return "bad value " + text;
  }
  // Reached only if kind holds a value outside the enumerators.
  return text;
}

}  // namespace vornix_forms
