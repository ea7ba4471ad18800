// A storage configuration as JSON text (a plug-in's configuration comes from the transactor):
// parsing never crashes or runs deep, and a configuration's compact text parses to the same object.
#include <string>
#include <vector>

#include "store/registry/storage_config.h"

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  auto b = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  return {
      b(R"({"root":"/var/lib/vornix"})"),
      b(R"({"dir":"/tmp/s","threaded":true,"fail":"get","cursor_fail_at":2,"modified_ms":1500})"),
      b(R"({"b":[1,-2.5e3,null,false,{"x":"\u00e9\ud83d\ude00"}],"a":{}})"),
      b(R"( { "root" : "a\"b\\c\n" } )"),
      b(R"([1,2,3])"),
      b(R"("just text")"),
      b(R"({"root":)"),
      b(R"({"n":1e400})"),
      b(std::string(70, '[') + std::string(70, ']')),
      b("{\"k\":\"\xff\xfe\"}"),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace registry = vornix_store::registry;
  auto value = registry::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto config = registry::StorageConfig::from_value(std::move(*value));
  if (!config) return 0;
  const std::string text = config->to_json();
  auto again = registry::parse_json(text);
  if (!again) __builtin_trap();
  auto reparsed = registry::StorageConfig::from_value(std::move(*again));
  // Text that is not UTF-8 is written with U+FFFD, so only its compact text is stable.
  if (!reparsed || reparsed->to_json() != text) __builtin_trap();
  return 0;
}
