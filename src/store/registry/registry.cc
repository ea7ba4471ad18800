/*
 * Maps kind names to shared back ends in one process-wide table. The first call to registry()
 * builds it with the two built-in entries. Lookups take the lock shared; registration takes it
 * exclusively and checks a whole batch, using valid_kind for the names, before it inserts.
 */
#include "store/registry/registry.h"

#include <mutex>
#include <set>

#include "store/registry/filesystem_backend.h"
#include "store/registry/memory_backend.h"

namespace vornix_store::registry {

Registry& registry() {
  // Never destroyed: back ends of plug-ins must stay valid until the process ends.
  static Registry* const instance = [] {
    auto* r = new Registry;
    r->backends.emplace("memory", std::make_shared<MemoryBackend>());
    r->backends.emplace("filesystem", std::make_shared<FilesystemBackend>());
    return r;
  }();
  return *instance;
}

std::shared_ptr<StorageBackend> storage_backend(std::string_view kind) {
  auto& r = registry();
  std::shared_lock lock(r.lock);
  auto it = r.backends.find(std::string(kind));
  // The returned copy shares ownership, so it stays usable after the lock is released.
  return it == r.backends.end() ? nullptr : it->second;
}

std::vector<std::string> available_storage_backends() {
  auto& r = registry();
  std::shared_lock lock(r.lock);
  std::vector<std::string> kinds;
  for (const auto& [kind, backend] : r.backends) {
    // With just the built-in entries the result is "filesystem" alone.
    if (backend->capabilities().direct_access) kinds.push_back(kind);
  }
  return kinds;
}

bool valid_kind(std::string_view kind) noexcept {
  if (kind.empty()) return false;
  for (char c : kind) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::expected<void, StorageRegistrationError> register_storage_backends(
    std::vector<std::shared_ptr<StorageBackend>> backends) {
  auto& r = registry();
  std::unique_lock lock(r.lock);
  std::vector<std::string> kinds;
  std::set<std::string> seen;
  for (const auto& backend : backends) {
    // Runs under the write lock, so a back end's kind() must not call back into this registry.
    std::string kind = backend->kind();
    if (!valid_kind(kind)) {
      return std::unexpected(StorageRegistrationError{StorageRegistrationError::Kind::InvalidKind, kind});
    }
    // The set catches repeats inside the batch: for "tape" given twice, the second insert reports
    // false.
    if (r.backends.contains(kind) || !seen.insert(kind).second) {
      return std::unexpected(StorageRegistrationError{StorageRegistrationError::Kind::AlreadyRegistered, kind});
    }
    kinds.push_back(std::move(kind));
  }
  // Each pass above pushed one kind, so kinds[i] belongs to backends[i]. The checked string is
  // reused rather than asking kind() again.
  for (std::size_t i = 0; i < backends.size(); ++i) r.backends.emplace(std::move(kinds[i]), std::move(backends[i]));
  return {};
}

}  // namespace vornix_store::registry
