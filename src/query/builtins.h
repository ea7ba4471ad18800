// The fixed table of functions that predicate and function clauses call by name, and the display
// text `str` joins. All are pure. Their value order is compare, in query/compare.h.
#pragma once

#include <compare>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/value.h"
#include "query/compare.h"
#include "query/query_error.h"

namespace vornix_query::builtins {

// The answer of a built-in or of the host function hook.
struct CallResult {
  struct Test {
    bool value = false;
    bool operator==(const Test&) const = default;
  };
  struct Scalar {
    vornix_core::Value value;
    bool operator==(const Scalar&) const = default;
  };
  struct Coll {
    std::vector<vornix_core::Value> values;
    bool operator==(const Coll&) const = default;
  };
  struct Rel {
    std::vector<std::vector<vornix_core::Value>> rows;
    bool operator==(const Rel&) const = default;
  };

  std::variant<Test, Scalar, Coll, Rel> data;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
  friend bool operator==(const CallResult&, const CallResult&) = default;

  // Test(true), Scalar(Long(5)), Coll([Long(1), Long(2)]), Rel([[Long(1)], [Long(2)]]).
  std::string debug() const;
};

// Calls the built-in named `name` (exact, case-sensitive match). A name outside the table fails
// with Unsupported.
QueryResult<CallResult> call(std::string_view name, std::span<const vornix_core::Value> args);

// Whether `name` is one of the built-ins; such a name never reaches the host hook.
bool is_native(std::string_view name);

// A built-in found once and called for many rows; null for a name outside the table.
using Native = QueryResult<CallResult> (*)(std::string_view name, std::span<const vornix_core::Value> args);
Native native(std::string_view name);

// The text of a value as `str` joins it: no quotes, keywords as ":kw<id>", doubles positional.
std::string value_to_display(const vornix_core::Value& v);

}  // namespace vornix_query::builtins
