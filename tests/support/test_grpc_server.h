// The loopback gRPC server under the test transactor and the test peer server.
#pragma once

#include <grpcpp/server.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace vornix_test {

struct TlsFiles {
  std::string certificate_pem;
  std::string private_key_pem;
};

// Serves `services` on 127.0.0.1:`port` (0: any free port) over TLS when `tls` is given, with no
// message size limit; `bound_port` receives the port.
std::unique_ptr<grpc::Server> start_loopback_server(std::initializer_list<grpc::Service*> services,
                                                    const std::optional<TlsFiles>& tls, int port, int& bound_port);

// "http://127.0.0.1:PORT" ("https://..." with TLS).
std::string loopback_endpoint(bool tls, int port);

// A TCP port on 127.0.0.1 where nothing listens: bound to a free port, then closed.
int closed_port();

}  // namespace vornix_test
