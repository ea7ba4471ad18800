// The facade's side of storage discovery: asking the transactors for a database's storage
// description, naming its back end, and the registry's back ends that direct storage can use.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ffi/ffi_error.h"
#include "ffi/tls_options.h"
#include "protocol/pb.h"
#include "runtime/task.h"

namespace vornix_ffi {

// The description from the first endpoint that answers. Failures: an empty list, kind
// ConnectionFailed "no transactor endpoint accepted storage discovery"; an answer without a
// description, kind Storage "transactor returned no direct-storage backend" (no later endpoint is
// asked); otherwise the last endpoint's failure as peer_error gives it.
vornix_runtime::Task<std::expected<vornix_protocol::pb::StorageConnection, FfiError>> fetch_storage_connection(
    std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
    std::optional<ClientTlsOptions> tls);

// "memory", "filesystem", "postgres", "turso", "s3" or the plug-in's kind unchanged; an unset
// description is the no-backend storage error.
std::expected<std::string, FfiError> storage_backend_name(const vornix_protocol::pb::StorageConnection& connection);

// fetch_storage_connection, then storage_backend_name; nothing is opened or registered.
vornix_runtime::Task<std::expected<std::string, FfiError>> discover_storage_backend(
    std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
    std::optional<ClientTlsOptions> tls);

// Once per process; registers nothing, since the registry starts with its built-in back ends and
// plug-ins register their own. Safe from any thread.
void register_static_storage_backends();

// The registered back ends that report direct access, ascending.
std::vector<std::string> available_storage_backends();

}  // namespace vornix_ffi
