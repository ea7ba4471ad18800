/*
 * Converts host TLS options to the peer's configuration, copying certificate bytes unparsed and
 * moving the domain.
 */
#include "ffi/tls_options.h"

namespace vornix_ffi {

vornix_peer::TlsConfig ClientTlsOptions::into_config() && {
  vornix_peer::TlsConfig config;
  if (ca_pem) config.ca_certificate = std::string(ca_pem->begin(), ca_pem->end());
  if (domain) config.domain_name = std::move(*domain);
  return config;
}

}  // namespace vornix_ffi
