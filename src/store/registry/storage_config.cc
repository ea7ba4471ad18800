#include "store/registry/storage_config.h"

namespace vornix_store::registry {

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text) {
  bool too_deep = false;
  // Called as each value starts; refusing a start beyond the bound keeps the depth of what is
  // built bounded, and the flag turns the discarded result into an error.
  nlohmann::json::parser_callback_t bound = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
      too_deep = true;
    }
    return !too_deep;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), bound);
    if (too_deep) {
      return std::unexpected(JsonError{"JSON nesting is deeper than " + std::to_string(kMaxJsonDepth) + " levels"});
    }
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    if (too_deep) {
      return std::unexpected(JsonError{"JSON nesting is deeper than " + std::to_string(kMaxJsonDepth) + " levels"});
    }
    return std::unexpected(JsonError{"invalid JSON at byte " + std::to_string(e.byte)});
  } catch (const nlohmann::json::out_of_range&) {
    // A number beyond a double, such as 1e400; the reader's own text would quote it.
    return std::unexpected(JsonError{"JSON number out of range"});
  }
}

std::expected<StorageConfig, JsonError> StorageConfig::from_value(nlohmann::json value) {
  if (!value.is_object()) return std::unexpected(JsonError{"storage configuration must be a JSON object"});
  return StorageConfig(std::move(value));
}

std::string StorageConfig::to_json() const {
  return object_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vornix_store::registry
