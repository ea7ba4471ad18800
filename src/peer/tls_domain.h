// The name a client checks in a server's TLS certificate, as a caller gives it.
#pragma once

#include <string_view>

namespace vornix_peer {

// Whether `name` is one a server certificate can carry: an IP address, or a DNS host name in ASCII
// (an internationalised name in its A-label form) of at most 253 characters without a final dot,
// labels of 1 to 63 letters, digits, '-' and '_'. gRPC hands the name to TLS unchecked, and a
// name TLS cannot send (empty, over 255 bytes) fails the handshaker's creation on gRPC's executor
// thread, which a statically linked gRPC does not survive.
bool is_tls_domain(std::string_view name);

}  // namespace vornix_peer
