#include "peer/transactor_channel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <charconv>
#include <utility>

#include "peer/tls_domain.h"
#include "runtime/grpc_connect.h"

namespace vornix_peer {

using vornix_runtime::Task;

std::string Endpoint::target() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::unexpected("relative URI without a scheme");
  std::string scheme(text.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Endpoint ep;
  if (scheme == "https") {
    ep.secure = true;
  } else if (scheme != "http") {
    return std::unexpected("unsupported scheme " + scheme);
  }
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view path = rest.substr(authority.size());
  if (!path.empty() && path != "/") return std::unexpected("an endpoint has no path, query or fragment");
  if (authority.find('@') != std::string_view::npos) return std::unexpected("an endpoint has no user information");
  std::string_view port_text;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed IPv6 address");
    ep.host = std::string(authority.substr(1, close - 1));
    // The target reaches gRPC as a C string: any other byte, a NUL above all, must not pass.
    for (char c : ep.host)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return std::unexpected("invalid IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("invalid authority");
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    for (char c : ep.host)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
        return std::unexpected("invalid character in host");
  }
  if (ep.host.empty()) return std::unexpected("empty host");
  if (port_text.empty()) {
    ep.port = ep.secure ? 443 : 80;
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
      return std::unexpected("invalid port number");
    ep.port = static_cast<std::uint16_t>(value);
  }
  return ep;
}

namespace {

PeerError transport(std::string cause) {
  return PeerError::Transport{TransportError{TransportError::Kind::Transport, std::move(cause)}};
}

}  // namespace

Task<std::expected<std::shared_ptr<grpc::Channel>, PeerError>> open_channel(std::string endpoint,
                                                                            std::optional<TlsConfig> tls,
                                                                            FrameworkRetries retries,
                                                                            std::chrono::milliseconds connect_timeout,
                                                                            Keepalive keepalive) {
  auto ep = parse_endpoint(endpoint);
  if (!ep) co_return std::unexpected(PeerError::protocol("bad endpoint: " + ep.error()));

  grpc::ChannelArguments args;
  // Reports of large transactions must not wedge the subscription.
  args.SetMaxReceiveMessageSize(-1);
  // A channel of its own for every attempt: a shared connection's reconnect back-off would make a
  // fresh attempt fail or wait on the history of an older channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (retries == FrameworkRetries::Off) args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // gRPC gives each connection attempt at least 20 s of its own; an established channel that
  // reconnects to a server that has stopped answering must give up as soon as a first connect would.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
              static_cast<int>(std::min<std::chrono::milliseconds::rep>(connect_timeout.count(), INT_MAX)));
  auto millis = [](std::chrono::milliseconds d) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, INT_MAX));
  };
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, millis(keepalive.time));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, millis(keepalive.timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Otherwise gRPC stops pinging after two pings without a frame of our own, and a subscription or
  // a call waiting for its answer sends none.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  vornix_runtime::prepare_channels();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  // gRPC takes the CA certificate as a C string, so a NUL byte would cut it short.
  auto holds_nul = [](const std::optional<std::string>& text) { return text && text->find('\0') != std::string::npos; };
  if (tls && (holds_nul(tls->ca_certificate) || (tls->domain_name && !is_tls_domain(*tls->domain_name)))) {
    co_return std::unexpected(transport("TLS settings refused"));
  }
  if (tls) {
    grpc::SslCredentialsOptions ssl;
    if (tls->ca_certificate) ssl.pem_root_certs = *tls->ca_certificate;
    if (tls->domain_name) args.SetSslTargetNameOverride(*tls->domain_name);
    creds = grpc::SslCredentials(ssl);
  } else if (ep->secure) {
    creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  if (!creds) co_return std::unexpected(transport("TLS settings refused"));
  auto channel = grpc::CreateCustomChannel(ep->target(), creds, args);

  auto deadline = std::chrono::system_clock::now() + connect_timeout;
  auto state = channel->GetState(true);
  for (;;) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        co_return channel;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        co_return std::unexpected(transport("connection to " + ep->target() + " failed"));
      case GRPC_CHANNEL_SHUTDOWN:
        co_return std::unexpected(transport("channel shut down"));
      default:
        break;
    }
    bool changed = co_await vornix_runtime::wait_for_state_change(channel, state, deadline);
    if (!changed) co_return std::unexpected(transport("no connection to " + ep->target() + " within the limit"));
    state = channel->GetState(true);
  }
}

TransactorClient make_client(std::shared_ptr<grpc::Channel> channel, std::optional<std::string> token) {
  return TransactorClient(std::move(channel), vornix_protocol::TokenInterceptor{std::move(token)});
}

}  // namespace vornix_peer
