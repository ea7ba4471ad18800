// From a transactor's storage description to a back-end kind and configuration that the registry
// can open. No configuration value ever appears in an error text: it may carry credentials.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "core/kind_error.h"
#include "runtime/task.h"
#include "store/blob_store.h"
#include "store/discovery/storage_connection.h"
#include "store/registry/storage_config.h"

namespace vornix_store::discovery {

class DiscoveryErrorKinds {
 public:
  struct NoBackend {};  // "transactor returned no direct-storage backend"
  struct Refused {      // the message itself
    std::string message;
  };
  struct InvalidConfig {  // "invalid {:?} storage config: {}"
    std::string kind;
    std::string message;
  };
  using Payload = std::variant<NoBackend, Refused, InvalidConfig>;
};

class DiscoveryError : public vornix_core::KindError<DiscoveryErrorKinds, DiscoveryErrorKinds::Payload> {
 public:
  using KindError::KindError;

  std::string to_string() const;
};

struct DiscoveredStoreSpec {
  std::string kind;
  registry::StorageConfig config;

  // Maps the description; a kind that no registered back end has is refused.
  static std::expected<DiscoveredStoreSpec, DiscoveryError> from_connection(const StorageConnection& connection);

  // Opens the described, existing store through the registered back end; an unregistered kind is
  // BackendUnavailable. REQUIRES: this description outlives the task.
  vornix_runtime::Task<StoreResult<std::shared_ptr<ReadStore>>> open_existing() const;
};

}  // namespace vornix_store::discovery
