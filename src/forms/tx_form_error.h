// The error of turning one position of a transaction form into a typed value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vornix_forms {

struct TxFormError {
  // Declaration order is part of the type's contract.
  enum class Kind : std::uint8_t {
    BadForm,
    UnknownOp,
    UnknownAttribute,
    BadEntityPosition,
    BadValue,
  };

  Kind kind = Kind::BadForm;
  // The variant's one text, placed into its message by to_string().
  std::string text;

  static TxFormError bad_form(std::string text) { return {Kind::BadForm, std::move(text)}; }
  static TxFormError unknown_op(std::string text) { return {Kind::UnknownOp, std::move(text)}; }
  static TxFormError unknown_attribute(std::string text) {
    return {Kind::UnknownAttribute, std::move(text)};
  }
  static TxFormError bad_entity_position(std::string text) {
    return {Kind::BadEntityPosition, std::move(text)};
  }
  static TxFormError bad_value(std::string text) { return {Kind::BadValue, std::move(text)}; }

  friend bool operator==(const TxFormError&, const TxFormError&) = default;

  // "bad value \"x\"", "unknown attribute :person/nope", ...
  std::string to_string() const;
};

}  // namespace vornix_forms
