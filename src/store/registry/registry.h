// The process-wide registry of storage back ends by kind, created at first use with "memory" and
// "filesystem". Entries are never removed or replaced.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/registry/registration_error.h"
#include "store/registry/storage_backend.h"

namespace vornix_store::registry {

struct Registry {
  std::shared_mutex lock;
  std::map<std::string, std::shared_ptr<StorageBackend>> backends;  // bytewise order
};

// The registry, created on first use; it lives for the rest of the process.
Registry& registry();

// The back end registered under exactly this kind, or null.
std::shared_ptr<StorageBackend> storage_backend(std::string_view kind);

// The kinds whose back ends report direct access, ascending.
std::vector<std::string> available_storage_backends();

// Non-empty, and only a-z, 0-9 and "-".
bool valid_kind(std::string_view kind) noexcept;

// All or none: under the write lock every kind is checked (valid, not registered, not twice in the
// batch) before any is inserted. An empty batch succeeds.
std::expected<void, StorageRegistrationError> register_storage_backends(
    std::vector<std::shared_ptr<StorageBackend>> backends);

}  // namespace vornix_store::registry
