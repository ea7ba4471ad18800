/*
 * Turns the checks on a connection's texts into messages, or nothing when they pass.
 */
#include "ffi/connection_texts.h"

#include "peer/tls_domain.h"
#include "protocol/auth.h"

namespace vornix_ffi {

std::optional<std::string> connection_text_fault(std::string_view database, const std::optional<std::string>& token) {
  // Counts bytes, not characters: 400 three-byte characters make 1200 and are refused, while
  // exactly 1024 bytes pass.
  if (database.size() > kMaxDatabaseNameBytes) {
    return "database name is longer than " + std::to_string(kMaxDatabaseNameBytes) + " bytes";
  }
  // The header value built here is dropped; only its error matters.
  auto authorization = vornix_protocol::TokenInterceptor{token}.authorization();
  if (!authorization) return vornix_protocol::to_string(authorization.error());
  return std::nullopt;
}

std::optional<std::string> tls_domain_fault(std::string_view domain) {
  if (vornix_peer::is_tls_domain(domain)) return std::nullopt;
  return "TLS domain is neither an IP address nor a DNS host name";
}

}  // namespace vornix_ffi
