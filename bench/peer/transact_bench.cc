// Transactions of 10-datom forms against the test transactor on loopback, end to end (sealing
// check, encoding, the Transact call, the temporary ids, and the wait until the subscription has
// applied the report), beside the bare Transact unary round trip of the same forms in the same run.
// Both commit on the same transactor, so the difference is what the peer adds around the call.
// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "peer/transactor_fixture.h"
#include "protocol/codec.h"

namespace vornix_test {
namespace {

using vornix_query::Edn;

constexpr int kFormDatoms = 10;

std::vector<Edn> ten_datoms() {
  std::vector<Edn> forms;
  for (int i = 0; i < kFormDatoms; ++i) {
    forms.push_back(Edn::make_vector({Edn::keyword("db/add"), Edn::make_str("e" + std::to_string(i / 2)),
                                      Edn::keyword(i % 2 ? "person/age" : "person/name"),
                                      i % 2 ? Edn::make_long(i) : Edn::make_str("name " + std::to_string(i))}));
  }
  return forms;
}

struct Loopback {
  TestTransactor tx;
  std::shared_ptr<Connection> conn;
  Loopback() {
    tx.set_schema(peer_wire_schema());
    auto c = vornix_runtime::block_on(Connection::connect(ConnectConfig(tx.endpoint(), "bench")));
    if (!c || !*c) std::abort();
    conn = std::move(**c);
  }
};

Loopback& loopback() {
  static Loopback* l = new Loopback();  // left to the process: the runtime outlives main
  return *l;
}

void BM_TransactEndToEnd(benchmark::State& state) {
  Loopback& l = loopback();
  const std::vector<Edn> forms = ten_datoms();
  for (auto _ : state) {
    auto r = vornix_runtime::block_on(l.conn->transact(forms));
    if (!r || !*r) {
      state.SkipWithError("transact failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TransactUnaryRoundTrip(benchmark::State& state) {
  Loopback& l = loopback();
  const std::vector<std::uint8_t> bytes = vornix_protocol::encode_edn(Edn::make_vector(ten_datoms()));
  const std::string encoded(bytes.begin(), bytes.end());
  const vornix_peer::TransactorClient client = l.conn->inner()->copy_client();
  for (auto _ : state) {
    vornix_protocol::pb::TransactRequest request;
    request.set_database("bench");
    request.set_protocol_revision(vornix_protocol::pb::kProtocolRevision);
    request.set_forms(encoded);
    auto r = vornix_runtime::block_on(client.transact(std::move(request)));
    if (!r || !*r) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TransactUnaryRoundTrip)->UseRealTime();
BENCHMARK(BM_TransactEndToEnd)->UseRealTime();

}  // namespace
}  // namespace vornix_test

BENCHMARK_MAIN();
