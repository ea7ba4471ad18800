// A boundary value: one EDN value that enters only from codec bytes or from a client result and
// leaves only as codec bytes or a copy, so every value crossing the boundary passes through the
// compact codec (which sorts map entries by key and set elements, dropping duplicates).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ffi/ffi_error.h"
#include "query/edn.h"

namespace vornix_ffi {

class CompositeValue {
 public:
  // Bytes that do not decode: kind Decode with the codec's text.
  static std::expected<CompositeValue, FfiError> from_bytes(std::span<const std::uint8_t> bytes);
  // A result of the client layer.
  static CompositeValue from_result(vornix_query::Edn value) { return CompositeValue(std::move(value)); }
  // A value that the codec would give back unchanged (maps sorted by key, sets sorted without
  // repeats, nested no deeper than the reader reads), so the trip through it can be skipped.
  static CompositeValue from_canonical(vornix_query::Edn value) { return CompositeValue(std::move(value)); }

  vornix_query::Edn decode() const { return value_; }
  // Moves the value out, leaving nil.
  vornix_query::Edn take() && { return std::move(value_); }
  std::vector<std::uint8_t> to_bytes() const;

 private:
  explicit CompositeValue(vornix_query::Edn v) : value_(std::move(v)) {}
  vornix_query::Edn value_;
};

}  // namespace vornix_ffi
