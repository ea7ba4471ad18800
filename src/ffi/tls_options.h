// The TLS settings of a client endpoint as a host passes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peer/connect_config.h"

namespace vornix_ffi {

struct ClientTlsOptions {
  std::optional<std::vector<std::uint8_t>> ca_pem;  // a CA certificate, PEM
  std::optional<std::string> domain;                // the name the server certificate must carry

  // Only what is given is set: no client identity, no further trust anchors.
  vornix_peer::TlsConfig into_config() &&;
};

}  // namespace vornix_ffi
