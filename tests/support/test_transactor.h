// A scripted transactor for the peer's tests: a gRPC server on 127.0.0.1 (any free port) serving
// Subscribe, Sync and Transact of the transactor service and GetStorageInfo of the catalog from
// the project's own service definitions. A test sets the handshake, publishes reports and other
// items, queues faults and outcomes, and reads back the log of requests it received.
//
// Subscribe: the transactor sends its response headers at once, then the handshake (basis, index
// basis, schema, heartbeat interval), then every logged report above the request's resume basis,
// then live whatever is published; heartbeats every interval while automatic heartbeats are on.
// Transact: the next queued outcome; by default it commits at basis + 1 with no datoms and no
// temporary ids and publishes the report. Sync: the next queued status, else the current basis.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/pb.h"
#include "test_grpc_server.h"

namespace vornix_test {

namespace pb = vornix_protocol::pb;
using Bytes = std::vector<std::uint8_t>;

// How the next Subscribe call goes, when not normally.
struct SubscribeFault {
  std::optional<grpc::Status> refuse;             // fail the call with this status before anything
  std::optional<pb::SubscribeItem> instead;       // sent in place of the handshake
  std::optional<std::uint64_t> handshake_basis;   // announced instead of the current basis
  std::optional<Bytes> schema;                    // announced instead of the schema
  bool silent = false;                            // accept, then send nothing but the response headers
  bool unanswered = false;                        // accept, then send nothing, not even the headers
  bool end_after_backfill = false;                // end the stream (OK) after handshake and backfill
};

// How the next Transact call goes.
struct TransactOutcome {
  std::optional<grpc::Status> status;  // fail with it; otherwise commit
  Bytes datoms;                        // the report's datom payload (empty list when empty)
  std::optional<Bytes> tempids;        // the reply's payload; default an empty map
  std::int64_t tx_instant = 0;
  bool publish = true;                 // send the report to subscribers
  bool unanswered = false;             // commit nothing and answer nothing until the client gives up
};

// Commits the forms of a Transact call as transaction t at `instant`: the report's datoms and the
// reply's temporary ids, or the reason it refuses them (an InvalidArgument status).
struct AppliedForms {
  Bytes datoms;
  Bytes tempids;
};
using FormsApplier =
    std::function<std::expected<AppliedForms, std::string>(const Bytes& forms, std::uint64_t t, std::int64_t instant)>;

// Called for every commit, before it is published or answered: the report and the forms sent
// (empty for a commit that was scripted rather than applied).
using CommitHook = std::function<void(const pb::TxReport& report, const Bytes& forms)>;

struct LoggedRequest {
  std::string method;  // "Subscribe", "Sync", "Transact", "GetStorageInfo"
  std::string database;
  std::uint64_t resume_basis_t = 0;
  std::uint32_t protocol_revision = 0;
  Bytes forms;
  std::optional<std::string> authorization;
};

class TestTransactor {
 public:
  // Port 0: any free one. A given port lets a test start a transactor again where one stopped.
  explicit TestTransactor(std::optional<TlsFiles> tls = std::nullopt, int port = 0);
  ~TestTransactor();
  TestTransactor(const TestTransactor&) = delete;
  TestTransactor& operator=(const TestTransactor&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https://..." with TLS).
  std::string endpoint() const;

  // The handshake's contents.
  void set_schema(Bytes schema);
  void set_heartbeat_interval_ms(std::uint64_t ms);
  void set_auto_heartbeats(bool on);
  void set_index_basis(std::uint64_t t);

  // Appends a report to the log (raising the basis to its t and the last instant to its own) and
  // sends it to live subscribers.
  void publish_report(std::uint64_t t, std::int64_t tx_instant, Bytes datoms);
  // Sends any item to live subscribers (not logged for later ones).
  void publish_item(pb::SubscribeItem item);
  // Ends every live subscription with `status`.
  void break_subscriptions(grpc::Status status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "transactor restarting"));

  void queue_subscribe_fault(SubscribeFault f);
  void queue_transact(TransactOutcome o);
  // Transact calls without a queued outcome commit what the applier makes of their forms, at the
  // wall clock's instant (kept increasing).
  void set_forms_applier(FormsApplier applier);
  void set_commit_hook(CommitHook hook);
  void queue_sync_status(grpc::Status s);
  void set_storage_info(std::optional<pb::StorageConnection> storage, std::optional<grpc::Status> failure = {});

  std::uint64_t basis() const;
  std::vector<LoggedRequest> requests() const;
  std::size_t count(const std::string& method) const;
  int live_subscriptions() const;
  // Waits (bounded) until `pred` holds over the request log.
  bool wait_for(const std::function<bool(const std::vector<LoggedRequest>&)>& pred,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // Stops serving: live streams end and the port closes.
  void shutdown();

 private:
  class Service;
  friend class Service;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t basis_ = 0;
  std::uint64_t index_basis_ = 0;
  Bytes schema_{0x00, 0x00};  // no attributes, no idents
  std::uint64_t heartbeat_ms_ = 0;
  bool auto_heartbeats_ = true;
  std::vector<pb::TxReport> reports_;
  std::vector<pb::SubscribeItem> live_;  // everything published, in order, for live subscribers
  std::uint64_t breaks_ = 0;
  std::optional<grpc::Status> break_status_;
  bool stopping_ = false;
  std::atomic<int> live_subscriptions_{0};
  std::deque<SubscribeFault> subscribe_faults_;
  std::deque<TransactOutcome> transact_outcomes_;
  FormsApplier applier_;
  CommitHook commit_hook_;
  std::int64_t last_instant_ = 0;
  std::deque<grpc::Status> sync_statuses_;
  std::optional<pb::StorageConnection> storage_;
  std::optional<grpc::Status> storage_failure_;
  std::vector<LoggedRequest> log_;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace vornix_test
