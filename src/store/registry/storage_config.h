// A storage back end's configuration: one JSON object, its keys ordered bytewise.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornix_store::registry {

// A JSON failure; its message never quotes the input, which may carry secrets.
struct JsonError {
  std::string message;
};

// The deepest nesting of arrays and objects that `parse_json` accepts.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses JSON text; a syntax error names only its byte offset, a number beyond a double is "JSON
// number out of range", and nesting deeper than kMaxJsonDepth is refused before it is built.
std::expected<nlohmann::json, JsonError> parse_json(std::string_view text);

class StorageConfig {
 public:
  StorageConfig() : object_(nlohmann::json::object()) {}

  // "storage configuration must be a JSON object" for anything but an object.
  static std::expected<StorageConfig, JsonError> from_value(nlohmann::json value);

  const nlohmann::json& object() const noexcept { return object_; }
  // Compact text, keys ascending bytewise; text that is not UTF-8 is written with U+FFFD instead
  // of failing.
  std::string to_json() const;

 private:
  explicit StorageConfig(nlohmann::json object) : object_(std::move(object)) {}
  nlohmann::json object_;
};

}  // namespace vornix_store::registry
