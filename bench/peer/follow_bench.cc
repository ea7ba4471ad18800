// Following a stream: reports of 100-datom transactions applied through apply_item (decoding,
// re-basing, the write lock, publishing the basis) onto a value of 1,000,000 datoms, beside
// with_transaction_at alone on the same, already decoded, transactions from the same value.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <random>
#include <string>
#include <vector>

#include "peer/apply_item.h"
#include "peer/peer_fixture.h"
#include "peer/transactor_channel.h"

namespace vornix_test {
namespace {

namespace pb = vornix_protocol::pb;

constexpr std::uint64_t kBaseDatoms = 1'000'000;
constexpr std::uint64_t kTxDatoms = 100;
constexpr std::uint64_t kReports = 200;
// The base covers transactions 1 to 10, so the 200 reports carry t from 11 to 210 without a gap.
constexpr std::uint64_t kBaseT = 10;

// txs[k] and items[k] hold the same transaction, decoded and as an encoded report; the two
// benchmarks are comparable only while both are filled together.
struct Stream {
  vornix_db::Db base;
  std::vector<std::vector<Datom>> txs;
  std::vector<pb::SubscribeItem> items;
};

// Built once, on the first call, and then shared read-only. Both benchmarks call it before their
// loops, so the costly setup is never timed.
const Stream& stream() {
  static const Stream s = [] {
    Stream s;
    std::mt19937_64 rng(7);
    std::vector<Datom> datoms;
    datoms.reserve(kBaseDatoms);
    for (std::uint64_t i = 0; i < kBaseDatoms / 2; ++i) {
      // Every user gets two datoms in one transaction, which makes 500,000 users; i = 23 gives
      // user 24 at t = 4.
      datoms.push_back(add(user(i + 1), kName, str("name" + std::to_string(i)), 1 + i % kBaseT));
      datoms.push_back(add(user(i + 1), kAge, lng(static_cast<std::int64_t>(rng() % 100)), 1 + i % kBaseT));
    }
    s.base = vornix_db::Db::from_current_snapshot_with_next_user(kBaseT, 0, peer_schema(), {}, {}, std::move(datoms));
    s.base.indexes();  // a followed value that has been read has its indexes built
    for (std::uint64_t k = 0; k < kReports; ++k) {
      const std::uint64_t t = kBaseT + 1 + k;
      std::vector<Datom> tx;
      for (std::uint64_t j = 0; j < kTxDatoms; ++j) {
        // Picks from users 1 to 500,000, so each new datom concerns an entity the base already
        // holds. The same user may be drawn more than once.
        const std::uint64_t e = 1 + rng() % (kBaseDatoms / 2);
        tx.push_back(add(user(e), kAge, lng(static_cast<std::int64_t>(rng() % 100)), t));
      }
      pb::SubscribeItem item;
      auto* r = item.mutable_tx_report();
      r->set_t(t);
      r->set_tx_instant(static_cast<std::int64_t>(t));
      const Bytes bytes = write_datoms(tx);
      r->set_datoms(std::string(bytes.begin(), bytes.end()));
      s.items.push_back(std::move(item));
      // Must come after write_datoms, which reads tx; the move leaves it without its datoms.
      s.txs.push_back(std::move(tx));
    }
    return s;
  }();
  return s;
}

void BM_FollowReports(benchmark::State& state) {
  const Stream& s = stream();
  // A gRPC channel connects lazily, so creating one here needs no server listening at the
  // endpoint.
  vornix_peer::Inner inner(vornix_peer::ConnectConfig("http://127.0.0.1:1", "bench"), std::nullopt, kBaseT,
                           vornix_peer::make_client(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()),
                                                    std::nullopt),
                           0);
  for (auto _ : state) {
    state.PauseTiming();
    vornix_peer::PeerState st;
    st.db = s.base;
    st.interner = *s.base.interner;
    // Every iteration must restart from the base, since the previous one ended at t = 210 and the
    // reports begin again at 11. The emplace also destroys the old state, while the timer is still
    // paused.
    inner.state.emplace(std::move(st));
    state.ResumeTiming();
    for (const auto& item : s.items) {
      auto r = vornix_peer::apply_item(inner, item);
      if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    benchmark::DoNotOptimize(inner.state->db.basis_t);
  }
  // Items are reports, not datoms: multiply the rate by 100 for datoms per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kReports));
}
BENCHMARK(BM_FollowReports)->Unit(benchmark::kMillisecond);

void BM_WithTransactionAtAlone(benchmark::State& state) {
  const Stream& s = stream();
  for (auto _ : state) {
    vornix_db::Db db = s.base;
    for (std::uint64_t k = 0; k < kReports; ++k) {
      // Each result replaces db, so transaction k builds on k - 1. The t and instant are computed
      // as they were for the reports, 11 for k = 0, to keep the work the same on both sides.
      db = db.with_transaction_at(kBaseT + 1 + k, static_cast<std::int64_t>(kBaseT + 1 + k), s.txs[k]);
    }
    benchmark::DoNotOptimize(db.basis_t);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kReports));
}
BENCHMARK(BM_WithTransactionAtAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornix_test

BENCHMARK_MAIN();
