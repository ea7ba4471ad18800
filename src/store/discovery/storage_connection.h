// A transactor's description of the storage it publishes to, as plain values: the peer converts
// the wire message into this, so storage needs no message library.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vornix_store::discovery {

struct MemoryStorage {};
struct FilesystemStorage {
  std::string data_dir;
};
struct PostgreSqlStorage {
  std::string connection_string;
};
struct TursoStorage {
  std::string path;
};
struct S3Storage {
  std::string bucket;
  std::string prefix;
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string region;
  std::string endpoint_url;
  std::int64_t expires_unix_seconds = 0;
};
struct PluginStorage {
  std::string kind;
  std::string config_json;
};

// std::monostate: the transactor named no storage.
using StorageConnection = std::variant<std::monostate, MemoryStorage, FilesystemStorage, PostgreSqlStorage,
                                       TursoStorage, S3Storage, PluginStorage>;

}  // namespace vornix_store::discovery
