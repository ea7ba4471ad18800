// The plumbing shared by every error that is one of several kinds. `Kinds` declares the kinds and
// their variant, `Data` unless named otherwise (alternative index order is the declaration order of
// the kinds); the error derives from KindError<Kinds>, inherits its constructors and adds its
// display text.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace vornix_core {

// Whether every kind has equality; std::variant declares its own for any alternatives.
template <class Variant>
inline constexpr bool kinds_comparable = false;
template <class... Kind>
inline constexpr bool kinds_comparable<std::variant<Kind...>> = (std::equality_comparable<Kind> && ...);

template <class Kinds, class Variant = typename Kinds::Data>
struct KindError : Kinds {
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  KindError(T&& kind) : data(std::forward<T>(kind)) {}  // NOLINT: implicit from any kind, by design

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(data);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }

  // Only where every kind compares: a kind that wraps a gRPC status has none.
  friend bool operator==(const KindError& a, const KindError& b)
    requires kinds_comparable<Variant>
  {
    return a.data == b.data;
  }

  Variant data;
};

}  // namespace vornix_core
