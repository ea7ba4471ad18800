// Runs a test peer server over a local peer: it connects to the transactor at ENDPOINT for
// DATABASE, answers every read from that peer's current value and forwards transactions to the
// transactor, answering once the peer has applied them. Prints its port on the first line of
// standard output and serves until it receives SIGINT or SIGTERM. Options:
//   silent        (accept every call and never answer)
//   chunk N       (rows or datoms per streamed chunk)
// Commands on standard input, one answer line each: "count METHOD" (calls received),
// "cancelled" (unanswered calls the client cancelled), "last METHOD" (the last request of that
// method as received, in hexadecimal; empty when there was none).
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "peer/connection.h"
#include "runtime/spawn.h"
#include "test_peer_server.h"

namespace {

namespace pb = vornix_protocol::pb;
using vornix_peer::Connection;

// Forwards the transaction and waits until the peer has applied it.
vornix_runtime::Task<grpc::Status> forward(std::shared_ptr<Connection> conn, pb::TransactRequest req,
                                           pb::TransactResponse* resp) {
  auto client = conn->inner()->copy_client();
  auto answer = co_await client.transact(std::move(req));
  if (!answer) co_return answer.error();
  auto applied = co_await conn->sync_to(answer->basis_t());
  if (!applied) co_return grpc::Status(grpc::StatusCode::UNAVAILABLE, applied.error().to_string());
  *resp = std::move(*answer);
  co_return grpc::Status::OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " TRANSACTOR_ENDPOINT DATABASE [silent] [chunk N]\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto conn = vornix_runtime::block_on(Connection::connect(vornix_peer::ConnectConfig(argv[1], argv[2])));
  if (!conn || !*conn) {
    std::cerr << "cannot connect to " << argv[1] << ": "
              << (conn ? conn->error().to_string() : conn.error().to_string()) << "\n";
    return 1;
  }
  std::shared_ptr<Connection> peer = std::move(**conn);

  vornix_test::TestPeerServer server;
  for (int i = 3; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "silent") {
      server.set_silent(true);
    } else if (word == "chunk" && i + 1 < argc) {
      server.set_chunk_size(std::stoul(argv[++i]));
    } else {
      std::cerr << "unknown option " << word << "\n";
      return 2;
    }
  }
  server.set_source([peer] { return peer->db(); });
  server.set_transact_handler([peer](const pb::TransactRequest& req, pb::TransactResponse& resp) {
    auto r = vornix_runtime::block_on(forward(peer, req, &resp));
    return r ? *r : grpc::Status(grpc::StatusCode::INTERNAL, r.error().to_string());
  });

  std::cout << server.port() << std::endl;
  std::thread([&server] {
    for (std::string line; std::getline(std::cin, line);) {
      std::istringstream in(line);
      std::string word, method;
      in >> word >> method;
      if (word == "count") std::cout << server.count(method) << std::endl;
      if (word == "cancelled") std::cout << server.cancelled() << std::endl;
      if (word == "last") {
        std::string hex;
        for (const auto& call : server.calls()) {
          if (call.method != method) continue;
          hex.clear();
          for (unsigned char c : call.request) {
            static constexpr char kDigits[] = "0123456789abcdef";
            hex += kDigits[c >> 4];
            hex += kDigits[c & 15];
          }
        }
        std::cout << hex << std::endl;
      }
    }
  }).detach();
  int sig = 0;
  sigwait(&signals, &sig);
  server.shutdown();
  return 0;
}
