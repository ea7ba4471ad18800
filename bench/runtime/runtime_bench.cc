// The runtime's own costs: spawning and awaiting an empty task, and a unary gRPC call on loopback
// through the task adapter, against gRPC's synchronous stub making the same call in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "echo_server.h"
#include "runtime/grpc_unary.h"
#include "runtime/spawn.h"

namespace {

using vornix_runtime::block_on;
using vornix_runtime::spawn;
using vornix_runtime::Task;
using vornix_test::EchoServer;
using vornix::test::EchoReply;
using vornix::test::EchoRequest;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 200;

// Both sides set the same generous deadline: without one the synchronous stub was seen to wait
// for ever on its first call in this process.
std::chrono::system_clock::time_point deadline() { return std::chrono::system_clock::now() + std::chrono::seconds(10); }

Task<void> empty() { co_return; }

// Inside one task, kBatch spawns each awaited at once: what a task pays to run another.
Task<double> spawn_batch() {
  auto start = Clock::now();
  for (int i = 0; i < kBatch; ++i) {
    auto h = spawn(empty());
    auto r = co_await h.join();
    benchmark::DoNotOptimize(r);
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration is one batch of kBatch operations; the per-operation figure is the counter.
void report_per_op(benchmark::State& state, double total_seconds) {
  state.counters["ns_per_op"] = total_seconds * 1e9 / (static_cast<double>(state.iterations()) * kBatch);
}

void BM_SpawnAndAwaitEmptyTask(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    double t = *block_on(spawn_batch());
    total += t;
    state.SetIterationTime(t);
  }
  report_per_op(state, total);
}
BENCHMARK(BM_SpawnAndAwaitEmptyTask)->UseManualTime()->Unit(benchmark::kMillisecond);

Task<std::expected<EchoReply, grpc::Status>> unary(vornix::test::Echo::Stub* stub, EchoRequest req) {
  auto begin = [stub](grpc::ClientContext* c, const EchoRequest* rq, EchoReply* rp,
                      std::function<void(grpc::Status)> done) { stub->async()->Unary(c, rq, rp, std::move(done)); };
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(deadline());
  co_return co_await vornix_runtime::unary_call<EchoReply>(std::move(ctx), std::move(req), std::move(begin));
}

Task<double> unary_batch(vornix::test::Echo::Stub* stub) {
  EchoRequest req;
  req.set_text("ping");
  int failed = 0;
  auto start = Clock::now();
  for (int i = 0; i < kBatch; ++i) {
    auto r = co_await unary(stub, req);
    failed += r ? 0 : 1;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  co_return failed ? -1.0 : elapsed;
}

void BM_UnaryThroughTaskAdapter(benchmark::State& state) {
  EchoServer server;
  double total = 0;
  for (auto _ : state) {
    double t = *block_on(unary_batch(server.stub()));
    if (t < 0) {
      state.SkipWithError("call failed");
      return;
    }
    total += t;
    state.SetIterationTime(t);
  }
  report_per_op(state, total);
}
BENCHMARK(BM_UnaryThroughTaskAdapter)->UseManualTime()->Unit(benchmark::kMillisecond);

// The baseline: the same call through gRPC's synchronous stub, from a plain thread.
void BM_UnaryThroughSyncStub(benchmark::State& state) {
  EchoServer server;
  EchoRequest req;
  req.set_text("ping");
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      grpc::ClientContext ctx;
      ctx.set_deadline(deadline());
      EchoReply reply;
      if (!server.stub()->Unary(&ctx, req, &reply).ok()) {
        state.SkipWithError("call failed");
        return;
      }
    }
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    total += t;
    state.SetIterationTime(t);
  }
  report_per_op(state, total);
}
BENCHMARK(BM_UnaryThroughSyncStub)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
