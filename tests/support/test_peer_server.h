// A test peer server: a gRPC server on 127.0.0.1 (any free port) serving the peer-server service
// of the project's own service definitions. Reads are answered from a database value held in
// this process with the project's query engine, so that remote answers can be compared with
// local ones; transactions commit nothing and answer basis + 1 with no temporary ids, unless a
// handler takes them (to forward them to a transactor, say). A test can
// queue a canned reply for the next call of a method (any messages and any final status), make
// the server accept calls without ever answering, and read the log of the calls it received.
//
// Streams are cut into chunks of `chunk_size` rows or datoms; a tuple or scalar result is one
// chunk. Query errors answer InvalidArgument with the engine's text, fuel exhaustion
// ResourceExhausted; a request that cannot be read answers InvalidArgument.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "protocol/pb.h"
#include "test_transactor.h"

namespace vornix_test {

struct PeerServerCall {
  std::string method;  // "Query", "Pull", "Datoms", "DbStats", "Transact"
  std::optional<std::string> authorization;
  std::string request;  // the request message as received, serialized

  template <class M>
  M as() const {
    M m;
    m.ParseFromString(request);
    return m;
  }
};

// Replaces the answer of one call: these messages in order, then this status. A unary method
// sends the first message only, and with a failing status none.
struct CannedReply {
  std::vector<std::string> messages;
  grpc::Status status;

  template <class M>
  CannedReply& add(const M& message) {
    messages.push_back(message.SerializeAsString());
    return *this;
  }
};

class TestPeerServer {
 public:
  explicit TestPeerServer(vornix_db::Db db = vornix_db::Db::make({}), std::optional<TlsFiles> tls = std::nullopt);
  ~TestPeerServer();
  TestPeerServer(const TestPeerServer&) = delete;
  TestPeerServer& operator=(const TestPeerServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https://..." with TLS).
  std::string endpoint() const;

  void set_db(vornix_db::Db db);
  // Reads answer from what `source` returns at each call (a local peer's current value, say)
  // instead of the value set last.
  void set_source(std::function<vornix_db::Db()> source);
  // Transactions go to `handler` instead of the default answer.
  using TransactHandler = std::function<grpc::Status(const pb::TransactRequest&, pb::TransactResponse&)>;
  void set_transact_handler(TransactHandler handler);
  void set_chunk_size(std::size_t n);
  // The next call of `method` gets `reply` instead of its answer.
  void queue(const std::string& method, CannedReply reply);
  // On: every call is accepted and never answered; it ends when the client cancels it or the
  // server stops.
  void set_silent(bool on);

  std::vector<PeerServerCall> calls() const;
  std::size_t count(const std::string& method) const;
  // Calls that the client cancelled while the server held them unanswered.
  std::size_t cancelled() const;
  // Waits (bounded) until `pred` holds over the log and the cancellation count.
  bool wait_for(const std::function<bool(const std::vector<PeerServerCall>&, std::size_t cancelled)>& pred,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // Stops serving: calls in progress end and the port closes.
  void shutdown();

 private:
  class Service;
  friend class Service;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  vornix_db::Db db_;
  std::function<vornix_db::Db()> source_;
  TransactHandler transact_;
  std::size_t chunk_size_ = 2;
  std::map<std::string, std::deque<CannedReply>> canned_;
  bool silent_ = false;
  bool stopping_ = false;
  std::size_t cancelled_ = 0;
  std::vector<PeerServerCall> log_;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace vornix_test
