// Asking the transactors where a database's storage lives, and the answer as the storage
// component's plain description.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "peer/connect_config.h"
#include "peer/peer_error.h"
#include "protocol/pb.h"
#include "runtime/task.h"
#include "store/discovery/storage_connection.h"

namespace vornix_peer {

namespace pb = vornix_protocol::pb;

// Why no description came back.
struct StorageInfoFailure {
  // An endpoint answered without a description; the endpoints after it were not asked.
  bool no_storage = false;
  // The last endpoint's failure; none when the list was empty or an endpoint answered.
  std::optional<PeerError> last;
};

// Asks the endpoints in list order, one at a time, each over a channel and client of its own that
// are released before the next endpoint is tried. The first endpoint that answers decides; a
// failed one (no channel, or a status) only moves on to the next. No deadline of its own: the
// channel's connect limit applies, the call has none.
vornix_runtime::Task<std::expected<pb::StorageConnection, StorageInfoFailure>> fetch_storage_connection(
    std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
    std::optional<TlsConfig> tls);

// The description as plain values; an unset oneof is std::monostate.
vornix_store::discovery::StorageConnection to_storage_connection(const pb::StorageConnection& connection);

}  // namespace vornix_peer
