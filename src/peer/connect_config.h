// Everything a local connection to the transactor needs to know before it connects: one plain,
// movable value whose fields are public. Connecting moves it into the connection's shared state,
// where it is only read.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypt/keyring.h"

namespace vornix_peer {

// The read-only storage a local peer loads its snapshot from; defined with its layers.
class PeerStorage;

// TLS settings of every channel of a connection. gRPC cannot be told to trust no CA at all: without
// a CA certificate the channel verifies the server against gRPC's default roots.
struct TlsConfig {
  std::optional<std::string> ca_certificate;  // PEM
  std::optional<std::string> domain_name;     // the name checked in the server's certificate
};

struct ConnectConfig {
  // One endpoint, the database name, and the defaults below.
  ConnectConfig(std::string endpoint, std::string database) : endpoints{std::move(endpoint)}, db_name(std::move(database)) {}

  std::vector<std::string> endpoints;
  std::string db_name;
  std::optional<std::string> token;
  std::optional<TlsConfig> tls;
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
  std::chrono::milliseconds tx_deadline{30000};
  std::optional<std::chrono::milliseconds> heartbeat_timeout;
  std::shared_ptr<PeerStorage> storage;
  std::shared_ptr<vornix_crypt::Keyring> keyring;

  // Sets the published storage, releasing the previous one.
  ConnectConfig with_storage(std::shared_ptr<PeerStorage> s) && {
    storage = std::move(s);
    return std::move(*this);
  }
};

}  // namespace vornix_peer
