/*
 * Starts gRPC servers on the loopback address and makes the endpoint strings and unused ports that
 * go with them; an endpoint needs the port reported in `bound_port`, not a requested 0.
 */
#include "test_grpc_server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vornix_test {

std::unique_ptr<grpc::Server> start_loopback_server(std::initializer_list<grpc::Service*> services,
                                                    const std::optional<TlsFiles>& tls, int port, int& bound_port) {
  grpc::ServerBuilder b;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (tls) {
    grpc::SslServerCredentialsOptions opts;
    // The key comes first here, the reverse of the field order in `TlsFiles`.
    opts.pem_key_cert_pairs.push_back({tls->private_key_pem, tls->certificate_pem});
    creds = grpc::SslServerCredentials(opts);
  }
  // `bound_port` is filled in by BuildAndStart, not by this call, and becomes 0 if binding fails.
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &bound_port);
  for (grpc::Service* service : services) b.RegisterService(service);
  // A peer's keepalive pings come as often as its test sets them, on calls that stay silent.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  b.SetMaxReceiveMessageSize(-1);
  b.SetMaxSendMessageSize(-1);
  // Null on failure; the services are held by raw pointer and must outlive the server.
  return b.BuildAndStart();
}

std::string loopback_endpoint(bool tls, int port) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The zeroed `sin_port` made bind choose the port, so getsockname has to read it back.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace vornix_test
