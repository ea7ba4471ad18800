/*
 * Turns the storage description a connection carries into a back-end kind and a checked
 * configuration, then opens the store through the registry. A visitor maps each storage type to a
 * kind and JSON, or to an error; the JSON is then validated and the kind looked up. Opening is a
 * separate, later step that works from the resulting spec alone.
 */
#include "store/discovery/discovered_store.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "store/registry/registry.h"

namespace vornix_store::discovery {

namespace {

using nlohmann::json;

// The intermediate form: a registry kind and its configuration, not yet validated.
struct Mapped {
  std::string kind;
  json config;
};

// An empty text stands for an absent setting and is passed on as null.
json string_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// The platform's join of a relative component: a separator unless the base already ends in one.
std::string join_store(const std::string& data_dir) {
  // An empty base gives the relative path "store"; both "/data" and "/data/" give "/data/store".
  if (data_dir.empty()) return "store";
  if (data_dir.back() == '/') return data_dir + "store";
  return data_dir + "/store";
}

// Needs an overload for each alternative of the connection, or the visit does not compile.
struct Mapper {
  std::expected<Mapped, DiscoveryError> operator()(std::monostate) const { return std::unexpected(DiscoveryError::NoBackend{}); }
  std::expected<Mapped, DiscoveryError> operator()(const MemoryStorage&) const {
    return std::unexpected(DiscoveryError::Refused{"memory storage is confined to the transactor process"});
  }
  std::expected<Mapped, DiscoveryError> operator()(const FilesystemStorage& s) const {
    return Mapped{"filesystem", json{{"root", join_store(s.data_dir)}}};
  }
  std::expected<Mapped, DiscoveryError> operator()(const PostgreSqlStorage& s) const {
    return Mapped{"postgres", json{{"connection_string", s.connection_string}}};
  }
  std::expected<Mapped, DiscoveryError> operator()(const TursoStorage& s) const {
    return Mapped{"turso", json{{"path", s.path}}};
  }
  std::expected<Mapped, DiscoveryError> operator()(const S3Storage& s) const {
    // Both keys are mandatory, and the first one missing is named in the error; an empty session
    // token is accepted and becomes null.
    if (s.access_key_id.empty())
      return std::unexpected(DiscoveryError::Refused{"S3 storage info omitted the read-only access key id"});
    if (s.secret_access_key.empty())
      return std::unexpected(DiscoveryError::Refused{"S3 storage info omitted the read-only secret access key"});
    json config = json::object();
    config["bucket"] = s.bucket;
    config["prefix"] = s.prefix;
    config["access_key_id"] = s.access_key_id;
    config["secret_access_key"] = s.secret_access_key;
    config["session_token"] = string_or_null(s.session_token);
    config["region"] = string_or_null(s.region);
    config["endpoint_url"] = string_or_null(s.endpoint_url);
    // Zero or a negative number means no expiry is given.
    config["expires_unix_seconds"] = s.expires_unix_seconds > 0 ? json(s.expires_unix_seconds) : json(nullptr);
    return Mapped{"s3", std::move(config)};
  }
  std::expected<Mapped, DiscoveryError> operator()(const PluginStorage& s) const {
    // Here the kind comes from the connection itself, and the configuration arrives as text that
    // may fail to parse.
    auto parsed = registry::parse_json(s.config_json);
    if (!parsed) return std::unexpected(DiscoveryError::InvalidConfig{s.kind, parsed.error().message});
    return Mapped{s.kind, std::move(*parsed)};
  }
};

}  // namespace

std::string DiscoveryError::to_string() const {
  struct Render {
    std::string operator()(const NoBackend&) const { return "transactor returned no direct-storage backend"; }
    std::string operator()(const Refused& r) const { return r.message; }
    std::string operator()(const InvalidConfig& c) const {
      return "invalid " + vornix_core::quote(c.kind) + " storage config: " + c.message;
    }
  };
  return std::visit(Render{}, data);
}

std::expected<DiscoveredStoreSpec, DiscoveryError> DiscoveredStoreSpec::from_connection(
    const StorageConnection& connection) {
  auto mapped = std::visit(Mapper{}, connection);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  // Only the configuration is moved out, so the kind can still be named in the errors below.
  auto config = registry::StorageConfig::from_value(std::move(mapped->config));
  if (!config) return std::unexpected(DiscoveryError::InvalidConfig{mapped->kind, config.error().message});
  // Checks only that the kind is registered; the back end found is not kept in the spec.
  if (!registry::storage_backend(mapped->kind)) {
    return std::unexpected(DiscoveryError::Refused{"storage backend " + vornix_core::quote(mapped->kind) +
                                                   " is not available; install and load its plugin"});
  }
  return DiscoveredStoreSpec{std::move(mapped->kind), std::move(*config)};
}

vornix_runtime::Task<StoreResult<std::shared_ptr<ReadStore>>> DiscoveredStoreSpec::open_existing() const {
  // Looked up again, since the spec holds just the kind; a back end not found now is an error. The
  // task starts lazily and reads both members through this object, so the spec must outlive it.
  auto backend = registry::storage_backend(kind);
  if (!backend) co_return std::unexpected(StoreError(StoreError::BackendUnavailable{kind}));
  co_return co_await backend->open_existing(config);
}

}  // namespace vornix_store::discovery
