// Everything a local connection to the transactor needs to know before it connects: one plain,
// movable value whose fields are public. Connecting moves it into the connection's shared state,
// where it is only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypt/keyring.h"
#include "runtime/task.h"
#include "store/io_error.h"
#include "store/segment_cache/segment_cache.h"

namespace vornix_peer {

// The read-only storage a local peer loads its snapshot from; defined with its layers.
class PeerStorage;

// A record of the segment cache put in front of the storage; nothing in the library reads it.
struct CacheMetrics {
  std::shared_ptr<vornix_store::segment_cache::SegmentCacheMetrics> metrics;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t memory_bytes = 0;
};

// TLS settings of every channel of a connection. gRPC cannot be told to trust no CA at all: without
// a CA certificate the channel verifies the server against gRPC's default roots.
struct TlsConfig {
  std::optional<std::string> ca_certificate;  // PEM
  std::optional<std::string> domain_name;     // the name checked in the server's certificate
};

// HTTP/2 keepalive of a channel: while calls are open on its connection, a ping every `time`, and
// the connection closed, failing those calls, when a ping is not answered within `timeout`. It
// finds a server that stopped answering with its TCP connection still up (a frozen process)
// within time + timeout. gRPC's default server policy tolerates pings this frequent while it
// sends something between them (the transactor's heartbeats and reports, a working server's
// answers); a connection it leaves silent for three pings it closes (too_many_pings), and the
// calls on it fail as they would if it broke.
struct Keepalive {
  std::chrono::milliseconds time{30000};
  std::chrono::milliseconds timeout{10000};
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
  // The limit of every connection attempt, the channel's own reconnects included, and of every
  // wait for a subscription's first answers: its response headers, its handshake and its backfill.
  std::chrono::milliseconds connect_timeout{10000};
  std::optional<std::chrono::milliseconds> heartbeat_timeout;
  Keepalive keepalive;
  std::shared_ptr<PeerStorage> storage;
  std::shared_ptr<vornix_crypt::Keyring> keyring;
  std::optional<CacheMetrics> cache_metrics;
  // The run loop's wait before each new attempt: the runtime's timer when empty. A test puts a
  // recorder here to check the waits without measuring time.
  std::function<vornix_runtime::Task<void>(std::chrono::steady_clock::duration)> backoff_sleep;

  // Sets the published storage, releasing the previous one (and its cache) and the cache record.
  ConnectConfig with_storage(std::shared_ptr<PeerStorage> s) && {
    storage = std::move(s);
    cache_metrics.reset();
    return std::move(*this);
  }
  // Opens the segment cache and sets the storage to it stacked over `s` (not over the storage
  // already set). On failure the configuration is consumed all the same and the cache's I/O error
  // returned: "cache capacity must be non-zero", "memory cache exceeds total capacity", "segment
  // cache directory is empty", "segment cache directory contains a NUL byte", "segment cache
  // directory is already owned: {}", or the operating system's.
  std::expected<ConnectConfig, vornix_store::IoError> with_storage_cache(
      std::shared_ptr<PeerStorage> s, const vornix_store::segment_cache::SegmentCacheConfig& cache) &&;
};

}  // namespace vornix_peer
