// Turning an endpoint text into a connected gRPC channel, and a channel into a transactor client.
// Connecting is eager and bounded: a channel that is not ready within the connect limit fails, and
// one whose connection attempt fails (a refused port) fails as soon as gRPC reports it. The same
// limit bounds every later connection attempt the channel makes on its own. Keepalive pings end
// the calls of a connection whose server stopped answering.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "peer/connect_config.h"
#include "peer/peer_error.h"
#include "peer/transactor_client.h"
#include "runtime/task.h"

namespace vornix_peer {

inline constexpr std::chrono::seconds kConnectTimeout{10};

// An endpoint URI: scheme "http" or "https" (the secure scheme), a host and an optional port.
struct Endpoint {
  bool secure = false;
  std::string host;  // IPv6 addresses without their brackets
  std::uint16_t port = 0;

  // The gRPC target, "host:port" ("[v6]:port").
  std::string target() const;
};

// Whether gRPC may repeat a call on its own when the call never reached the server.
enum class FrameworkRetries : std::uint8_t { On, Off };

// The parsed endpoint, or the reason the text is not one.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view text);

// Opens a channel to `endpoint` and waits until it is connected. Not an endpoint URI:
// PeerError::Protocol "bad endpoint: {reason}"; TLS settings gRPC cannot take (a CA certificate
// holding a NUL byte, a domain that is neither an IP address nor a DNS host name):
// PeerError::Transport "TLS settings refused", before any channel is made; not connected:
// PeerError::Transport.
vornix_runtime::Task<std::expected<std::shared_ptr<grpc::Channel>, PeerError>> open_channel(
    std::string endpoint, std::optional<TlsConfig> tls, FrameworkRetries retries = FrameworkRetries::On,
    std::chrono::milliseconds connect_timeout = kConnectTimeout, Keepalive keepalive = {});

// The transactor client over `channel`, sending `token` with every call.
TransactorClient make_client(std::shared_ptr<grpc::Channel> channel, std::optional<std::string> token);

}  // namespace vornix_peer
