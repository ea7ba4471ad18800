// The database name and the token that every call of a connection carries, and the TLS domain
// that its handshakes send, checked before anything is sent, so that a caller's mistake in them is told as such rather than as a failure of
// the server or the transport.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornix_ffi {

// The longest database name, in UTF-8 bytes. A server may echo the name in an error status, whose
// text travels as metadata, percent-encoded, under gRPC's default limit of 8 KiB: a name at this
// limit still fits when each of its bytes takes three.
inline constexpr std::size_t kMaxDatabaseNameBytes = 1024;

// What is wrong with the name or the token (the name first), as the text to show; none when both
// can be sent. A token must be printable ASCII of at most vornix_protocol::kMaxTokenBytes bytes.
std::optional<std::string> connection_text_fault(std::string_view database, const std::optional<std::string>& token);

// What is wrong with the TLS domain, as the text to show; none when TLS can send it (see
// vornix_peer::is_tls_domain).
std::optional<std::string> tls_domain_fault(std::string_view domain);

}  // namespace vornix_ffi
