// Short constructors of values and a one-line rendering of results, for tables of cases.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/value.h"
#include "query/query_error.h"

namespace vornix_query::testing {

using vornix_core::Value;

inline Value L(std::int64_t x) { return Value::make_long(x); }
inline Value D(double d) { return Value::make_double(d); }
inline Value I(std::int64_t ms) { return Value::make_instant(ms); }
inline Value S(std::string_view s) { return Value::make_str(s); }
// Wraps the raw number in an EntityId, while K below passes its id on as a plain integer.
inline Value R(std::uint64_t id) { return Value::make_ref(vornix_core::EntityId(id)); }
inline Value K(std::uint64_t id) { return Value::make_keyword(id); }
inline Value B(bool b) { return Value::make_bool(b); }
inline Value U(std::uint64_t hi, std::uint64_t lo) { return Value::make_uuid({hi, lo}); }
inline Value BY(std::vector<std::uint8_t> bytes) { return Value::make_bytes(bytes); }
// Only the class id and the body vary between sealed values made here; the other fields are fixed,
// with Long as the value type.
inline Value SEAL(std::uint64_t class_id, std::vector<std::uint8_t> body = {1}) {
  return Value::make_sealed(vornix_core::Sealed{vornix_core::EntityId(class_id), 1,
                                                vornix_core::ValueType::Long,
                                                vornix_core::SharedBytes(body)});
}

// The ends of the int64 range, for overflow cases: kMax + 1 does not fit, and neither does -kMin.
inline constexpr std::int64_t kMax = INT64_MAX;
inline constexpr std::int64_t kMin = INT64_MIN;

// "Type: type error: division by zero"
inline std::string render_error(const QueryError& e) {
  // Indexed by the position of the active alternative in the error's data, so the order here must
  // follow that variant: index 6 prints "Type". An alternative added there needs its name at the
  // same place here, as operator[] does not check the range.
  static constexpr std::array<const char*, 10> kKinds = {
      "Parse", "EdnParse", "UnknownIdent", "UnknownSource", "Unbound",
      "Arity", "Type",     "Unsupported",  "FuelExhausted", "Unreadable"};
  return std::string(kKinds[e.data.index()]) + ": " + e.to_string();
}

}  // namespace vornix_query::testing
