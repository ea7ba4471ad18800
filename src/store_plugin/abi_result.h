// A plug-in's answer on the host's side: the value, or StoreError::Backend with the back end's kind
// and the plug-in's error text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "store/store_error.h"

namespace vornix_store_plugin {

template <class T>
vornix_store::StoreResult<T> abi_result(std::expected<T, std::string> result, std::string_view kind) {
  if (!result) {
    return std::unexpected(vornix_store::StoreError(
        vornix_store::StoreError::Backend{std::string(kind), std::move(result.error())}));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace vornix_store_plugin
